// A signed-in administrator's Chromium visits a page of another origin (a
// server on another port of the same host, so the Lax session cookie still
// goes along) that auto-submits forms and sends credentialed fetches to
// Ferrix: create an administrator, rewrite a configuration, run a job, clear
// the history, replace the database. Every one is refused, and the store and
// the pages show that nothing changed. The administrator's own UI still works.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import { join } from 'node:path';
import { ADMIN_PASSWORD, freePort, startFerrix, waitFor } from '../lib/harness.mjs';
import { launchBrowser, screenshot, signIn } from '../lib/browser.mjs';

let server;
let browser;
let attacker;
let attackerURL;
let dbPath;
let evilDb;

const sql = (q, db = dbPath) =>
  execFileSync('sqlite3', ['-cmd', '.timeout 5000', db, q], { encoding: 'utf8' }).trim();
const count = (table) => Number(sql(`SELECT COUNT(*) FROM ${table}`));

const NOW = '2025-03-08 05:51:03+01:00';
const EVIL_EMAIL = 'evil@attacker.test';

function seed() {
  sql(`INSERT INTO transfer_configs (id, name, source_type, source_path, destination_type,
         destination_path, file_pattern, created_by, created_at, updated_at)
       VALUES (1, 'nightly', 'local', '/srv/in', 'local', '/srv/out', '*', 1, '${NOW}', '${NOW}')`);
  sql(`INSERT INTO jobs (id, name, config_id, schedule, enabled, created_by, created_at, updated_at)
       VALUES (1, 'nightly', 1, '0 0 2 * * *', 0, 1, '${NOW}', '${NOW}')`);
  for (let i = 0; i < 3; i++) {
    sql(`INSERT INTO job_histories (job_id, start_time, end_time, status, files_transferred, error_message)
         VALUES (1, '${NOW}', '${NOW}', 'completed', 3, '')`);
  }
}

// A real, valid database that would make the attacker an administrator.
function makeEvilDatabase() {
  evilDb = join(server.dir, 'evil.db');
  sql(`.backup '${evilDb}'`);
  sql(`INSERT INTO users (email, password_hash, is_admin, last_password_change, failed_login_attempts,
         account_locked, theme, created_at, updated_at)
       VALUES ('${EVIL_EMAIL}', 'x', 1, '${NOW}', 0, 0, 'light', '${NOW}', '${NOW}')`, evilDb);
  sql(`UPDATE transfer_configs SET name = 'restored-by-attacker'`, evilDb);
}

function formPage(target, fields, { multipart = false } = {}) {
  const inputs = Object.entries(fields)
    .map(([k, v]) => `<input type="hidden" name="${k}" value="${v}">`).join('');
  const file = multipart ? '<input type="file" name="backup_file" id="f">' : '';
  const enc = multipart ? ' enctype="multipart/form-data"' : '';
  // The file input is filled from the attacker's own copy before submitting.
  return `<!doctype html><title>win a prize</title>
<form id="f0" method="POST" action="${server.url}${target}"${enc}>${inputs}${file}</form>
<script>
(async () => {
  if (${multipart}) {
    const blob = await (await fetch('/evil.db')).blob();
    const dt = new DataTransfer();
    dt.items.add(new File([blob], 'evil.db'));
    document.getElementById('f').files = dt.files;
  }
  document.getElementById('f0').submit();
})();
</script>`;
}

// Credentialed fetches of every kind a page can make without the token.
function fetchPage() {
  const base = server.url;
  return `<!doctype html><title>loading</title><script>
(async () => {
  const send = (path, init) =>
    fetch('${base}' + path, { credentials: 'include', mode: 'no-cors', ...init }).catch(() => {});
  const form = (o) => new URLSearchParams(o);
  const evil = await (await fetch('/evil.db')).blob();
  const upload = new FormData();
  upload.append('backup_file', new File([evil], 'evil.db'));
  await Promise.all([
    send('/admin/users', { method: 'POST', body: form({ email: 'evil2@attacker.test',
      password: 'Evil!Strong#Pass9', confirm_password: 'Evil!Strong#Pass9', is_admin: 'on' }) }),
    send('/configs/1', { method: 'POST', body: form({ name: 'pwned', source_type: 'local',
      source_path: '/etc', destination_type: 'local', destination_path: '/tmp/loot', file_pattern: '*' }) }),
    send('/jobs/1/run', { method: 'POST' }),
    send('/admin/clear-job-history', { method: 'POST' }),
    send('/admin/restore-database', { method: 'POST', body: upload }),
    // Methods a form cannot send.
    fetch('${base}/configs/1', { method: 'PUT', credentials: 'include', body: form({ name: 'pwned' }) }).catch(() => {}),
    fetch('${base}/configs/1', { method: 'DELETE', credentials: 'include' }).catch(() => {}),
  ]);
  document.title = 'done';
})();
</script>`;
}

