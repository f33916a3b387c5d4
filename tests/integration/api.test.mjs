// The JSON interface over HTTP against the real server: bearer sign-in and the
// configuration endpoints, as a program would use them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { startFerrix, ADMIN_EMAIL, ADMIN_PASSWORD, REPO } from '../lib/harness.mjs';

// bcrypt (cost 10) of USER_PASSWORD, so users can be put straight into the store.
const USER_PASSWORD = 'Us3r!Strong#Pass';
const USER_HASH = '$2a$10$wG/UOAWfjVNSpXF..is3.eCA3M5b1ebrAjOGGUvvHDTTdACo0.plO';
const JSON_TYPE = 'application/json; charset=utf-8';

let server;
let dbPath;

function sql(statement) {
  return execFileSync('sqlite3', ['-cmd', '.timeout 5000', dbPath, statement], { encoding: 'utf8' }).trim();
}
const q = (text) => `'${String(text).replaceAll("'", "''")}'`;

function addUser(email, { locked = false } = {}) {
  // Changed now: a password older than 90 days has expired.
  const now = new Date().toISOString().slice(0, 19).replace('T', ' ') + '+00:00';
  sql(`INSERT INTO users (email, password_hash, is_admin, last_password_change, failed_login_attempts,
         account_locked, lockout_until, theme, created_at, updated_at)
       VALUES (${q(email)}, ${q(USER_HASH)}, 0, ${q(now)}, ${locked ? 5 : 0}, ${locked ? 1 : 0},
         ${locked ? q('2999-01-01 00:00:00+00:00') : 'NULL'}, 'light', ${q(now)}, ${q(now)})`);
  return Number(sql(`SELECT id FROM users WHERE email = ${q(email)}`));
}

async function call(method, path, { token, body, headers = {} } = {}) {
  const h = { ...headers };
  if (token) h.Authorization = `Bearer ${token}`;
  if (body !== undefined) h['Content-Type'] = 'application/json';
  const res = await fetch(server.url + path, {
    method,
    headers: h,
    body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
  });
  const text = await res.text();
  assert.equal(res.headers.get('content-type'), JSON_TYPE, `${method} ${path}: ${text}`);
  return { status: res.status, text, json: JSON.parse(text) };
}

async function signIn(email, password) {
  const r = await call('POST', '/api/login', { body: { email, password } });
  assert.equal(r.status, 200, r.text);
  return r.json.token;
}

const CONFIG = {
  Name: 'nightly export',
  SourceType: 'local',
  SourcePath: '/data/in',
  DestinationType: 'sftp',
  DestinationPath: '/upload',
  DestHost: 'files.example.test',
  DestPort: 2222,
  DestUser: 'uploader',
  DestKeyFile: '/data/keys/id_uploader',
};

let adminToken, aliceToken, bobToken, aliceID;

before(async () => {
  // The accounts without administrator rights keep their local paths here.
  server = await startFerrix({ config: { transfer: { local_roots: ['/data', '/tmp'] } } });
  dbPath = join(server.dir, 'data', 'ferrix', 'ferrix.db');
  aliceID = addUser('alice@example.test');
  addUser('bob@example.test');
  addUser('locked@example.test', { locked: true });
  adminToken = await signIn(ADMIN_EMAIL, ADMIN_PASSWORD);
  aliceToken = await signIn('alice@example.test', USER_PASSWORD);
  bobToken = await signIn('bob@example.test', USER_PASSWORD);
});
after(async () => { await server?.stop(); });

