// Worker hosts as administrators register them: real remote-control daemons
// of the tool on loopback (one behind TLS with a CA made here), managed
// through the JSON interface and the page. The password goes in and never
// comes out: not in an answer, a page, a log, the audit log or the store.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, statSync, existsSync } from 'node:fs';
import { basename, join } from 'node:path';
import { startFerrix, waitFor, ADMIN_EMAIL, ADMIN_PASSWORD } from '../lib/harness.mjs';
import { apiClient } from '../lib/api_client.mjs';
import { makeCA, startRcd as startDaemon, stopAllRcd } from '../lib/rcd.mjs';

const PASSWORD = 'Wk-pass-7731!quartz';
let server, admin, ca;

const startRcd = ({ tls } = {}) => startDaemon({ user: 'ferrix', pass: PASSWORD, tls });

before(async () => {
  ca = makeCA();
  server = await startFerrix({ config: { workers_poll_seconds: 1 } });
  const login = await apiClient(server.url).post('/api/login', { email: ADMIN_EMAIL, password: ADMIN_PASSWORD });
  admin = apiClient(server.url, login.json.token);
});
after(async () => {
  stopAllRcd();
  await server?.stop();
});

const dbPath = () => join(server.dir, 'data', 'ferrix', 'ferrix.db');
const sql = (q) => execFileSync('sqlite3', ['-cmd', '.timeout 5000', dbPath(), q], { encoding: 'utf8' }).trim();
const answers = [];
async function call(method, path, body, client = admin) {
  const r = await client.call(method, path, body);
  answers.push(r.text);
  return r;
}

test('a worker behind TLS through the API: registered up, changed, lost, removed; the password never shown or stored', async () => {
  const rcd = await startRcd({ tls: ca });
  let r = await call('POST', '/api/admin/workers', {
    Name: 'dmz-1', URL: rcd.url + '/', User: 'ferrix', Password: PASSWORD, CACert: ca.pem,
    Tags: ['dmz', 'eu-1'], LocalRoots: ['/srv/outbound'], MaxRuns: 3,
  });
  assert.equal(r.status, 201, r.text);
  const w = r.json.worker;
  assert.equal(w.Name, 'dmz-1');
  assert.equal(w.URL, rcd.url);
  assert.equal(w.Password, '');
  assert.equal(w.State, 'up', w.LastError);
  assert.match(w.Version, /^v1\./);
  assert.ok(w.LastSeen);
  assert.equal(w.DownSince, null);
  assert.deepEqual([w.Tags, w.LocalRoots, w.MaxRuns, w.Running, w.RunsHeld], [['dmz', 'eu-1'], ['/srv/outbound'], 3, 0, 0]);

  // The key file is the server's alone; the store holds the sealed text.
  const keyFile = join(server.dir, 'data', 'ferrix', 'worker.key');
  assert.equal(statSync(keyFile).mode & 0o777, 0o600);
  assert.equal(statSync(keyFile).size, 32);
  assert.match(sql(`SELECT password_enc FROM workers WHERE id = ${w.ID}`), /^v1:[A-Za-z0-9+/]+=*$/);

  r = await call('GET', '/api/admin/workers');
  assert.equal(r.status, 200);
  assert.deepEqual(r.json.workers.map((x) => [x.Name, x.State]), [['dmz-1', 'up']]);
  r = await call('GET', `/api/admin/workers/${w.ID}`);
  assert.equal(r.json.worker.CACert, ca.pem);

  // A change without a password keeps the saved one.
  r = await call('PUT', `/api/admin/workers/${w.ID}`, { maxruns: 5, Password: '' });
  assert.equal(r.status, 200, r.text);
  assert.deepEqual([r.json.worker.MaxRuns, r.json.worker.State, r.json.worker.Tags], [5, 'up', ['dmz', 'eu-1']]);

  // A wrong password: down, and the daemon's refusal is the reason.
  r = await call('PUT', `/api/admin/workers/${w.ID}`, { Password: 'not-the-one' });
  assert.equal(r.json.worker.State, 'down');
  assert.match(r.json.worker.LastError, /refused the user name or password/);
  assert.ok(r.json.worker.DownSince);
  r = await call('PUT', `/api/admin/workers/${w.ID}`, { Password: PASSWORD });
  assert.equal(r.json.worker.State, 'up', r.json.worker.LastError);

  // Without its CA the certificate is not trusted, and the reason says so.
  r = await call('PUT', `/api/admin/workers/${w.ID}`, { CACert: '' });
  assert.equal(r.json.worker.State, 'down');
  assert.match(r.json.worker.LastError, /certificate/i);
  r = await call('PUT', `/api/admin/workers/${w.ID}`, { CACert: ca.pem });
  assert.equal(r.json.worker.State, 'up');

  // The poller sees the daemon go.
  rcd.kill();
  await waitFor(async () => (await call('GET', `/api/admin/workers/${w.ID}`)).json.worker.State === 'down',
    { what: 'the worker shown down' });
  r = await call('GET', `/api/admin/workers/${w.ID}`);
  assert.ok(r.json.worker.DownSince);
  assert.match(r.json.worker.LastError, /calling core\/version/);

  r = await call('DELETE', `/api/admin/workers/${w.ID}`);
  assert.deepEqual([r.status, r.json], [200, { message: 'Worker deleted successfully' }]);
  assert.equal((await call('GET', `/api/admin/workers/${w.ID}`)).status, 404);
  assert.equal((await call('DELETE', `/api/admin/workers/${w.ID}`)).status, 404);

  const actions = sql("SELECT action FROM audit_events WHERE action LIKE 'worker.%' ORDER BY id").split('\n');
  assert.deepEqual(actions, ['worker.create', 'worker.update', 'worker.update', 'worker.update', 'worker.update',
    'worker.update', 'worker.delete']);
  assert.match(sql("SELECT details FROM audit_events WHERE action = 'worker.create'"), /"name":"dmz-1"/);
});

