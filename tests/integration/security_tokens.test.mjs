// Token and account attacks replayed against the real binary: tokens that
// outlive a sign-out, a password change, a demotion or the account itself; a
// token without expiry signed with the real secret; a deleted account's jobs;
// one user reading another's runs on the dashboard.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHmac } from 'node:crypto';
import { mkdirSync, writeFileSync, existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startFerrix, waitFor, ADMIN_EMAIL, ADMIN_PASSWORD } from '../lib/harness.mjs';
import { sql, addUser, createLocalConfig, createJob, jobRow } from '../lib/jobs_support.mjs';

const PASSWORD = 'Us3r!Strong#Pass';
const INVALID = { error: 'Invalid or expired token' };
let server;
let admin;

before(async () => {
  server = await startFerrix({ config: { transfer: { local_roots: ['/tmp'] } } });
  admin = await server.login();
});
after(async () => server && server.stop());

const q = (text) => `'${String(text).replaceAll("'", "''")}'`;
const idOf = (email) => Number(sql(server, `SELECT id FROM users WHERE email = ${q(email)}`)[0][0]);

async function newAccount(email, { isAdmin = false } = {}) {
  if (isAdmin) {
    const res = await admin.post('/admin/users', { email, password: PASSWORD, is_admin: 'on' });
    await res.arrayBuffer();
    assert.equal(res.status, 303);
  } else {
    await addUser(server, admin, email, PASSWORD);
  }
  return idOf(email);
}

async function bearerFor(email, password = PASSWORD) {
  const res = await fetch(server.url + '/api/login', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ email, password }),
  });
  const body = await res.json();
  assert.equal(res.status, 200, JSON.stringify(body));
  return body.token;
}

async function withBearer(path, token) {
  const res = await fetch(server.url + path, { headers: { Authorization: `Bearer ${token}` } });
  const text = await res.text();
  return { status: res.status, text, json: () => JSON.parse(text) };
}

async function withCookie(method, path, token) {
  const res = await fetch(server.url + path, { method, headers: { Cookie: `jwt_token=${token}` }, redirect: 'manual' });
  const text = await res.text();
  return { status: res.status, location: res.headers.get('location'), text };
}

function sign(claims, secret) {
  const seg = (o) => Buffer.from(JSON.stringify(o)).toString('base64url');
  const text = `${seg({ alg: 'HS256', typ: 'JWT' })}.${seg(claims)}`;
  return `${text}.${createHmac('sha256', secret).update(text).digest('base64url')}`;
}

test('after sign-out the old cookie and the old bearer token are refused', async () => {
  await newAccount('out@ferrix.test');
  const browser = await server.login('out@ferrix.test', PASSWORD);
  const cookie = browser.cookies.get('jwt_token');
  const bearer = await bearerFor('out@ferrix.test');
  assert.equal((await withCookie('GET', '/profile', cookie)).status, 200);
  assert.equal((await withBearer('/api/configs', bearer)).status, 200);

  const res = await browser.post('/logout', {});
  assert.equal(res.status, 302);
  const page = await withCookie('GET', '/profile', cookie);
  assert.equal(page.status, 302);
  assert.equal(page.location, '/login');
  const api = await withBearer('/api/configs', bearer);
  assert.equal(api.status, 401);
  assert.deepEqual(api.json(), INVALID);
  // Signing in again works.
  assert.equal((await withCookie('GET', '/profile', (await server.login('out@ferrix.test', PASSWORD)).cookies.get('jwt_token'))).status, 200);
});

test('after a password change every earlier token is refused; the changing browser stays in', async () => {
  await newAccount('change@ferrix.test');
  const browser = await server.login('change@ferrix.test', PASSWORD);
  const stolen = browser.cookies.get('jwt_token');
  const bearer = await bearerFor('change@ferrix.test');
  const next = 'N3w!Strong#Pass';
  const res = await browser.htmx('POST', '/change-password', {
    form: { current_password: PASSWORD, new_password: next, confirm_password: next },
  });
  assert.match(await res.text(), /Password updated successfully!/);
  assert.notEqual(browser.cookies.get('jwt_token'), stolen, 'a new cookie was set');

  assert.equal((await withCookie('GET', '/profile', stolen)).location, '/login');
  assert.deepEqual((await withBearer('/api/configs', bearer)).json(), INVALID);
  assert.equal((await browser.get('/profile')).status, 200);
});

