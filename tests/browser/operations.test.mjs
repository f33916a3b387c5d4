// The pages an operator lives in, in Chromium: status badges, job names,
// history filters and export, the job list's controls, the dashboard that
// refreshes itself, phones, dialogs, saved forms, 404 pages, true texts and
// axe-core's accessibility checks.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startFerrix, waitFor } from '../lib/harness.mjs';
import { launchBrowser, newPage, signIn, setTheme, seriousAxeViolations, ARTIFACTS } from '../lib/browser.mjs';
import { seedJob, runRealJob, sql, dbTime, quote } from '../lib/runs.mjs';

// Screenshots for people to look at (FERRIX_SHOTS names another folder).
const SHOTS = process.env.FERRIX_SHOTS || join(ARTIFACTS, 'operations');

let server;
let browser;
let admin;
let adminId;
let real;
let nightly;
let push;
const LONG = 'Push nightly ledger exports to the finance partner SFTP server in Frankfurt';
const day = (d) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;

before(async () => {
  server = await startFerrix();
  admin = await server.login();
  adminId = Number(sql(server, "SELECT id FROM users WHERE email = 'admin@ferrix.test'"));
  real = await runRealJob(server, admin, { name: 'Real Copy' });
  const now = Date.now();
  const at = (hoursAgo, seconds) => ({ start: new Date(now - hoursAgo * 3600e3), end: new Date(now - hoursAgo * 3600e3 + seconds * 1000) });
  nightly = seedJob(server, {
    owner: adminId, configName: 'Ledger config', jobName: 'Nightly ledger',
    runs: [
      { status: 'completed', ...at(50, 11.5), files: 3, bytes: 3072 },
      { status: 'completed', ...at(49, 0.25), files: 0 },
      { status: 'completed_with_errors', ...at(48, 3720), files: 2, error: '1 of 3 files failed' },
      { status: 'completed_with_archive_error', ...at(47, 5), files: 1, error: 'archive copy failed' },
      { status: 'failed', ...at(46, 2), files: 0, error: 'connection refused' },
    ],
  });
  // The store keeps fractions of seconds: give two runs exact durations.
  const exact = (id, start, ms) => {
    const end = new Date(start.getTime() + ms);
    const withMs = (d) => dbTime(d).replace(/(\d{2}:\d{2}:\d{2})/, `$1.${String(d.getMilliseconds()).padStart(3, '0')}`);
    sql(server, `UPDATE job_histories SET start_time = ${quote(withMs(start))}, end_time = ${quote(withMs(end))} WHERE id = ${id}`);
  };
  exact(nightly.runIds[0], new Date(now - 50 * 3600e3), 11500);
  exact(nightly.runIds[1], new Date(now - 49 * 3600e3), 250);
  push = seedJob(server, {
    owner: adminId, configName: 'Partner upload', jobName: LONG,
    runs: [{ status: 'running', start: new Date(now - 60e3), end: null }],
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

async function settled(page) {
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getTiming().iterations === Infinity));
}

async function shot(page, name) {
  mkdirSync(SHOTS, { recursive: true });
  await settled(page);
  await page.screenshot({ path: join(SHOTS, `${name}.png`), fullPage: true });
}

async function signedIn(opts = {}) {
  const p = await newPage(browser, { baseURL: server.url, ...opts });
  await signIn(p.page);
  return p;
}

const badge = (scope, status) => scope.locator(`[data-status="${status}"]`);

test('every status has its badge, words and colour', async () => {
  const { context, page, problems } = await signedIn();
  await page.goto('/history?pageSize=25');
  const cases = [
    ['completed', 'Completed', /green/, 'fa-check'],
    ['no_files', 'No files', /gray/, 'fa-minus-circle'],
    ['completed_with_errors', 'Completed with errors', /amber/, 'fa-exclamation-triangle'],
    ['completed_with_archive_error', 'Completed with archive errors', /amber/, 'fa-exclamation-triangle'],
    ['failed', 'Failed', /red/, 'fa-times'],
    ['running', 'Running', /blue/, 'fa-spin'],
  ];
  for (const [status, words, colour, icon] of cases) {
    const b = badge(page.locator('#history-content'), status).first();
    assert.equal((await b.innerText()).trim(), words, status);
    assert.match(await b.getAttribute('class'), colour, status);
    assert.match(await b.locator('i').getAttribute('class'), new RegExp(icon), status);
  }
  // No raw status text is shown anywhere.
  assert.ok(!(await page.locator('#history-content').innerText()).includes('completed_with'));
  assert.deepEqual(problems, []);
  await context.close();
});

test('job names with the configuration under them; the search matches job names', async () => {
  const { context, page, problems } = await signedIn();
  await page.goto('/history');
  const item = page.locator('#history-content li', { has: page.locator('.run-job', { hasText: /^Nightly ledger$/ }) }).first();
  assert.equal((await item.locator('.run-config').innerText()).trim(), 'Config: Ledger config');
  // Both jobs whose names hold the words: 5 runs and 1.
  await page.fill('input[name="search"]', 'nightly ledger');
  await page.click('button[type="submit"]:has-text("Search")');
  await page.waitForFunction(() => document.querySelectorAll('#history-content li').length === 6);
  // The dashboard and the run details name the job too.
  await page.goto('/dashboard');
  assert.ok(await page.locator('#recent-runs .run-job', { hasText: LONG }).count() >= 1);
  await page.goto(`/job-runs/${nightly.runIds[2]}`);
  await page.getByRole('heading', { name: 'Nightly ledger' }).waitFor();
  await page.getByText('Config: Ledger config').waitFor();
  assert.equal((await badge(page, 'completed_with_errors').innerText()).trim(), 'Completed with errors');
  assert.ok((await page.locator('#run-live').innerText()).includes('1 h 2 min'));
  assert.deepEqual(problems, []);
  await context.close();
});

test('history filters: job, statuses, dates, no files, human durations and the CSV of the same list', async () => {
  const { context, page, problems } = await signedIn();
  await page.goto('/history');
  await page.evaluate(() => { window.__sameDocument = true; });
  const count = () => page.locator('#history-content li').count();
  const waitCount = (n) => page.waitForFunction((k) => document.querySelectorAll('#history-content li').length === k, n);

  await page.selectOption('#history-job', String(nightly.jobId));
  await waitCount(5);
  assert.ok((await page.locator('#history-content').innerText()).includes('Duration: 11.5 s'));
  assert.ok((await page.locator('#history-content').innerText()).includes('Duration: 250 ms'));
  assert.ok((await page.locator('#history-content').innerText()).includes('Duration: 1 h 2 min'));

  await page.locator('details.history-status summary').click();
  await page.check('input[name="status"][value="failed"]');
  await waitCount(1);
  await page.check('input[name="status"][value="completed_with_errors"]');
  await waitCount(2);
  const csv = await page.request.get(await page.getAttribute('#history-csv', 'href'));
  assert.equal(csv.status(), 200);
  assert.match(csv.headers()['content-type'], /text\/csv/);
  const lines = (await csv.text()).trim().split('\r\n');
  assert.equal(lines[0], 'id,job,configuration,status,started,ended,duration,files,bytes,error');
  assert.equal(lines.length, 3);
  assert.match(lines[1], /^\d+,Nightly ledger,Ledger config,Failed,.*,2 s,0,0,connection refused$/);
  assert.match(lines[2], /Completed with errors,.*,1 h 2 min,2,0,1 of 3 files failed$/);
  await page.uncheck('input[name="status"][value="failed"]');
  await page.uncheck('input[name="status"][value="completed_with_errors"]');
  await waitCount(5);

  // Runs that matched nothing can be hidden, or asked for alone.
  await page.check('input[name="hide_no_files"]');
  await waitCount(4);
  assert.equal(await badge(page.locator('#history-content'), 'no_files').count(), 0);
  await page.uncheck('input[name="hide_no_files"]');
  await page.check('input[name="status"][value="no_files"]');
  await waitCount(1);
  await page.uncheck('input[name="status"][value="no_files"]');
  await waitCount(5);

  // Dates: the seeded runs started two days ago; nothing of this job today.
  await page.fill('#history-from', day(new Date()));
  await page.locator('#history-from').dispatchEvent('change');
  await page.getByText('No runs match these filters.').waitFor();
  await page.fill('#history-from', day(new Date(Date.now() - 3 * 86400e3)));
  await page.fill('#history-to', day(new Date(Date.now() - 86400e3)));
  await page.locator('#history-to').dispatchEvent('change');
  await waitCount(5);

  // Clear empties the form and shows every run again.
  await page.locator('#history-filters button', { hasText: 'Clear' }).click();
  // Every run of the account: the real one, five nightly, one pushing.
  await page.waitForFunction(() => document.querySelectorAll('#history-content li').length === 7);
  assert.equal(await page.inputValue('#history-job'), '');
  assert.equal(await page.inputValue('#history-from'), '');
  assert.equal(await page.locator('input[name="status"]:checked').count(), 0);
  assert.equal(await count(), 7);
  assert.equal(await page.evaluate(() => window.__sameDocument), true, 'no reload');
  assert.deepEqual(problems, []);
  await context.close();
});

test('CSV fields cannot become spreadsheet formulas', async () => {
  const evil = seedJob(server, {
    owner: adminId, configName: 'x', jobName: '=HYPERLINK("http://x","y")',
    runs: [{ status: 'failed', start: new Date(), end: new Date(), error: 'line one\nline "two"' }],
  });
  const res = await admin.get(`/history/export.csv?job=${evil.jobId}`);
  const text = await res.text();
  assert.ok(text.includes(`,"'=HYPERLINK(""http://x"",""y"")",x,Failed,`), text);
  assert.ok(text.includes('"line one\nline ""two"""'), text);
  sql(server, `DELETE FROM job_histories WHERE job_id = ${evil.jobId}; DELETE FROM jobs WHERE id = ${evil.jobId};`);
});

test('the job list: last run, next run, run now, the enable switch and the schedule in words', async () => {
  const { context, page, problems } = await signedIn();
  sql(server, `UPDATE jobs SET schedule = '0 */15 * * * *' WHERE id = ${nightly.jobId}`);
  await page.goto('/jobs');
  const row = page.locator(`li[data-job="${nightly.jobId}"]`);
  assert.equal((await badge(row, 'failed').innerText()).trim(), 'Failed');
  assert.match(await row.innerText(), /Schedule:\s+every 15 minutes/);
  const realRow = page.locator(`li[data-job="${real.jobId}"]`);
  // The real job was made disabled: no next run, a switch that says so.
  const sw = realRow.getByRole('switch');
  assert.equal(await sw.getAttribute('aria-checked'), 'false');
  assert.ok(!(await realRow.innerText()).includes('Next Run'));
  await sw.click();
  await page.waitForFunction((id) => document.querySelector(`li[data-job="${id}"] [role=switch]`)?.getAttribute('aria-checked') === 'true', real.jobId);
  assert.equal(sql(server, `SELECT enabled FROM jobs WHERE id = ${real.jobId}`), '1');
  await waitFor(async () => /Next Run/.test(await page.locator(`li[data-job="${real.jobId}"]`).innerText()));
  await page.locator(`li[data-job="${real.jobId}"]`).getByRole('switch').click();
  await page.waitForFunction((id) => document.querySelector(`li[data-job="${id}"] [role=switch]`)?.getAttribute('aria-checked') === 'false', real.jobId);
  assert.equal(sql(server, `SELECT enabled FROM jobs WHERE id = ${real.jobId}`), '0');
  assert.ok(!(await page.locator(`li[data-job="${real.jobId}"]`).innerText()).includes('Next Run'));

  // Run now: a toast says it started, and a new run is recorded.
  const before = Number(sql(server, `SELECT count(*) FROM job_histories WHERE job_id = ${real.jobId}`));
  await page.locator(`li[data-job="${real.jobId}"]`).getByRole('button', { name: 'Run now' }).click();
  await page.locator('.ferrix-toast', { hasText: 'Job started successfully' }).waitFor();
  await waitFor(() => Number(sql(server, `SELECT count(*) FROM job_histories WHERE job_id = ${real.jobId} AND end_time IS NOT NULL`)) > before, { timeoutMs: 30000 });
  // Long names wrap instead of being cut.
  const title = page.locator(`li[data-job="${push.jobId}"] .job-title`);
  assert.equal(await title.evaluate((el) => getComputedStyle(el).textOverflow), 'clip');
  assert.equal((await title.innerText()).trim(), LONG);
  assert.deepEqual(problems, []);
  await context.close();
});

test('the dashboard counts link to the history and refresh themselves while visible', async () => {
  const { context, page, problems } = await signedIn();
  await page.goto('/dashboard');
  // Failed counts the partial outcomes too: 1 failed + 2 with errors.
  assert.equal(await page.locator('#failed-transfers').innerText(), '3');
  const active = Number(sql(server, "SELECT count(*) FROM job_histories WHERE status = 'running' AND end_time IS NULL"));
  assert.equal(await page.locator('#active-transfers').innerText(), String(active));
  const lives = [];
  page.on('request', (r) => { if (r.url().endsWith('/dashboard/live')) lives.push(Date.now()); });

  // A run starting elsewhere shows up without a reload.
  const extra = seedJob(server, { owner: adminId, configName: 'Extra', jobName: 'Extra job', runs: [{ status: 'running', start: new Date(), end: null }] });
  await page.waitForFunction((n) => document.getElementById('active-transfers').textContent === String(n), active + 1, { timeout: 15000 });
  await page.locator('#recent-runs .run-job', { hasText: 'Extra job' }).waitFor();
  sql(server, `DELETE FROM job_histories WHERE job_id = ${extra.jobId}`);

  // A hidden tab asks nothing.
  await page.evaluate(() => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  const seen = lives.length;
  await new Promise((r) => setTimeout(r, 11000));
  assert.equal(lives.length, seen, 'no refresh while hidden');
  await page.evaluate(() => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'visible' });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  await page.waitForFunction((n) => document.getElementById('active-transfers').textContent === String(n), active, { timeout: 15000 });

  await page.locator('a:has(#failed-transfers)').click();
  await page.waitForURL('**/history?**');
  assert.equal(await page.locator('#history-content li').count(), 3);
  assert.deepEqual(await page.locator('input[name="status"]:checked').evaluateAll((els) => els.map((e) => e.value)),
    ['completed_with_errors', 'completed_with_archive_error', 'failed']);
  await page.goto('/dashboard');
  await page.locator('a:has(#active-transfers)').click();
  await page.waitForURL('**/history?status=running');
  assert.equal(await page.locator('#history-content li').count(), active);
  assert.deepEqual(problems, []);
  await context.close();
});

test('phones: a menu with the same links, nothing wider than the screen', async () => {
  const { context, page, problems } = await signedIn();
  await page.setViewportSize({ width: 390, height: 844 });
  await page.goto('/history');
  const desktop = page.locator('#nav-links a');
  assert.equal(await desktop.first().isVisible(), false);
  const menu = page.getByRole('button', { name: 'Menu', exact: true });
  await menu.click();
  const links = page.locator('#nav-menu a');
  assert.deepEqual(await links.allInnerTexts(), ['Dashboard', 'Configs', 'Jobs', 'History', 'Users', 'Admin Tools', 'Audit', 'Workers']);
  assert.equal(await page.locator('#nav-menu a[aria-current="page"]').innerText(), 'History');
  // The first link has the focus; Esc closes and gives it back to the button.
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Dashboard');
  await page.keyboard.press('Escape');
  await page.locator('#nav-menu').waitFor({ state: 'hidden' });
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-controls')), 'nav-menu');
  await menu.click();
  await page.locator('#nav-menu a', { hasText: 'Jobs' }).click();
  await page.waitForURL('**/jobs');

  for (const path of ['/dashboard', '/configs', '/configs/new', '/jobs', '/jobs/new', '/history', `/job-runs/${nightly.runIds[2]}`,
    '/admin/users', '/admin/users/new', '/admin/tools', '/admin/workers', '/admin/workers/new', '/profile']) {
    await page.goto(path);
    await settled(page);
    const width = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(width <= 390, `${path} is ${width} px wide`);
  }
  assert.deepEqual(problems, []);
  await context.close();
});

test('dialogs: focus moves in and back, Esc and the backdrop close them', async () => {
  const { context, page, problems } = await signedIn();
  await page.goto('/admin/tools');
  await settled(page);
  const opener = page.getByRole('button', { name: 'Clear Job History' });
  const dialog = page.locator('#clear-job-dialog');
  assert.equal(await dialog.getAttribute('role'), 'dialog');
  assert.equal(await page.locator(`#${await dialog.getAttribute('aria-labelledby')}`).innerText(), 'Clear Job History');
  await opener.focus();
  await page.keyboard.press('Enter');
  await dialog.waitFor({ state: 'visible' });
  assert.equal(await page.evaluate(() => !!document.activeElement.closest('#clear-job-dialog')), true, 'focus inside');
  // Tab stays inside.
  for (let i = 0; i < 4; i++) {
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => !!document.activeElement.closest('#clear-job-dialog')), true, `tab ${i}`);
  }
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'hidden' });
  assert.equal(await page.evaluate(() => document.activeElement.textContent.trim()), 'Clear Job History');
  await opener.click();
  await dialog.waitFor({ state: 'visible' });
  await page.mouse.click(5, 5);
  await dialog.waitFor({ state: 'hidden' });
  // Nothing was cleared.
  assert.ok(Number(sql(server, 'SELECT count(*) FROM job_histories')) > 0);
  assert.deepEqual(problems, []);
  await context.close();
});