test('bad input is refused with a clear error and stores nothing', async () => {
  const good = { Name: 'edge', URL: 'http://127.0.0.1:9', User: 'u', Password: PASSWORD, Tags: ['dmz'] };
  const cases = [
    [{ URL: 'http://dmz.example.test:5572' }, 400, 'URL must use https (plain http only to a loopback address)'],
    [{ URL: 'http://10.1.2.3:5572' }, 400, 'URL must use https (plain http only to a loopback address)'],
    [{ URL: 'http://localhost.evil.test:5572' }, 400, 'URL must use https (plain http only to a loopback address)'],
    [{ URL: 'ftp://127.0.0.1:21' }, 400, 'URL must use https (plain http only to a loopback address)'],
    [{ URL: 'https://user:pw@dmz.example.test' }, 400, /^URL must not hold a user name or password/],
    [{ URL: 'https://dmz.example.test/rc?x=1' }, 400, 'URL must not have a path, query or fragment'],
    [{ URL: 'https://dmz.example.test:70000' }, 400, 'URL has an invalid port'],
    [{ URL: '' }, 400, 'URL is required'],
    [{ Name: '   ' }, 400, 'Name is required'],
    [{ Tags: ['two words'] }, 400, /^Tags must be words/],
    [{ Tags: [''] }, 400, /^Tags must be words/],
    [{ Tags: 'dmz' }, 400, /^Invalid request data: Tags must be a list of texts/],
    [{ MaxRuns: 0 }, 400, 'MaxRuns must be from 1 to 64'],
    [{ MaxRuns: 65 }, 400, 'MaxRuns must be from 1 to 64'],
    [{ MaxRuns: '2' }, 400, /^Invalid request data/],
    [{ LocalRoots: ['relative/path'] }, 400, /^LocalRoots must be absolute paths/],
    [{ CACert: 'not a certificate' }, 400, /^CACert must be one or more PEM certificates/],
    [{ CACert: ca.pem + '\n-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n' }, 400, /^CACert must be/],
    [{ User: 'a:b' }, 400, /^User must not contain/],
  ];
  for (const [bend, status, text] of cases) {
    const r = await call('POST', '/api/admin/workers', { ...good, ...bend });
    assert.equal(r.status, status, `${JSON.stringify(bend)}: ${r.text}`);
    if (text instanceof RegExp) assert.match(r.json.error, text, JSON.stringify(bend));
    else assert.equal(r.json.error, text, JSON.stringify(bend));
  }
  assert.equal((await call('POST', '/api/admin/workers', undefined, { call: (m, p) => admin.call(m, p, undefined, { raw: '{' }) })).status, 400);
  assert.equal(sql('SELECT count(*) FROM workers'), '0');

  // One name once; a change to a taken name leaves the record as it was.
  const first = await call('POST', '/api/admin/workers', good);
  assert.equal(first.status, 201, first.text);
  const dup = await call('POST', '/api/admin/workers', { ...good, URL: 'http://[::1]:9' });
  assert.deepEqual([dup.status, dup.json.error], [409, 'a worker named "edge" exists already']);
  const second = await call('POST', '/api/admin/workers', { ...good, Name: 'edge-2', URL: 'http://localhost:9' });
  assert.equal(second.status, 201, second.text);
  const rename = await call('PUT', `/api/admin/workers/${second.json.worker.ID}`, { Name: 'edge' });
  assert.equal(rename.status, 409);
  const bad = await call('PUT', `/api/admin/workers/${second.json.worker.ID}`, { URL: 'http://192.0.2.1:9' });
  assert.equal(bad.status, 400);
  assert.equal(sql(`SELECT name || ' ' || url FROM workers WHERE id = ${second.json.worker.ID}`), 'edge-2 http://localhost:9');
  // Nothing answers on the discard port: down with the connection's reason.
  assert.equal(first.json.worker.State, 'down');
  assert.match(first.json.worker.LastError, /calling core\/version: .*(refused|connect)/i);

  // Someone without the right gets nothing, not even the list.
  const made = await call('POST', '/api/admin/users', { Email: 'ops@ferrix.test', Password: 'Us3r!Strong#Pass' });
  assert.equal(made.status, 201, made.text);
  const login = await apiClient(server.url).post('/api/login', { email: 'ops@ferrix.test', password: 'Us3r!Strong#Pass' });
  const user = apiClient(server.url, login.json.token);
  for (const [m, p, b] of [['GET', '/api/admin/workers'], ['GET', `/api/admin/workers/${first.json.worker.ID}`],
    ['POST', '/api/admin/workers', { ...good, Name: 'mine' }], ['PUT', `/api/admin/workers/${first.json.worker.ID}`, { MaxRuns: 9 }],
    ['DELETE', `/api/admin/workers/${first.json.worker.ID}`]]) {
    const r = await call(m, p, b, user);
    assert.deepEqual([r.status, r.json], [403, { error: 'Admin privileges required' }], `${m} ${p}`);
  }
  assert.equal((await apiClient(server.url).get('/api/admin/workers')).status, 401);
  const page = await (await server.login('ops@ferrix.test', 'Us3r!Strong#Pass')).get('/admin/workers');
  assert.equal(page.status, 302);
  assert.equal(sql('SELECT count(*) FROM workers'), '2');
  for (const id of [first.json.worker.ID, second.json.worker.ID]) {
    assert.equal((await call('DELETE', `/api/admin/workers/${id}`)).status, 200);
  }
});