test('a token signed with the real secret but without "exp" is refused', async () => {
  const secret = JSON.parse(readFileSync(join(server.dir, 'data', 'ferrix', 'config.json'), 'utf8')).jwt_secret;
  const id = idOf(ADMIN_EMAIL);
  const claims = { user_id: id, email: ADMIN_EMAIL, username: ADMIN_EMAIL, is_admin: true, ver: 0 };
  // The same claims with an expiry pass: the forgery itself is sound.
  const control = sign({ ...claims, exp: Math.floor(Date.now() / 1000) + 600 }, secret);
  assert.equal((await withBearer('/api/admin/users', control)).status, 200);
  assert.equal((await withCookie('GET', '/admin/users', control)).status, 200);

  const forever = sign(claims, secret);
  const api = await withBearer('/api/admin/users', forever);
  assert.equal(api.status, 401);
  assert.deepEqual(api.json(), INVALID);
  assert.equal((await withCookie('GET', '/admin/users', forever)).location, '/login');
});

test('a demoted administrator\'s old token no longer passes the administrator guards', async () => {
  const id = await newAccount('demoted@ferrix.test', { isAdmin: true });
  const cookie = (await server.login('demoted@ferrix.test', PASSWORD)).cookies.get('jwt_token');
  const bearer = await bearerFor('demoted@ferrix.test');
  assert.equal((await withCookie('GET', '/admin/users', cookie)).status, 200);
  assert.equal((await withBearer('/api/admin/users', bearer)).status, 200);

  sql(server, `UPDATE users SET is_admin = 0 WHERE id = ${id}`);
  const page = await withCookie('GET', '/admin/users', cookie);
  assert.equal(page.status, 302);
  assert.equal(page.location, '/dashboard');
  const api = await withBearer('/api/admin/users', bearer);
  assert.equal(api.status, 403);
  assert.deepEqual(api.json(), { error: 'Admin privileges required' });
  // The account itself still works as an ordinary one.
  assert.equal((await withCookie('GET', '/profile', cookie)).status, 200);
});

test('a deleted administrator\'s token does not lift the restore upload limit', async () => {
  const id = await newAccount('gone-admin@ferrix.test', { isAdmin: true });
  const cookie = (await server.login('gone-admin@ferrix.test', PASSWORD)).cookies.get('jwt_token');
  const big = Buffer.alloc(2 << 20, 0x78);
  const upload = async (token) => {
    const res = await fetch(server.url + '/admin/restore-database', {
      method: 'POST',
      headers: { Cookie: `jwt_token=${token}`, 'Content-Type': 'application/octet-stream' },
      body: big,
      redirect: 'manual',
    });
    await res.arrayBuffer();
    return res.status;
  };
  // While the account exists the large body is read (and refused as no database).
  assert.notEqual(await upload(cookie), 413);

  const del = await admin.htmx('DELETE', `/admin/users/${id}`);
  await del.arrayBuffer();
  assert.equal(del.status, 303);
  assert.equal(await upload(cookie), 413);
});