test('saved forms go to their list with a toast; the navigation marks the page; required fields are marked', async () => {
  const { context, page, problems } = await signedIn();
  await page.goto('/configs/new');
  assert.equal(await page.locator('nav a[aria-current="page"]').first().innerText(), 'Configs');
  assert.ok(await page.locator('label[for="name"] span[aria-hidden="true"]', { hasText: '*' }).count() === 1);
  await page.fill('#name', 'Saved by the browser');
  await page.selectOption('#source_type', 'local');
  await page.selectOption('#destination_type', 'local');
  await page.fill('#source_path', join(server.dir, 'in-saved'));
  await page.fill('#destination_path', join(server.dir, 'out-saved'));
  await page.locator('#config-form button[type="submit"]').click();
  await page.waitForURL('**/configs');
  await page.locator('.ferrix-toast', { hasText: 'Configuration created' }).waitFor();
  // Once only.
  await page.reload();
  await page.waitForTimeout(300);
  assert.equal(await page.locator('.ferrix-toast').count(), 0);

  await page.goto('/jobs/new');
  assert.ok(await page.locator('label[for="schedule"] span', { hasText: '*' }).count() === 1);
  await page.fill('#name', 'Saved job');
  await page.selectOption('#config_id', { label: 'Saved by the browser' });
  await page.fill('#schedule', '0 0 3 * * *');
  await page.locator('form[hx-post] button[type="submit"]').click();
  await page.waitForURL('**/jobs');
  await page.locator('.ferrix-toast', { hasText: 'Job created' }).waitFor();
  assert.equal(await page.locator('nav a[aria-current="page"]').first().innerText(), 'Jobs');
  const jobId = sql(server, "SELECT id FROM jobs WHERE name = 'Saved job'");
  await page.goto(`/jobs/${jobId}`);
  await page.fill('#name', 'Saved job again');
  await page.locator('form[hx-post] button[type="submit"]').click();
  await page.waitForURL('**/jobs');
  await page.locator('.ferrix-toast', { hasText: 'Job saved' }).waitFor();
  assert.deepEqual(problems, []);
  await context.close();
});