test('the Workers page: add, list with state, edit keeps the saved password, delete', async () => {
  const good = await startRcd();
  const c = await server.login();
  let res = await c.get('/dashboard');
  assert.match(await res.text(), /href="\/admin\/workers"[^>]*>.*Workers<\/a>/);
  res = await c.get('/admin/workers/new');
  assert.equal(res.status, 200);
  assert.match(await res.text(), /<input id="password" name="password" type="password"/);

  const form = { name: 'lan-1', url: good.url, user: 'ferrix', password: PASSWORD, tags: 'lan, backup',
    max_runs: '4', local_roots: '/data/in\n\n/data/out\n', ca_cert: '' };
  res = await c.htmx('POST', '/admin/workers', { form: { ...form, url: 'http://example.test:1' } });
  assert.equal(res.status, 400);
  assert.equal(await res.text(), 'URL must use https (plain http only to a loopback address)');
  res = await c.htmx('POST', '/admin/workers', { form });
  assert.equal(res.status, 303, await res.text());
  assert.equal(res.headers.get('location'), '/admin/workers');

  res = await c.get('/admin/workers');
  let html = await res.text();
  assert.match(html, /data-worker="lan-1"/);
  assert.match(html, /data-state="up"[^]*>Up</);
  assert.match(html, /v1\.\d+/);
  assert.match(html, />lan<\/span><span[^>]*>backup</);
  const id = sql("SELECT id FROM workers WHERE name = 'lan-1'");
  assert.equal(sql(`SELECT tags || ' ' || local_roots || ' ' || max_runs FROM workers WHERE id = ${id}`),
    '["lan","backup"] ["/data/in","/data/out"] 4');

  // The edit form never carries the password; left empty it stays.
  res = await c.get(`/admin/workers/${id}`);
  html = await res.text();
  answers.push(html);
  assert.match(html, /Leave empty to keep the saved password/);
  assert.match(html, /<input id="password" name="password" type="password" class="form-input" value=""/);
  res = await c.htmx('POST', `/admin/workers/${id}`, { form: { ...form, password: '', max_runs: '6' } });
  assert.equal(res.status, 303, await res.text());
  html = await (await c.get('/admin/workers')).text();
  answers.push(html);
  assert.match(html, /data-state="up"/);
  assert.match(html, /of 6 slots held/);

  // A wrong password shows down with the reason; killed, it shows down since a time.
  res = await c.htmx('POST', `/admin/workers/${id}`, { form: { ...form, password: 'nope-wrong' } });
  assert.equal(res.status, 303);
  html = await (await c.get('/admin/workers')).text();
  assert.match(html, /data-state="down"[^]*Down since [A-Z][a-z]{2} \d\d, \d{4}/);
  assert.match(html, /refused the user name or password/);
  res = await c.htmx('POST', `/admin/workers/${id}`, { form: { ...form, password: PASSWORD } });
  good.kill();
  await waitFor(async () => /data-state="down"/.test(await (await c.get('/admin/workers')).text()), { what: 'page shows down' });

  assert.equal((await c.get('/admin/workers/99999')).status, 404);
  res = await c.htmx('DELETE', `/admin/workers/${id}`);
  assert.equal(res.status, 303);
  assert.equal(sql('SELECT count(*) FROM workers'), '0');
  assert.match(await (await c.get('/admin/workers')).text(), /No workers yet/);
});

