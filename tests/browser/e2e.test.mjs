// The product end to end in real Chromium, as a new user of the README would
// walk it: sign in, define a local-to-local transfer through the configuration
// form, attach a job to it, start it, watch the job's last run appear and find
// the file at the destination under its output name. Awkward names go all the
// way through without running as script; a second, non-administrator account
// sees neither the administrator links nor the administrator's jobs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startFerrix, tempDir, waitFor } from '../lib/harness.mjs';
import { launchBrowser, newPage, signIn, screenshot } from '../lib/browser.mjs';
import { NASTY, USER_EMAIL, USER_PASSWORD, addUser, jobRow, sql, watchMissingPages } from '../lib/jobs_support.mjs';

let server;
let browser;
let files;

before(async () => {
  server = await startFerrix();
  files = tempDir('ferrix-e2e-');
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (files) rmSync(files, { recursive: true, force: true });
});

async function session(t, email, password) {
  const s = await newPage(browser, { baseURL: server.url });
  t.after(() => s.context.close());
  const real = watchMissingPages(s.page);
  await signIn(s.page, email, password);
  return { ...s, real: () => real(s.problems) };
}

async function settle(page) {
  await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished)));
}

const configName = `Reports ${NASTY}`;
const jobName = `Nightly ${NASTY}`;