test('unknown pages: a page in the shell for browsers, plain text for others; missing records say so', async () => {
  const { context, page, problems } = await signedIn();
  let res = await page.goto('/no/such/page');
  assert.equal(res.status(), 404);
  await page.getByRole('heading', { name: 'Page not found' }).waitFor();
  assert.ok(await page.locator('nav[aria-label="Main"]').isVisible(), 'navigation of the signed-in shell');
  res = await page.goto('/configs/9999');
  assert.equal(res.status(), 404);
  await page.getByRole('heading', { name: 'Configuration not found' }).waitFor();
  res = await page.goto('/jobs/9999');
  assert.equal(res.status(), 404);
  await page.getByRole('heading', { name: 'Job not found' }).waitFor();
  const plain = await fetch(`${server.url}/no/such/page`);
  assert.equal(plain.status, 404);
  assert.equal(await plain.text(), '404 page not found');
  const api = await fetch(`${server.url}/api/nothing`, { headers: { Accept: 'text/html' } });
  assert.equal(await api.text(), '404 page not found');
  // The browser reports each 404 page it is shown; nothing else may go wrong.
  assert.deepEqual(problems.filter((p) => !p.includes('status of 404')), []);
  await context.close();
});

test('texts that are true', async () => {
  const { context, page, problems } = await newPage(browser, { baseURL: server.url });
  await page.goto('/login');
  const text = await page.locator('body').innerText();
  assert.ok(!text.includes('Secure, encrypted connection'));
  assert.ok(!text.includes('Remember me'));
  assert.ok(text.includes(`© ${new Date().getFullYear()}`));
  await page.goto('/forgot-password');
  assert.match(await page.locator('#mail-not-configured').innerText(), /administrator to reset your password/);
  await signIn(page);
  await page.goto('/profile');
  assert.ok(!(await page.locator('body').innerText()).includes('securely logged'));
  assert.deepEqual(problems, []);
  await context.close();
});

