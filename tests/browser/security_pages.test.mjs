// The content security policy in real Chromium: every page loads and works
// (Alpine menus, htmx requests, the admin dialogs, the theme switch) without
// one policy violation; without 'unsafe-eval' Alpine breaks, which is why the
// policy has it. And the whole UI over TLS with a self-signed certificate.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { rmSync } from 'node:fs';
import { startFerrix, tempDir, waitFor } from '../lib/harness.mjs';
import { launchBrowser, newPage, signIn } from '../lib/browser.mjs';

let server;
let browser;
let dbPath;

const sql = (q) =>
  execFileSync('sqlite3', ['-cmd', '.timeout 5000', dbPath, q], { encoding: 'utf8' }).trim();

const PAGES = [
  '/dashboard', '/configs', '/configs/new', '/configs/1', '/jobs', '/jobs/new', '/jobs/1',
  '/history', '/job-runs/1', '/profile', '/admin/users', '/admin/users/new', '/admin/register',
  '/admin/tools', '/admin/audit',
];
const SIGNED_OUT = ['/login', '/forgot-password', '/reset-password?token=nope'];

// Policy violations as the page itself sees them (the console also gets a
// line for each, which newPage counts as a problem).
async function watchViolations(context) {
  await context.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__violations.push(`${e.violatedDirective} ${e.blockedURI} ${e.sourceFile}:${e.lineNumber}`);
    });
  });
}
const violations = (page) => page.evaluate(() => window.__violations || []);

before(async () => {
  server = await startFerrix();
  dbPath = join(server.dir, 'data/ferrix/ferrix.db');
  sql(`INSERT INTO transfer_configs (name, source_type, source_path, destination_type, destination_path,
         created_by, created_at, updated_at)
       VALUES ('nightly', 'local', '/in', 'local', '/out', 1, '2025-03-08 05:51:03+01:00', '2025-03-08 05:51:03+01:00')`);
  sql(`INSERT INTO jobs (name, config_id, schedule, enabled, created_by, created_at, updated_at)
       VALUES ('nightly', 1, '0 0 2 * * *', 0, 1, '2025-03-08 05:51:03+01:00', '2025-03-08 05:51:03+01:00')`);
  sql(`INSERT INTO job_histories (job_id, start_time, end_time, status, files_transferred, error_message)
       VALUES (1, '2025-03-08 05:51:03+01:00', '2025-03-08 05:52:03+01:00', 'completed', 3, '')`);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

test('every page passes the content security policy', async () => {
  const { context, page, problems } = await newPage(browser, { baseURL: server.url });
  await watchViolations(context);
  try {
    for (const path of SIGNED_OUT) {
      const r = await page.goto(path);
      assert.match(r.headers()['content-security-policy'], /script-src 'self' 'unsafe-eval'/);
      await page.waitForLoadState('networkidle');
      assert.deepEqual(await violations(page), [], path);
    }
    await signIn(page);
    for (const path of PAGES) {
      await page.goto(path);
      await page.waitForLoadState('networkidle');
      assert.deepEqual(await violations(page), [], path);
    }

    // What runs script on the pages: Alpine's user menu, the theme switch,
    // the dashboard's date and htmx refreshes, the admin dialogs.
    await page.goto('/dashboard');
    await page.waitForLoadState('networkidle');
    assert.match(await page.locator('#current-date').innerText(), /^[A-Z][a-z]+day, /);
    await page.click('button[aria-haspopup=true]');
    await page.waitForSelector('[role=menu]', { state: 'visible' });
    const dark = await page.evaluate(() => document.documentElement.classList.contains('dark'));
    await page.click('#theme-toggle');
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), !dark);

    await page.goto('/admin/tools');
    await page.waitForLoadState('networkidle');
    assert.match(await page.locator('#current-date').innerText(), /^[A-Z][a-z]+day, /);
    await page.click('button[data-show-dialog=clear-job-dialog]');
    await page.waitForSelector('#clear-job-dialog', { state: 'visible' });
    await page.click('#clear-job-dialog button[data-hide-dialog=clear-job-dialog]:not([data-submit-form])');
    await page.waitForSelector('#clear-job-dialog', { state: 'hidden' });
    // The confirm button submits the form through htmx.
    await page.click('button[data-show-dialog=clear-job-dialog]');
    await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/admin/clear-job-history')),
      page.click('#clear-job-dialog button[data-submit-form=purge-form]'),
    ]);
    await waitFor(() => sql('SELECT COUNT(*) FROM job_histories') === '0', { what: 'history cleared' });
    assert.deepEqual(await violations(page), []);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test("without 'unsafe-eval' Alpine cannot run: the policy needs it", async () => {
  const { context, page } = await newPage(browser, { baseURL: server.url });
  await watchViolations(context);
  await signIn(page);
  // The same answers with 'unsafe-eval' taken out of their policy.
  await page.route('**/*', async (route) => {
    const response = await route.fetch();
    const headers = response.headers();
    if (headers['content-security-policy']) {
      headers['content-security-policy'] = headers['content-security-policy'].replace(" 'unsafe-eval'", '');
    }
    await route.fulfill({ response, headers });
  });
  try {
    await page.goto('/dashboard');
    await page.waitForLoadState('networkidle');
    const seen = await violations(page);
    assert.ok(seen.some((v) => v.startsWith('script-src') && v.includes('eval')), seen.join('\n'));
    // The user menu no longer opens and closes: Alpine cannot evaluate it.
    const menu = page.locator('[role=menu]');
    const before = await menu.isVisible();
    await page.click('button[aria-haspopup=true]');
    await page.waitForTimeout(300);
    assert.equal(await menu.isVisible(), before, 'the menu toggled without Alpine');
  } finally {
    await context.close();
  }
});

test('the UI over TLS with a self-signed certificate', async () => {
  const certs = tempDir('ferrix-certs-');
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', join(certs, 'key.pem'), '-out', join(certs, 'cert.pem'),
  ], { stdio: 'ignore' });
  const secure = await startFerrix({
    config: { tls_cert_file: join(certs, 'cert.pem'), tls_key_file: join(certs, 'key.pem') },
    expectExit: true,
  });
  const tlsBrowser = await launchBrowser({ extraArgs: ['--ignore-certificate-errors'] });
  try {
    await waitFor(() => secure.stderr().includes('TLS enabled'), { what: 'the TLS listener' });
    const base = `https://127.0.0.1:${secure.port}`;
    const { context, page, problems } = await newPage(tlsBrowser, { baseURL: base });
    await watchViolations(context);
    const first = await page.goto('/login');
    assert.equal(first.headers()['strict-transport-security'], 'max-age=31536000');
    await signIn(page);
    const cookie = (await context.cookies()).find((c) => c.name === 'jwt_token');
    assert.equal(cookie.secure, true);
    await page.goto('/configs');
    await page.waitForLoadState('networkidle');
    assert.deepEqual(await violations(page), []);
    assert.deepEqual(problems, []);
    await context.close();
  } finally {
    await tlsBrowser.close();
    await secure.stop();
    rmSync(certs, { recursive: true, force: true });
  }
});