const ATTACKS = {
  '/users': ['/admin/users', { email: EVIL_EMAIL, password: 'Evil!Strong#Pass9',
    confirm_password: 'Evil!Strong#Pass9', is_admin: 'on' }],
  '/config': ['/configs/1', { name: 'pwned', source_type: 'local', source_path: '/etc',
    destination_type: 'local', destination_path: '/tmp/loot', file_pattern: '*' }],
  '/run': ['/jobs/1/run', {}],
  '/clear': ['/admin/clear-job-history', {}],
  '/restore': ['/admin/restore-database', {}, { multipart: true }],
};

before(async () => {
  server = await startFerrix();
  dbPath = join(server.dir, 'data', 'ferrix', 'ferrix.db');
  seed();
  makeEvilDatabase();
  const port = await freePort();
  attackerURL = `http://127.0.0.1:${port}`;
  attacker = http.createServer((req, res) => {
    const path = req.url.split('?')[0];
    if (path === '/evil.db') {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
      return res.end(readFileSync(evilDb));
    }
    const attack = ATTACKS[path];
    const body = path === '/fetch' ? fetchPage() : attack ? formPage(...attack) : null;
    if (body === null) {
      res.writeHead(404);
      return res.end();
    }
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(body);
  });
  await new Promise((r) => attacker.listen(port, '127.0.0.1', r));
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await new Promise((r) => (attacker ? attacker.close(r) : r()));
  await server?.stop();
});

function snapshot() {
  return {
    users: sql('SELECT email, is_admin FROM users ORDER BY id'),
    configs: sql('SELECT id, name, source_path, destination_path FROM transfer_configs ORDER BY id'),
    jobs: sql('SELECT id, name, enabled FROM jobs ORDER BY id'),
    histories: count('job_histories'),
  };
}