test('keyboard: the user menu opens, reaches its items and closes with Esc', async () => {
  const { context, page, problems } = await signedIn();
  await page.goto('/dashboard');
  const button = page.getByRole('button', { name: 'Open user menu' });
  await button.focus();
  await page.keyboard.press('Enter');
  await page.getByRole('menuitem', { name: 'Profile' }).waitFor();
  await page.keyboard.press('Tab');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('role')), 'menuitem');
  await page.keyboard.press('Escape');
  await page.getByRole('menuitem', { name: 'Profile' }).waitFor({ state: 'hidden' });
  assert.deepEqual(problems, []);
  await context.close();
});

test('run details list every file record, paged for runs with thousands', async () => {
  const { context, page, problems } = await signedIn();
  await page.goto(`/job-runs/${real.run.ID}`);
  const rows = page.locator('#files-table tbody tr');
  assert.equal(await rows.count(), 2);
  assert.equal(await page.locator('.file-counts').innerText(), '2 listed: 2 moved, 0 failed, 0 skipped');
  assert.deepEqual(await rows.locator('td:nth-child(2)').allInnerTexts(), ['a.txt', 'b.txt']);
  assert.deepEqual(await rows.locator('.file-status').allInnerTexts(), ['Moved', 'Moved']);
  assert.equal(await rows.nth(1).locator('td:nth-child(3)').innerText(), '6 B');

  // 250 records: three pages of at most 100, renamed files with an arrow,
  // failures with their reason.
  const runId = nightly.runIds[2];
  const values = Array.from({ length: 250 }, (_, i) => {
    const failed = i % 50 === 7;
    return `(${runId}, 'in_${i}.csv', 'out_${i}.csv', ${1024 * (i + 1)}, ${failed ? 0 : 1024 * (i + 1)}, '${failed ? 'failed' : 'moved'}', '${failed ? 'connection reset by peer' : ''}', 0, '', 1, NULL, NULL)`;
  });
  sql(server, `INSERT INTO job_run_files (job_history_id, source_name, output_name, size, bytes_transferred, status, error, archived, archive_error, attempts, started_at, ended_at) VALUES ${values.join(',')};`);
  await page.goto(`/job-runs/${runId}`);
  assert.equal(await rows.count(), 100);
  assert.equal(await page.locator('.file-counts').innerText(), '250 listed: 245 moved, 5 failed, 0 skipped');
  assert.equal(await rows.first().locator('td:nth-child(2)').innerText(), 'in_0.csv → out_0.csv');
  assert.equal(await rows.nth(7).locator('.file-status').innerText(), 'Failed');
  assert.equal(await rows.nth(7).locator('td:nth-child(5)').innerText(), 'connection reset by peer');
  await page.getByRole('link', { name: 'Next' }).click();
  await page.getByText('Page 2 of 3').waitFor();
  await page.getByRole('link', { name: 'Next' }).click();
  await page.getByText('Page 3 of 3').waitFor();
  assert.equal(await rows.count(), 50);
  assert.equal(await rows.last().locator('td:nth-child(2)').innerText(), 'in_249.csv → out_249.csv');
  await page.setViewportSize({ width: 390, height: 844 });
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth) <= 390, 'the table scrolls inside its card');
  await shot(page, 'run-files-390');

  // A run that matched no file says so.
  await page.goto(`/job-runs/${nightly.runIds[1]}`);
  await page.getByText('No file matched the pattern in this run.').waitFor();
  assert.equal((await badge(page, 'no_files').innerText()).trim(), 'No files');
  assert.deepEqual(problems, []);
  await context.close();
});

