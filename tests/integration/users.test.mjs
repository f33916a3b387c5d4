// User administration, registration routes, profile and theme over HTTP
// against the real server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { join } from 'node:path';
import { startFerrix, ADMIN_EMAIL } from '../lib/harness.mjs';

const run = promisify(execFile);
const TEXT = 'text/plain; charset=utf-8';

let server;
let admin;

async function sql(statement) {
  const { stdout } = await run('sqlite3', [join(server.dir, 'data', 'ferrix', 'ferrix.db'), statement]);
  return stdout.trim();
}

async function expectText(res, status, text) {
  assert.equal(res.status, status, text);
  assert.equal(res.headers.get('content-type'), TEXT);
  assert.equal(await res.text(), text);
}

before(async () => {
  server = await startFerrix();
  admin = await server.login();
});

after(async () => {
  await server?.stop();
});

test('create a user, then a duplicate e-mail', async () => {
  const res = await admin.htmx('POST', '/admin/users', {
    form: { email: 'new.user@ferrix.test', password: 'N3w!User', confirm_password: 'N3w!User', is_admin: 'on' },
  });
  assert.equal(res.status, 303);
  assert.equal(res.headers.get('location'), '/admin/users');
  assert.equal(await sql("SELECT is_admin, theme FROM users WHERE email = 'new.user@ferrix.test'"), '1|light');
  await server.login('new.user@ferrix.test', 'N3w!User');

  const list = await admin.get('/admin/users');
  assert.equal(list.status, 200);
  const html = await list.text();
  assert.ok(html.includes('<title>User Management - Ferrix</title>'));
  assert.ok(html.includes('new.user@ferrix.test'));
  assert.ok(html.indexOf(ADMIN_EMAIL) < html.indexOf('new.user@ferrix.test'));

  await expectText(await admin.post('/admin/users', { email: 'new.user@ferrix.test', password: 'Oth3r!Pass' }), 400,
    'Email already exists');
  assert.equal(await sql("SELECT COUNT(*) FROM users WHERE email = 'new.user@ferrix.test'"), '1');

  // Anything but "on" makes a regular user.
  await admin.post('/admin/users', { email: 'regular@ferrix.test', password: 'Regul4r!Pass', is_admin: 'yes' });
  assert.equal(await sql("SELECT is_admin FROM users WHERE email = 'regular@ferrix.test'"), '0');
  const regular = await server.login('regular@ferrix.test', 'Regul4r!Pass');
  const refused = await regular.get('/admin/users');
  assert.equal(refused.status, 302);
  assert.equal(refused.headers.get('location'), '/dashboard');
});

test('delete: own account, bad ids, unknown id, a real account', async () => {
  const selfId = await sql(`SELECT id FROM users WHERE email = '${ADMIN_EMAIL}'`);
  await expectText(await admin.htmx('DELETE', `/admin/users/${selfId}`), 400, 'Cannot delete your own account');
  for (const bad of ['abc', '4294967296', '-3']) {
    await expectText(await admin.htmx('DELETE', `/admin/users/${bad}`), 400, 'Invalid user ID');
  }
  const unknown = await admin.htmx('DELETE', '/admin/users/4294967295');
  assert.equal(unknown.status, 303);
  assert.equal(unknown.headers.get('location'), '/admin/users');

  await admin.post('/admin/users', { email: 'doomed@ferrix.test', password: 'D00med!Pass' });
  const doomed = await server.login('doomed@ferrix.test', 'D00med!Pass');
  const id = await sql("SELECT id FROM users WHERE email = 'doomed@ferrix.test'");
  const res = await admin.htmx('DELETE', `/admin/users/${id}`);
  assert.equal(res.status, 303);
  assert.equal(await sql(`SELECT COUNT(*) FROM users WHERE id = ${id}`), '0');
  assert.equal((await doomed.get('/profile')).status, 302);
});

test('registration routes while accounts exist', async () => {
  for (const res of [await admin.get('/admin/register'),
    await admin.post('/admin/register', { email: 'intruder@ferrix.test', password: 'x' })]) {
    assert.equal(res.status, 303);
    assert.equal(res.headers.get('location'), '/');
  }
  assert.equal(await sql("SELECT COUNT(*) FROM users WHERE email = 'intruder@ferrix.test'"), '0');
});

test('profile and theme values', async () => {
  await admin.post('/admin/users', { email: 'painter@ferrix.test', password: 'Pa1nter!Pass' });
  const painter = await server.login('painter@ferrix.test', 'Pa1nter!Pass');
  let page = await (await painter.get('/profile')).text();
  assert.ok(page.includes('<title>Profile - Ferrix</title>'));
  assert.ok(page.includes('painter@ferrix.test'));
  assert.ok(page.includes('Regular User'));
  assert.match(page, /id="theme-light"[^>]* checked>/);

  for (const bad of ['blue', '', 'DARK']) {
    const res = await painter.htmx('POST', '/profile/theme', { form: { theme: bad } });
    assert.equal(res.status, 400, bad);
    assert.equal(await res.text(), '');
    assert.equal(res.headers.get('set-cookie'), null);
  }
  assert.equal(await sql("SELECT theme FROM users WHERE email = 'painter@ferrix.test'"), 'light');

  for (const theme of ['dark', 'system']) {
    const res = await painter.htmx('POST', '/profile/theme', { form: { theme } });
    assert.equal(res.status, 200);
    assert.equal(await res.text(), '');
    assert.equal(res.headers.get('set-cookie'), `theme=${theme}; Path=/; Max-Age=31536000`);
    assert.equal(await sql("SELECT theme FROM users WHERE email = 'painter@ferrix.test'"), theme);
    page = await (await painter.get('/profile')).text();
    assert.match(page, new RegExp(`id="theme-${theme}"[^>]* checked>`));
  }
  const anon = await server.client().post('/profile/theme', { theme: 'dark' });
  assert.equal(anon.status, 302);
  assert.equal(anon.headers.get('location'), '/login');
});