test('a restore brings back the workers of the backup, polled again', async () => {
  const rcd = await startRcd();
  let r = await call('POST', '/api/admin/workers', { Name: 'kept', URL: rcd.url, User: 'ferrix', Password: PASSWORD, Tags: ['dmz'] });
  assert.equal(r.json.worker.State, 'up', r.json.worker.LastError);
  const page = await server.login();
  const made = await page.htmx('POST', '/admin/backup-database');
  assert.equal(made.status, 200);
  const { filename } = await made.json();
  assert.equal((await call('DELETE', `/api/admin/workers/${r.json.worker.ID}`)).status, 200);
  assert.equal((await call('POST', '/api/admin/workers', { Name: 'later', URL: 'http://127.0.0.1:9' })).status, 201);

  const restored = await page.htmx('POST', '/admin/restore-database/' + basename(filename));
  assert.equal(restored.status, 200, await restored.text());
  // Every session ended with the restore: sign in anew.
  const login = await apiClient(server.url).post('/api/login', { email: ADMIN_EMAIL, password: ADMIN_PASSWORD });
  admin = apiClient(server.url, login.json.token);
  await waitFor(async () => {
    const list = (await call('GET', '/api/admin/workers')).json.workers;
    return list.length === 1 && list[0].Name === 'kept' && list[0].State === 'up';
  }, { what: 'the restored worker shown up' });
  assert.equal((await call('DELETE', `/api/admin/workers/${r.json.worker.ID}`)).status, 200);
  rcd.kill();
});

// Last: everything the tests above made the server say and keep.
test('the password is in no answer, page, log, audit entry or store file', async () => {
  for (const text of answers) assert.ok(!text.includes(PASSWORD), text.slice(0, 200));
  assert.ok(!server.stdout().includes(PASSWORD) && !server.stderr().includes(PASSWORD));
  assert.ok(!sql('SELECT group_concat(details) FROM audit_events').includes(PASSWORD));
  for (const f of ['ferrix.db', 'ferrix.db-wal']) {
    const p = join(server.dir, 'data', 'ferrix', f);
    if (existsSync(p)) assert.ok(!readFileSync(p).includes(Buffer.from(PASSWORD)), f);
  }
});