// A run slowed by a bandwidth limit: its progress shows on the details page
// (which refreshes itself), on the dashboard and in its JSON view, and its
// owner cancels it from the page.
test('live progress and cancel', async () => {
  const src = join(server.dir, 'slow', 'in');
  const dst = join(server.dir, 'slow', 'out');
  mkdirSync(src, { recursive: true });
  mkdirSync(dst, { recursive: true });
  for (let i = 0; i < 6; i++) writeFileSync(join(src, `part${i}.bin`), Buffer.alloc(40 * 1024, i));
  let res = await admin.post('/configs', {
    name: 'Slow copy', source_type: 'local', source_path: src, destination_type: 'local',
    destination_path: dst, file_pattern: '*', archive_enabled: 'false', rclone_flags: '--bwlimit 10K --transfers 1',
    source_passive_mode: 'false', dest_passive_mode: 'false',
  });
  assert.equal(res.status, 302, await res.text());
  const configId = sql(server, "SELECT max(id) FROM transfer_configs WHERE name = 'Slow copy'");
  res = await admin.post('/jobs', { name: 'Slow job', config_id: configId, schedule: '0 0 0 1 1 *', enabled: 'false' });
  assert.equal(res.status, 302);
  const jobId = sql(server, "SELECT max(id) FROM jobs WHERE name = 'Slow job'");

  const { context, page, problems } = await signedIn();
  await page.goto(`/jobs/${jobId}`);
  await page.locator('#job-run-now').click();
  await page.locator('.ferrix-toast', { hasText: 'Job started successfully' }).waitFor();
  const runId = await waitFor(() => sql(server, `SELECT id FROM job_histories WHERE job_id = ${jobId} AND status = 'running'`) || null);

  // The JSON view carries the figures while the run is under way.
  const live = await waitFor(async () => {
    const data = await (await admin.get('/dashboard/data')).json();
    const mine = data.recent_runs.find((r) => r.ID === Number(runId));
    return mine?.Progress && mine.Progress.FilesTotal === 6 ? mine.Progress : null;
  }, { timeoutMs: 20000 });
  assert.equal(typeof live.BytesDone, 'number');
  await page.goto('/dashboard');
  await page.locator(`#recent-runs li[data-run="${runId}"] .progress-figures`).waitFor();
  assert.match(await page.locator(`#recent-runs li[data-run="${runId}"] .progress-figures`).innerText(), /of 6 files/);

  await page.goto(`/job-runs/${runId}`);
  await page.locator('#run-live .progress-figures').waitFor();
  // The live part refreshes in place while the run goes on.
  const lives = [];
  page.on('request', (r) => { if (r.url().endsWith(`/job-runs/${runId}/live`)) lives.push(r.url()); });
  await waitFor(() => lives.length >= 2, { timeoutMs: 10000 });
  await shot(page, 'run-running-progress');
  await page.locator('#cancel-run').click();
  await page.locator('.ferrix-toast', { hasText: 'Run cancelled' }).waitFor();
  // The run ends; the page reloads itself with its final state.
  await page.locator('#run-live [data-status="failed"]').waitFor({ timeout: 30000 });
  await page.getByText(/cancelled by/).first().waitFor();
  assert.equal(await page.locator('#cancel-run').count(), 0);
  const counts = await page.locator('.file-counts').innerText();
  // The file in flight when the tool stopped may count as failed.
  assert.match(counts, /^6 listed: \d moved, [01] failed, [1-6] skipped$/);
  assert.ok(Number(sql(server, `SELECT count(*) FROM job_run_files WHERE job_history_id = ${runId} AND status = 'skipped'`)) >= 1);
  assert.equal(sql(server, `SELECT status FROM job_histories WHERE id = ${runId}`), 'failed');

  // Cancelling again, or someone else's run: refused.
  res = await admin.post(`/job-runs/${runId}/cancel`);
  assert.equal(res.status, 409);
  assert.deepEqual(await res.json(), { error: 'This run is not under way' });
  res = await admin.post(`/job-runs/${runId}/cancel`, undefined, { csrf: false });
  assert.equal(res.status, 403);
  assert.deepEqual(problems, []);
  await context.close();
});

