// The access guards over a real socket against the real binary: bearer tokens
// on the JSON routes, the administrator guards, sign-out and deleted accounts
// (security_tokens.test.mjs replays the token attacks in full).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { startFerrix, ADMIN_EMAIL, ADMIN_PASSWORD } from '../lib/harness.mjs';

// bcrypt (cost 10) of USER_PASSWORD, so accounts can be put straight into the store.
const USER_PASSWORD = 'Gu4rd!Strong#Pass';
const USER_HASH = '$2a$10$DmH/ARQO3KwX/0bVfHcJSuPCRs..lfkcNfZbtL9mosOQ0i2YxZNU6';
const JSON_TYPE = 'application/json; charset=utf-8';
const REQUIRED = { error: 'Authorization header is required' };
const FORMAT = { error: 'Authorization header format must be Bearer {token}' };
const INVALID = { error: 'Invalid or expired token' };

let server;
let dbPath;

function sql(statement) {
  return execFileSync('sqlite3', ['-cmd', '.timeout 5000', dbPath, statement], { encoding: 'utf8' }).trim();
}
const q = (text) => `'${String(text).replaceAll("'", "''")}'`;

// A non-administrator whose password was changed just now (so it has not expired).
function addUser(email) {
  const now = new Date().toISOString().slice(0, 19).replace('T', ' ') + '+00:00';
  sql(`INSERT INTO users (email, password_hash, is_admin, last_password_change, failed_login_attempts,
         account_locked, theme, created_at, updated_at)
       VALUES (${q(email)}, ${q(USER_HASH)}, 0, ${q(now)}, 0, 0, 'light', ${q(now)}, ${q(now)})`);
  return Number(sql(`SELECT id FROM users WHERE email = ${q(email)}`));
}

async function call(method, path, { authorization, cookie, csrf } = {}) {
  const headers = {};
  if (authorization !== undefined) headers.Authorization = authorization;
  if (cookie !== undefined) headers.Cookie = `jwt_token=${cookie}`;
  if (csrf !== undefined) headers['X-CSRF-Token'] = csrf;
  const res = await fetch(server.url + path, { method, headers, redirect: 'manual' });
  const text = await res.text();
  return { status: res.status, type: res.headers.get('content-type'), location: res.headers.get('location'), text };
}

async function callJSON(method, path, opts) {
  const r = await call(method, path, opts);
  assert.equal(r.type, JSON_TYPE, `${method} ${path}: ${r.text}`);
  return { ...r, json: JSON.parse(r.text) };
}

async function apiSignIn(email, password) {
  const res = await fetch(server.url + '/api/login', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ email, password }),
  });
  const body = await res.json();
  assert.equal(res.status, 200, JSON.stringify(body));
  return body.token;
}

const isNoRoute = (r) => r.status === 404 && r.text === '404 page not found';

before(async () => {
  server = await startFerrix();
  dbPath = join(server.dir, 'data', 'ferrix', 'ferrix.db');
  addUser('carol@example.test');
});
after(async () => { await server?.stop(); });

test('/api/jobs answers only behind a valid bearer token', async () => {
  const token = await apiSignIn(ADMIN_EMAIL, ADMIN_PASSWORD);
  const [head, payload, signature] = token.split('.');
  const raised = Buffer.from(JSON.stringify({
    ...JSON.parse(Buffer.from(payload, 'base64url').toString()), user_id: 999,
  })).toString('base64url');
  const cases = [
    [undefined, 401, REQUIRED],
    ['', 401, REQUIRED],
    ['Bearer', 401, FORMAT],
    [`Bearer  ${token}`, 401, FORMAT],
    [`bearer ${token}`, 401, FORMAT],
    ['Bearer not-a-token', 401, INVALID],
    [`Bearer ${head}.${raised}.${signature}`, 401, INVALID],
    [`Bearer ${token}`, 200, { jobs: [] }],
  ];
  for (const [authorization, status, body] of cases) {
    const r = await callJSON('GET', '/api/jobs', { authorization });
    assert.equal(r.status, status, `${authorization}: ${r.text}`);
    assert.deepEqual(r.json, body, String(authorization));
  }
  // The browser's cookie is no bearer token.
  assert.deepEqual((await callJSON('GET', '/api/jobs', { cookie: token })).json, REQUIRED);
});

test('/api/admin/users refuses a non-administrator with 403', async () => {
  const user = await apiSignIn('carol@example.test', USER_PASSWORD);
  const admin = await apiSignIn(ADMIN_EMAIL, ADMIN_PASSWORD);
  let r = await callJSON('GET', '/api/admin/users', { authorization: `Bearer ${user}` });
  assert.equal(r.status, 403);
  assert.deepEqual(r.json, { error: 'Admin privileges required' });
  r = await callJSON('GET', '/api/admin/users', { authorization: `Bearer ${admin}` });
  assert.equal(r.status, 200);
  assert.ok(r.json.users.some((u) => u.Email === ADMIN_EMAIL), r.text);
  // The subgroup keeps the outer guard: without a token it is 401, not 403.
  r = await callJSON('GET', '/api/admin/users');
  assert.equal(r.status, 401);
  assert.deepEqual(r.json, REQUIRED);
});

test('a signed-in non-administrator posting to /admin/vacuum-database goes to /dashboard', async (t) => {
  const user = await server.login('carol@example.test', USER_PASSWORD);
  const cookie = user.cookies.get('jwt_token');
  const r = await call('POST', '/admin/vacuum-database', { cookie, csrf: await user.csrfToken() });
  if (isNoRoute(r)) {
    // No guard runs for a path without a route: until the maintenance handler
    // is registered the group answers the router's 404 to everyone.
    assert.ok(isNoRoute(await call('POST', '/admin/vacuum-database')));
    t.skip('/admin/vacuum-database is not registered yet');
    return;
  }
  assert.equal(r.status, 302, r.text);
  assert.equal(r.location, '/dashboard');
  const anonymous = await call('POST', '/admin/vacuum-database');
  assert.equal(anonymous.status, 302);
  assert.equal(anonymous.location, '/login');
});

test('sign-out revokes: the old token no longer passes the bearer guard', async () => {
  const user = await server.login('carol@example.test', USER_PASSWORD);
  const token = user.cookies.get('jwt_token');
  const res = await user.post('/logout', {});
  assert.equal(res.status, 302);
  assert.equal(user.cookies.has('jwt_token'), false, 'the cookie is cleared');
  const r = await callJSON('GET', '/api/jobs', { authorization: `Bearer ${token}` });
  assert.equal(r.status, 401, r.text);
  assert.deepEqual(r.json, INVALID);
});

test('a deleted account loses access at once through both guards', async () => {
  const id = addUser('dave@example.test');
  const bearer = await apiSignIn('dave@example.test', USER_PASSWORD);
  const dave = await server.login('dave@example.test', USER_PASSWORD);
  const cookie = dave.cookies.get('jwt_token');
  const csrf = await dave.csrfToken();
  assert.equal((await callJSON('GET', '/api/jobs', { authorization: `Bearer ${bearer}` })).status, 200);
  assert.equal((await callJSON('POST', '/test-sftp-connection', { cookie, csrf })).status, 200);

  sql(`DELETE FROM users WHERE id = ${id}`);
  const api = await callJSON('GET', '/api/jobs', { authorization: `Bearer ${bearer}` });
  assert.equal(api.status, 401);
  assert.deepEqual(api.json, INVALID);
  const browser = await call('POST', '/test-sftp-connection', { cookie, csrf });
  assert.equal(browser.status, 302);
  assert.equal(browser.location, '/login');
});