test('sign-in matches keys whatever their case and refuses bad credentials', async () => {
  const ok = await call('POST', '/api/login', {
    body: { EMAIL: 'alice@example.test', PassWord: USER_PASSWORD, remember: true },
  });
  assert.equal(ok.status, 200, ok.text);
  assert.deepEqual(Object.keys(ok.json), ['token', 'user']);
  assert.deepEqual(ok.json.user, { email: 'alice@example.test', id: aliceID, is_admin: false });
  assert.match(ok.json.token, /^[\w-]+\.[\w-]+\.[\w-]+$/);
  // The token opens the guarded routes.
  assert.equal((await call('GET', '/api/configs', { token: ok.json.token })).status, 200);

  for (const [body, status, error] of [
    [{ email: 'alice@example.test', password: 'Wr0ng!Password' }, 401, 'Invalid credentials'],
    [{ email: 'Alice@example.test', password: USER_PASSWORD }, 401, 'Invalid credentials'],
    [{ email: 'nobody@example.test', password: USER_PASSWORD }, 401, 'Invalid credentials'],
    ['{"email": "alice@example.test", "password": ', 400, 'Invalid request data'],
    ['', 400, 'Invalid request data'],
    [{ email: ['alice@example.test'], password: USER_PASSWORD }, 400, 'Invalid request data'],
  ]) {
    const r = await call('POST', '/api/login', { body });
    assert.equal(r.status, status, `${JSON.stringify(body)}: ${r.text}`);
    assert.deepEqual(r.json, { error });
  }
});

test('a locked account is refused here as in the browser, and failures count', async () => {
  const LOCKED = 'Account is locked due to too many failed login attempts. Please try again later.';
  const bad = await call('POST', '/api/login', {
    body: { email: 'locked@example.test', password: 'Wr0ng!Password' },
  });
  assert.equal(bad.status, 429);
  assert.deepEqual(bad.json, { error: LOCKED });
  const r = await call('POST', '/api/login', {
    body: { email: 'locked@example.test', password: USER_PASSWORD },
  });
  assert.equal(r.status, 429, r.text);
  assert.deepEqual(r.json, { error: LOCKED });
  assert.equal(
    sql("SELECT failed_login_attempts || ',' || account_locked FROM users WHERE email = 'locked@example.test'"),
    '6,1',
  );
});

test('lists hold only the caller\'s own configurations, for administrators too', async () => {
  const mine = await call('POST', '/api/configs', { token: aliceToken, body: { ...CONFIG, Name: 'alice list' } });
  assert.equal(mine.status, 201, mine.text);
  const theirs = await call('POST', '/api/configs', { token: bobToken, body: { ...CONFIG, Name: 'bob list' } });
  assert.equal(theirs.status, 201, theirs.text);

  const alice = await call('GET', '/api/configs', { token: aliceToken });
  assert.equal(alice.status, 200);
  assert.ok(alice.json.configs.some((c) => c.ID === mine.json.config.ID));
  assert.ok(alice.json.configs.every((c) => c.CreatedBy === aliceID));

  const admin = await call('GET', '/api/configs', { token: adminToken });
  assert.equal(admin.status, 200);
  assert.ok(!admin.json.configs.some((c) => c.ID === mine.json.config.ID || c.ID === theirs.json.config.ID));
});

test('another user\'s configuration: 403 for a user, readable by an administrator', async () => {
  const made = await call('POST', '/api/configs', { token: aliceToken, body: CONFIG });
  assert.equal(made.status, 201, made.text);
  const path = `/api/configs/${made.json.config.ID}`;

  const denied = await call('GET', path, { token: bobToken });
  assert.equal(denied.status, 403);
  assert.deepEqual(denied.json, { error: 'You do not have permission to view this config' });
  const put = await call('PUT', path, { token: bobToken, body: { Name: 'taken' } });
  assert.deepEqual([put.status, put.json], [403, { error: 'You do not have permission to update this config' }]);
  const del = await call('DELETE', path, { token: bobToken });
  assert.deepEqual([del.status, del.json], [403, { error: 'You do not have permission to delete this config' }]);

  const admin = await call('GET', path, { token: adminToken });
  assert.equal(admin.status, 200);
  assert.equal(admin.json.config.Name, CONFIG.Name);
  assert.equal(admin.json.config.CreatedBy, aliceID);
});