test('a deleted user\'s enabled job stops firing and is shown disabled', async () => {
  const id = await newAccount('leaver@ferrix.test');
  const leaver = await server.login('leaver@ferrix.test', PASSWORD);
  const src = join(server.dir, 'leaver-in');
  const dst = join(server.dir, 'leaver-out');
  mkdirSync(src);
  mkdirSync(dst);
  const configId = await createLocalConfig(leaver, server, { name: 'Leaver moves', source: src, dest: dst });
  const job = await createJob(leaver, server, { name: 'Every second', configId, schedule: '* * * * * *' });
  assert.equal(job.status, 302, job.text);

  // It runs: the real tool moves the first file.
  writeFileSync(join(src, 'first.txt'), 'one');
  await waitFor(() => existsSync(join(dst, 'first.txt')), { timeoutMs: 20000, what: 'the first move' });
  await waitFor(() => sql(server, `SELECT COUNT(*) FROM job_histories WHERE job_id = ${job.id} AND status = 'running'`)[0][0] === '0', { what: 'the run to end' });

  const del = await admin.htmx('DELETE', `/admin/users/${id}`);
  await del.arrayBuffer();
  assert.equal(del.status, 303);
  assert.equal(jobRow(server, job.id).enabled, false);

  const runs = Number(sql(server, `SELECT COUNT(*) FROM job_histories WHERE job_id = ${job.id}`)[0][0]);
  writeFileSync(join(src, 'second.txt'), 'two');
  await new Promise((r) => setTimeout(r, 3500));
  assert.ok(existsSync(join(src, 'second.txt')), 'the file stays where it was');
  assert.ok(!existsSync(join(dst, 'second.txt')));
  assert.equal(Number(sql(server, `SELECT COUNT(*) FROM job_histories WHERE job_id = ${job.id}`)[0][0]), runs);

  // Administrators still see the job, disabled, under its former owner.
  const mine = await (await admin.get('/jobs')).text();
  assert.ok(!mine.includes('Every second'));
  const all = await (await admin.get('/jobs?all=true')).text();
  const item = all.slice(all.lastIndexOf('<li', all.indexOf('Every second')), all.indexOf('</li>', all.indexOf('Every second')));
  assert.match(item, /aria-checked="false"[^>]*>.*Paused/s);
  assert.match(item, new RegExp(`deleted account #${id}`));
  assert.match(await (await admin.get('/configs?all=true')).text(), /Leaver moves/);
  // Asking for everyone's list as an ordinary user shows only their own.
  await newAccount('plain@ferrix.test');
  const plain = await server.login('plain@ferrix.test', PASSWORD);
  assert.ok(!(await (await plain.get('/jobs?all=true')).text()).includes('Every second'));
});

test('the dashboard shows user B none of user A\'s runs, names or errors', async () => {
  const a = await newAccount('owner-a@ferrix.test');
  await newAccount('viewer-b@ferrix.test');
  const now = new Date().toISOString().slice(0, 19).replace('T', ' ') + '+00:00';
  sql(server, `INSERT INTO transfer_configs (name, source_type, source_path, destination_type, destination_path, created_by, created_at, updated_at)
               VALUES ('Secret Payroll Config', 'local', '/tmp/a', 'local', '/tmp/b', ${a}, ${q(now)}, ${q(now)})`);
  const cfg = Number(sql(server, `SELECT id FROM transfer_configs WHERE name = 'Secret Payroll Config'`)[0][0]);
  sql(server, `INSERT INTO jobs (name, config_id, schedule, enabled, created_by, created_at, updated_at)
               VALUES ('Payroll Job', ${cfg}, '0 0 3 * * *', 1, ${a}, ${q(now)}, ${q(now)})`);
  const jobId = Number(sql(server, `SELECT id FROM jobs WHERE name = 'Payroll Job'`)[0][0]);
  sql(server, `INSERT INTO job_histories (job_id, start_time, end_time, status, error_message)
               VALUES (${jobId}, ${q(now)}, ${q(now)}, 'failed', 'ssh: wrong password for payroll')`);
  const runId = Number(sql(server, `SELECT MAX(id) FROM job_histories`)[0][0]);

  const b = await server.login('viewer-b@ferrix.test', PASSWORD);
  for (const path of ['/dashboard', '/dashboard/data', '/dashboard/jobs']) {
    const text = await (await b.get(path)).text();
    for (const secret of ['Secret Payroll Config', 'Payroll Job', 'wrong password for payroll', `/job-runs/${runId}"`]) {
      assert.ok(!text.includes(secret), `${path} shows ${secret}`);
    }
  }
  assert.deepEqual(JSON.parse(await (await b.get('/dashboard/history')).text()), { failure_count: 0, pending_count: 0, success_count: 0 });
  assert.equal((await b.get(`/job-runs/${runId}`)).status, 403);

  // The owner and the administrators see it.
  const owner = await server.login('owner-a@ferrix.test', PASSWORD);
  assert.match(await (await owner.get('/dashboard')).text(), /Secret Payroll Config/);
  assert.match(await (await admin.get('/dashboard/data')).text(), /wrong password for payroll/);
});