// Every page, both themes, 1280 and 390 px: no serious or critical axe
// violation, and a screenshot of each to look at.
test('axe-core finds nothing serious on any page, in either theme or width', async () => {
  const pages = {
    login: '/login', forgot: '/forgot-password', dashboard: '/dashboard', configs: '/configs',
    'config-new': '/configs/new', 'config-edit': `/configs/${nightly.configId}`, jobs: '/jobs',
    'job-new': '/jobs/new', 'job-edit': `/jobs/${nightly.jobId}`, history: '/history',
    'run-details': `/job-runs/${nightly.runIds[2]}`, 'run-running': `/job-runs/${push.runIds[0]}`,
    'run-real': `/job-runs/${real.run.ID}`, users: '/admin/users', 'user-new': '/admin/users/new',
    tools: '/admin/tools', profile: '/profile', 'not-found': '/nothing-here',
  };
  const found = [];
  for (const theme of ['light', 'dark']) {
    for (const width of [1280, 390]) {
      const { context, page, problems } = await newPage(browser, { baseURL: server.url, colorScheme: theme });
      await page.setViewportSize({ width, height: 900 });
      await page.goto('/login');
      await setTheme(page, theme);
      for (const [name, path] of Object.entries(pages)) {
        if (name === 'dashboard') await signIn(page);
        await page.goto(path);
        await settled(page);
        for (const v of await seriousAxeViolations(page)) found.push(`${name} ${theme} ${width}: ${v}`);
        await shot(page, `${name}-${theme}-${width}`);
      }
      assert.deepEqual(problems.filter((p) => !p.includes('status of 404')), []);
      await context.close();
    }
  }
  assert.deepEqual(found, []);
});