test('the record form: field order, RFC 3339 times, escaping, no stored secrets', async () => {
  const made = await call('POST', '/api/configs', {
    token: aliceToken,
    body: { ...CONFIG, Name: '<script>&', DestPassword: 's3cret', SourceSecretKey: 'k3y' },
  });
  assert.equal(made.status, 201, made.text);
  assert.equal(made.json.config.DestPassword, '');  // never echoed
  assert.equal(made.json.config.SourceSecretKey, '');
  assert.ok(!made.text.includes('s3cret') && !made.text.includes('k3y'), made.text);
  assert.ok(made.text.includes('"Name":"\\u003cscript\\u003e\\u0026"'), made.text);

  const r = await call('GET', `/api/configs/${made.json.config.ID}`, { token: aliceToken });
  assert.equal(r.status, 200);
  assert.deepEqual(Object.keys(r.json), ['config']);
  assert.deepEqual(Object.keys(r.json.config), [
    'ID', 'Name', 'SourceType', 'SourcePath', 'SourceHost', 'SourcePort', 'SourceUser',
    'SourcePassword', 'SourceKeyFile', 'SourceBucket', 'SourceRegion', 'SourceAccessKey',
    'SourceSecretKey', 'SourceEndpoint', 'SourceShare', 'SourceDomain', 'SourcePassiveMode',
    'FilePattern', 'OutputPattern', 'DestinationType', 'DestinationPath', 'DestHost', 'DestPort',
    'DestUser', 'DestPassword', 'DestKeyFile', 'DestBucket', 'DestRegion', 'DestAccessKey',
    'DestSecretKey', 'DestEndpoint', 'DestShare', 'DestDomain', 'DestPassiveMode', 'ArchivePath',
    'ArchiveEnabled', 'RcloneFlags', 'WorkerTag', 'CreatedBy', 'User', 'CreatedAt', 'UpdatedAt',
  ]);
  const c = r.json.config;
  assert.equal(c.DestPassword, '');
  assert.equal(c.SourceSecretKey, '');
  assert.equal(c.DestPort, 2222);
  assert.equal(c.User.ID, 0);
  assert.equal(c.User.PasswordHash, '');
  const rfc3339 = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?(Z|[+-]\d\d:\d\d)$/;
  assert.match(c.CreatedAt, rfc3339);
  assert.match(c.UpdatedAt, rfc3339);
  assert.ok(Math.abs(Date.parse(c.CreatedAt) - Date.now()) < 60_000, c.CreatedAt);
  assert.equal(sql(`SELECT count(*) FROM transfer_configs WHERE name = '<script>&'`), '1');
});

test('create fills defaults; updates store what they receive and keep the rest', async () => {
  const made = await call('POST', '/api/configs', {
    token: aliceToken,
    body: { ...CONFIG, SourcePassiveMode: false, DestPort: 0, FilePattern: '', id: 9999, createdBy: 1 },
  });
  assert.equal(made.status, 201, made.text);
  const c = made.json.config;
  assert.notEqual(c.ID, 9999);
  assert.equal(c.CreatedBy, aliceID);
  assert.equal(c.SourcePassiveMode, true);
  assert.equal(c.DestPort, 22);
  assert.equal(c.FilePattern, '*');
  const path = `/api/configs/${c.ID}`;
  assert.equal(sql(`SELECT source_passive_mode FROM transfer_configs WHERE id = ${c.ID}`), '1');

  let r = await call('PUT', path, { token: aliceToken, body: { sourcePassiveMode: false } });
  assert.equal(r.status, 200, r.text);
  assert.equal(r.json.config.SourcePassiveMode, false);
  assert.equal(sql(`SELECT source_passive_mode FROM transfer_configs WHERE id = ${c.ID}`), '0');

  r = await call('PUT', path, { token: aliceToken, body: { Name: 'x' } });
  assert.equal(r.status, 200, r.text);
  const after = (await call('GET', path, { token: aliceToken })).json.config;
  assert.deepEqual(
    { ...after, UpdatedAt: undefined },
    { ...c, Name: 'x', SourcePassiveMode: false, CreatedAt: after.CreatedAt, UpdatedAt: undefined },
  );
  assert.equal(Date.parse(after.CreatedAt), Date.parse(c.CreatedAt));

  const other = await call('POST', '/api/configs', { token: bobToken, body: CONFIG });
  r = await call('PUT', path, {
    token: aliceToken,
    body: { ID: other.json.config.ID, CreatedBy: other.json.config.CreatedBy, Name: 'y' },
  });
  assert.equal(r.status, 200, r.text);
  assert.equal(r.json.config.ID, c.ID);
  assert.equal(r.json.config.CreatedBy, aliceID);
  assert.equal(sql(`SELECT name || ',' || created_by FROM transfer_configs WHERE id = ${c.ID}`), `y,${aliceID}`);
  assert.equal(sql(`SELECT name FROM transfer_configs WHERE id = ${other.json.config.ID}`), CONFIG.Name);
});