test('sign in, define a transfer, run its job and find the file moved', async (t) => {
  const source = join(files, 'outbox');
  const dest = join(files, 'inbox');
  mkdirSync(source);
  mkdirSync(dest);
  writeFileSync(join(source, 'report.txt'), 'quarterly figures\n');
  writeFileSync(join(source, 'notes.md'), 'not matched by the pattern\n');

  const { page, real } = await session(t);

  // The configuration, through its form.
  await page.goto('/configs/new');
  await page.fill('#name', configName);
  await page.fill('#source_path', source);
  assert.equal(await page.isDisabled('#config-submit'), true, 'destination still missing');
  await page.fill('#destination_path', dest);
  await page.fill('#file_pattern', '*.txt');
  await page.fill('#output_pattern', '${filename}_received${ext}');
  assert.equal(await page.isEnabled('#config-submit'), true);
  await page.click('#config-submit');
  await page.locator('main li').filter({ hasText: configName }).waitFor();
  const configId = Number(sql(server, 'SELECT MAX(id) FROM transfer_configs')[0][0]);

  // The job, through the job pages: the configuration is offered by its name.
  await page.goto('/jobs');
  await page.locator('main a', { hasText: 'New Job' }).first().click();
  await page.waitForURL('**/jobs/new');
  await page.selectOption('#config_id', { label: configName });
  assert.equal(await page.inputValue('#config_id'), String(configId));
  await page.fill('#name', jobName);
  // Once a year, so that only the run started below moves anything.
  await page.fill('#schedule', '0 0 0 1 1 *');
  await page.locator('main form button[type=submit]').click();
  const row = page.locator('main li').filter({ hasText: 'Active' });
  await row.waitFor();
  assert.equal(await row.locator('p').first().textContent(), jobName);
  assert.equal(await row.locator('.job-last-run').innerText(), 'Never run', 'not run yet');
  const jobId = Number((await row.locator('a', { hasText: 'Edit' }).getAttribute('href')).split('/').pop());

  // Started on demand, as a caller outside the pages would (the list's own button is tested elsewhere).
  const answer = await page.evaluate(async (id) => {
    const token = document.querySelector('meta[name="csrf-token"]').content;
    const res = await fetch(`/jobs/${id}/run`, { method: 'POST', headers: { 'X-CSRF-Token': token } });
    return { status: res.status, body: await res.json() };
  }, jobId);
  assert.deepEqual(answer, { status: 200, body: { jobId, message: 'Job started successfully' } });

  await waitFor(
    async () => {
      await page.goto('/jobs');
      return (await page.locator('main li .job-last-run [data-status]').count()) === 1;
    },
    { what: 'the last run time in the job list', intervalMs: 300 },
  );
  // The last run's badge and start time.
  const lastRun = await page.locator('main li .job-last-run').innerText();
  assert.match(lastRun, /^(Running|Completed)\s*\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
  await waitFor(() => existsSync(join(dest, 'report_received.txt')), { what: 'the moved file' });
  assert.equal(readFileSync(join(dest, 'report_received.txt'), 'utf8'), 'quarterly figures\n');
  assert.deepEqual(readdirSync(source), ['notes.md'], 'only the matching file left the source');
  await waitFor(() => sql(server, `SELECT status FROM job_histories WHERE job_id = ${jobId}`)[0]?.[0] === 'completed', {
    what: 'the run to close as completed',
  });
  assert.equal(sql(server, `SELECT files_transferred FROM job_histories WHERE job_id = ${jobId}`)[0][0], '1');
  await waitFor(() => jobRow(server, jobId).next_run !== '', { what: 'the next run time' });
  await page.goto('/jobs');
  await row.getByText('Next Run:').waitFor();
  await settle(page);
  await screenshot(page, 'e2e-jobs-after-run');

  // The run history has the run.
  await page.goto('/history');
  const run = page.locator('main li').filter({ hasText: configName });
  await run.first().waitFor();
  assert.match(await run.first().innerText(), /Completed/);

  // Both names come back exactly in the edit form, and nothing ran as script.
  await page.goto(`/jobs/${jobId}`);
  assert.equal(await page.inputValue('#name'), jobName);
  assert.equal(await page.inputValue('#schedule'), '0 0 0 1 1 *');
  assert.equal(await page.locator('#config_id option:checked').textContent(), configName);
  await page.goto(`/configs/${configId}`);
  assert.equal(await page.inputValue('#name'), configName);
  assert.deepEqual(real(), []);
});

test('a user who is not an administrator sees no administrator links and none of the administrator jobs', async (t) => {
  const admin = await server.login();
  await addUser(server, admin);

  const { page, real } = await session(t, USER_EMAIL, USER_PASSWORD);
  await page.goto('/jobs');
  const nav = page.locator('nav');
  for (const link of ['Dashboard', 'Configs', 'Jobs', 'History']) {
    assert.equal(await nav.getByRole('link', { name: link, exact: true }).count(), 1, link);
  }
  assert.equal(await nav.getByRole('link', { name: 'Users' }).count(), 0);
  assert.equal(await nav.getByRole('link', { name: 'Admin Tools' }).count(), 0);
  assert.equal(await page.locator('a[href^="/admin"]').count(), 0);
  await page.getByText('No jobs', { exact: true }).waitFor();
  assert.equal(await page.getByText(jobName).count(), 0);

  // The administrator's configuration is not offered, nor is the job reachable.
  await page.goto('/jobs/new');
  assert.deepEqual(await page.locator('#config_id option').allTextContents(), ['Select a configuration']);
  const adminJob = Number(sql(server, 'SELECT MIN(id) FROM jobs')[0][0]);
  // Someone else's job reads as missing.
  const missing = await page.goto(`/jobs/${adminJob}`);
  assert.equal(missing.status(), 404);
  await page.getByRole('heading', { name: 'Job not found' }).waitFor();
  const run = await page.evaluate(async (id) => {
    const token = document.querySelector('meta[name="csrf-token"]').content;
    const res = await fetch(`/jobs/${id}/run`, { method: 'POST', headers: { 'X-CSRF-Token': token } });
    return { status: res.status, body: await res.text() };
  }, adminJob);
  assert.equal(run.status, 403);
  assert.doesNotMatch(run.body, /CSRF|another site/, 'refused for the job, not for the token');
  await page.goto('/jobs');
  await settle(page);
  await screenshot(page, 'e2e-user-jobs');
  assert.deepEqual(
    // The refused run (403) and the job that reads as missing (404).
    real().filter((p) => !p.includes('status of 403') && !p.includes('status of 404')),
    [],
  );
});