// Last: a restore ends every session of the server.
test('a restore does not bring back a session that ended after the backup', async () => {
  await newAccount('restored@ferrix.test');
  const made = await admin.htmx('POST', '/admin/backup-database');
  const { filename } = await made.json();
  assert.equal(made.status, 200);

  const browser = await server.login('restored@ferrix.test', PASSWORD);
  const cookie = browser.cookies.get('jwt_token');
  assert.equal((await browser.post('/logout', {})).status, 302);
  assert.equal((await withCookie('GET', '/profile', cookie)).status, 302);

  const res = await admin.htmx('POST', '/admin/restore-database/' + filename.split('/').pop());
  assert.equal(res.status, 200, await res.text());
  const after = await withCookie('GET', '/profile', cookie);
  assert.equal(after.status, 302, 'the ended session passes again after the restore');
  assert.equal(after.location, '/login');
  // The administrator's own session ended too; signing in works at once.
  assert.equal((await withCookie('GET', '/admin/tools', admin.cookies.get('jwt_token'))).status, 302);
  admin = await server.login();
  assert.equal((await admin.get('/admin/tools')).status, 200);
});

// The dashboard and the history are answered on the server's I/O threads from
// what was read before, while the store stays as it was. Every change ends
// that at once: a run or a rename written by another program, sessions ended
// in the store by another program, a sign-out through the server.
test('pages answered from what was kept follow every change of the store at once', async () => {
  const owner = await newAccount('kept@ferrix.test');
  const browser = await server.login('kept@ferrix.test', PASSWORD);
  const cookie = browser.cookies.get('jwt_token');
  const pages = ['/dashboard', '/history', '/dashboard/live'];
  const all = (token) => Promise.all(pages.map((p) => withCookie('GET', p, token)));
  const keep = async (token) => {
    for (let i = 0; i < 3; i++) for (const r of await all(token)) assert.equal(r.status, 200);
  };
  await keep(cookie);
  sql(server, `INSERT INTO transfer_configs (name, source_type, source_path, destination_type, destination_path, created_by, created_at, updated_at)
    VALUES ('kept config', 'local', '/in', 'local', '/out', ${owner}, '2025-03-08 05:51:03+01:00', '2025-03-08 05:51:03+01:00')`);
  const configId = Number(sql(server, 'SELECT max(id) FROM transfer_configs')[0][0]);
  sql(server, `INSERT INTO jobs (name, config_id, schedule, enabled, created_by, created_at, updated_at)
    VALUES ('first name', ${configId}, '0 0 2 * * *', 0, ${owner}, '2025-03-08 05:51:03+01:00', '2025-03-08 05:51:03+01:00')`);
  const jobId = Number(sql(server, 'SELECT max(id) FROM jobs')[0][0]);
  sql(server, `INSERT INTO job_histories (job_id, start_time, end_time, status, files_transferred, error_message)
    VALUES (${jobId}, '2025-03-08 05:51:03+01:00', '2025-03-08 05:52:03+01:00', 'completed', 3, '')`);
  for (const r of await all(cookie)) assert.match(r.text, /first name/, 'the new run is shown');
  await keep(cookie);
  sql(server, `UPDATE jobs SET name = 'second name' WHERE id = ${jobId}`);
  for (const r of await all(cookie)) {
    assert.match(r.text, /second name/);
    assert.doesNotMatch(r.text, /first name/);
  }

  sql(server, `UPDATE users SET token_version = token_version + 1 WHERE id = ${owner}`);
  for (const r of await all(cookie)) assert.equal(r.location, '/login', 'sessions ended in the store');

  const again = await server.login('kept@ferrix.test', PASSWORD);
  const second = again.cookies.get('jwt_token');
  await keep(second);
  const out = await again.post('/logout', {});
  await out.arrayBuffer();
  for (const r of await all(second)) assert.equal(r.location, '/login', 'signed out');
});