test('path ids that are not decimal numbers match nothing', async () => {
  const made = await call('POST', '/api/configs', { token: aliceToken, body: CONFIG });
  const id = made.json.config.ID;
  for (const bad of ['abc', `${id}abc`, `-${id}`, `${id}.0`, `%20${id}`, '0x1']) {
    for (const [method, body] of [['GET'], ['PUT', { Name: 'z' }], ['DELETE']]) {
      const r = await call(method, `/api/configs/${bad}`, { token: aliceToken, body });
      assert.equal(r.status, 404, `${method} ${bad}: ${r.text}`);
      assert.deepEqual(r.json, { error: 'Config not found' });
    }
  }
  assert.equal(sql(`SELECT name FROM transfer_configs WHERE id = ${id}`), CONFIG.Name);
});

test('a configuration used by a job is not deleted; an unused one is', async () => {
  const used = (await call('POST', '/api/configs', { token: aliceToken, body: CONFIG })).json.config;
  const idle = (await call('POST', '/api/configs', { token: aliceToken, body: CONFIG })).json.config;
  sql(`INSERT INTO jobs (name, config_id, schedule, enabled, created_by, created_at, updated_at)
       VALUES ('j', ${used.ID}, '0 0 2 * * *', 0, ${aliceID}, '2025-01-01 00:00:00+00:00', '2025-01-01 00:00:00+00:00')`);

  let r = await call('DELETE', `/api/configs/${used.ID}`, { token: aliceToken });
  assert.equal(r.status, 400);
  assert.deepEqual(r.json, { error: 'Config is in use by jobs and cannot be deleted' });
  assert.equal(sql(`SELECT count(*) FROM transfer_configs WHERE id = ${used.ID}`), '1');

  r = await call('DELETE', `/api/configs/${idle.ID}`, { token: aliceToken });
  assert.equal(r.status, 200);
  assert.equal(r.text, '{"message":"Config deleted successfully"}');
  assert.equal(sql(`SELECT count(*) FROM transfer_configs WHERE id = ${idle.ID}`), '0');
});

test('malformed bodies are refused and change nothing', async () => {
  const made = (await call('POST', '/api/configs', { token: aliceToken, body: CONFIG })).json.config;
  const before = sql('SELECT count(*) FROM transfer_configs');
  const row = () => sql(`SELECT * FROM transfer_configs WHERE id = ${made.ID}`);
  const stored = row();
  for (const body of [
    '{"Name": "half',
    '[{"Name": "list"}]',
    '{"Name": "a"} trailing',
    '{"SourcePort": "22"}',
    '{"DestPort": 22.5}',
    '{"ArchiveEnabled": 1}',
    '{"Name": ["x"]}',
    '{"CreatedAt": "yesterday"}',
  ]) {
    for (const [method, path] of [['POST', '/api/configs'], ['PUT', `/api/configs/${made.ID}`]]) {
      const r = await call(method, path, { token: aliceToken, body });
      assert.equal(r.status, 400, `${method} ${body}: ${r.text}`);
      assert.match(r.json.error, /^Invalid request data: ./, r.text);
      assert.deepEqual(Object.keys(r.json), ['error']);
    }
  }
  assert.equal(sql('SELECT count(*) FROM transfer_configs'), before);
  assert.equal(row(), stored);
});

test('a program\'s round trip with curl', () => {
  const out = execFileSync(join(REPO, 'tests', 'integration', 'api_curl.sh'),
    [server.url, 'bob@example.test', USER_PASSWORD], { encoding: 'utf8' });
  assert.match(out, /^ok: config \d+ created, listed and deleted/);
});