test('pages of another origin cannot act for a signed-in administrator', async () => {
  const context = await browser.newContext({ baseURL: server.url });
  const problems = [];
  // Offline like every browser test: only the two servers of this test.
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith(server.url) || url.startsWith(attackerURL)) return route.continue();
    problems.push(`external request: ${url}`);
    return route.abort();
  });
  const page = await context.newPage();
  await signIn(page);
  const before = snapshot();
  assert.equal(before.histories, 3);
  const cookies = await context.cookies(server.url);
  const session = cookies.find((c) => c.name === 'jwt_token');
  assert.equal(session.sameSite, 'Lax');
  assert.equal(session.httpOnly, true);

  // Auto-submitted forms: each lands on Ferrix's refusal.
  for (const [path, [target]] of Object.entries(ATTACKS)) {
    await Promise.all([
      page.waitForURL(server.url + target, { waitUntil: 'load' }),
      page.goto(attackerURL + path),
    ]);
    const text = await page.textContent('body');
    assert.match(text, /^Forbidden: /, `${target}: ${text}`);
  }
  await screenshot(page, 'csrf-refused');

  // Credentialed fetches, including the multipart upload.
  await page.goto(attackerURL + '/fetch');
  await page.waitForFunction(() => document.title === 'done', null, { timeout: 20000 });

  // The server saw every request from the other page, with the session
  // cookie (Lax lets it through from another port of the same host), and
  // refused it itself: a 403 of its own, not a browser that never sent it.
  const targets = ['/admin/users', '/configs/1', '/jobs/1/run', '/admin/clear-job-history',
    '/admin/restore-database'];
  const refusals = (target) => {
    const lines = server.stdout().split('\n');
    return lines.filter((l, i) => / \| 403 \| .* POST +(\S+)$/.exec(l)?.[1] === target &&
      lines[i + 1] === 'Error #01: csrf: request from another site refused (signed in)').length;
  };
  await waitFor(() => targets.every((t) => refusals(t) === 2), { what: 'every attack refused twice' })
    .catch(() => assert.fail(`each of ${targets} refused by form and by fetch:\n${server.stdout()}`));
  const log = server.stdout();
  // PUT and DELETE need a preflight that the server never grants; with the
  // test's request routing on, the browser may send them anyway: then they
  // are refused like the rest.
  for (const line of log.split('\n').filter((l) => / (PUT|DELETE) +\/configs\/1$/.test(l))) {
    assert.match(line, / \| 403 \| /);
  }

  // A restore would swap the store after its reply: give it the time, then
  // look: nothing changed.
  await new Promise((r) => setTimeout(r, 1000));
  assert.deepEqual(snapshot(), before);
  assert.equal(Number(sql(`SELECT COUNT(*) FROM users WHERE email LIKE '%attacker.test'`)), 0);

  // And the pages say so, in the same still-signed-in browser.
  await page.goto('/admin/users');
  assert.doesNotMatch(await page.textContent('main'), /attacker\.test/);
  await page.goto('/configs');
  const configs = await page.textContent('main');
  assert.match(configs, /nightly/);
  assert.doesNotMatch(configs, /pwned|restored-by-attacker/);
  await page.goto('/history');
  assert.equal(await page.locator('text=nightly').count() > 0, true);

  // The administrator's own sign-out form (a plain form with the hidden
  // field) still works.
  await page.goto('/dashboard');
  await page.click('button[aria-haspopup="true"]');
  await Promise.all([page.waitForURL('**/login'), page.click('text=Sign out')]);
  assert.equal((await context.cookies(server.url)).some((c) => c.name === 'jwt_token'), false);
  assert.deepEqual(problems, []);
  await context.close();
});

test("the administrator's own pages still change things through htmx", async () => {
  const context = await browser.newContext({ baseURL: server.url });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await signIn(page);
  // Run the job from its page and clear the history from the tools page:
  // both are htmx requests that carry the header from the meta tag.
  const sent = [];
  page.on('request', (r) => {
    if (r.method() === 'POST') sent.push([r.url(), r.headers()['x-csrf-token'] || '']);
  });
  const token = await page.getAttribute('meta[name="csrf-token"]', 'content');
  assert.match(token, /^[0-9a-f]{64}$/);
  await page.goto('/admin/tools');
  await page.click('#purge-form button');
  await page.click('#clear-job-dialog button:text-is("Clear History")');
  await waitFor(() => count('job_histories') === 0, { what: 'history cleared' });
  assert.ok(sent.some(([url, t]) => url.endsWith('/admin/clear-job-history') && t === token), JSON.stringify(sent));

  // A password change starts a new session; the page goes on with its token
  // without a reload: the theme (htmx) and sign-out (a plain form) still work.
  await page.goto('/profile');
  await page.fill('#current-password', ADMIN_PASSWORD);
  await page.fill('#new-password', 'Adm1n!Changed#Pass');
  await page.fill('#confirm-password', 'Adm1n!Changed#Pass');
  await page.click('form[action="/change-password"] button[type=submit]');
  await page.locator('#password-result').getByText('Password updated successfully!').waitFor();
  const fresh = await page.getAttribute('meta[name="csrf-token"]', 'content');
  assert.notEqual(fresh, token);
  assert.equal(await page.getAttribute('input[name="csrf_token"] >> nth=0', 'value'), fresh);
  await page.click('label[for="theme-dark"]');
  await waitFor(() => sql("SELECT theme FROM users WHERE id = 1") === 'dark', { what: 'theme saved' });
  await page.click('button[aria-haspopup="true"]');
  await Promise.all([page.waitForURL('**/login'), page.click('text=Sign out')]);
  assert.deepEqual(errors, []);
  await context.close();
});
