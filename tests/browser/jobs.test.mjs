// The job pages in real Chromium: the list, the form's own checks, awkward
// names coming back exactly without running, the error notification, the
// delete confirmation, and light and dark screenshots of every job page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { startFerrix, tempDir, waitFor } from '../lib/harness.mjs';
import { csrfHeaders, launchBrowser, newPage, signIn, screenshot, setTheme } from '../lib/browser.mjs';
import { NASTY, createLocalConfig, jobRow, sql, watchMissingPages } from '../lib/jobs_support.mjs';

let server;
let browser;
let files;
let configId;
let nastyConfigId;

before(async () => {
  server = await startFerrix();
  files = tempDir('ferrix-jobs-browser-');
  const admin = await server.login();
  const source = join(files, 'in');
  const dest = join(files, 'out');
  mkdirSync(source);
  mkdirSync(dest);
  configId = await createLocalConfig(admin, server, { name: 'Nightly reports', source, dest });
  nastyConfigId = await createLocalConfig(admin, server, { name: `Config ${NASTY}`, source, dest });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (files) rmSync(files, { recursive: true, force: true });
});

async function open(t, colorScheme = 'light') {
  const session = await newPage(browser, { baseURL: server.url, colorScheme });
  t.after(() => session.context.close());
  const real = watchMissingPages(session.page);
  await signIn(session.page);
  const all = session.problems;
  return { ...session, problems: all, real: () => real(all) };
}

// Chromium and htmx report every error status on the console; the form's
// own failures are expected where a test provokes them.
// The refusals the tests provoke (400 for a schedule the parser refuses).
function unexpected(problems) {
  return problems.filter(
    (p) => !/the server responded with a status of 400|Response Status Error Code 400 from \/jobs/.test(p),
  );
}

// Screenshots wait for the fade-in of the main area.
async function shot(page, name) {
  await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished)));
  await screenshot(page, name);
}

const submit = (page) => page.locator('main form button[type=submit]');

test('the form checks its fields, and an awkward job comes back exactly in the edit form', async (t) => {
  const { page, real } = await open(t);

  await page.goto('/jobs');
  await page.getByText('No jobs', { exact: true }).waitFor();
  await page.getByText('Get started by creating a new transfer job.').waitFor();
  await shot(page, 'jobs-empty-light');

  await page.locator('main a', { hasText: 'New Job' }).first().click();
  await page.waitForURL('**/jobs/new');
  assert.equal(await page.title(), 'New Job - Ferrix');
  await page.getByRole('heading', { name: 'Create New Job' }).waitFor();

  // The button waits for a configuration and a schedule.
  assert.equal(await submit(page).isDisabled(), true);
  const options = await page.locator('#config_id option').allTextContents();
  assert.deepEqual(options, ['Select a configuration', 'Nightly reports', `Config ${NASTY}`]);
  await page.selectOption('#config_id', String(nastyConfigId));
  assert.equal(await submit(page).isDisabled(), true);
  await page.fill('#schedule', "0 0 3 * * *'quoted\\");
  assert.equal(await submit(page).isEnabled(), true);
  await page.fill('#schedule', '');
  assert.equal(await submit(page).isDisabled(), true);

  // An expression the scheduler cannot read is refused even for a disabled
  // job (the answer is a toast, see below); this one parses.
  const schedule = '0  0 3 * * *';
  await page.fill('#name', NASTY);
  await page.fill('#schedule', schedule);
  assert.equal(await page.isChecked('#enabled'), true);
  await page.uncheck('#enabled');
  assert.equal(await page.locator('input[type=hidden][name=enabled]').inputValue(), 'false');
  await submit(page).click();

  // The answer's list page replaces the body.
  const row = page.locator('main li').filter({ hasText: 'Paused' });
  await row.waitFor();
  assert.equal(await row.locator('p').first().textContent(), NASTY);
  assert.match(await row.textContent(), new RegExp(`Config: Config ${NASTY.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}`));
  const id = Number((await row.locator('a', { hasText: 'Edit' }).getAttribute('href')).split('/').pop());
  const stored = jobRow(server, id);
  assert.equal(stored.name, NASTY);
  assert.equal(stored.schedule, schedule);
  assert.equal(stored.enabled, false);
  assert.equal(stored.config_id, nastyConfigId);

  await page.goto(`/jobs/${id}`);
  assert.equal(await page.title(), 'Edit Job - Ferrix');
  await page.getByRole('heading', { name: 'Edit Job' }).waitFor();
  assert.equal(await page.inputValue('#name'), NASTY);
  assert.equal(await page.inputValue('#schedule'), schedule);
  assert.equal(await page.inputValue('#config_id'), String(nastyConfigId));
  assert.equal(await page.isChecked('#enabled'), false);
  assert.equal((await submit(page).innerText()).trim(), 'Save Changes');

  // Saving it unchanged keeps every value.
  await submit(page).click();
  await page.locator('main li').filter({ hasText: 'Paused' }).waitFor();
  assert.deepEqual(jobRow(server, id), stored);

  assert.deepEqual(real(), []);
});

test('a refused save raises a notification and the form keeps its values', async (t) => {
  const { page, real } = await open(t);
  await page.goto('/jobs/new');
  await page.fill('#name', 'Descriptor schedule');
  await page.selectOption('#config_id', String(configId));
  await page.fill('#schedule', '@daily');
  await submit(page).click();

  const toast = page.getByRole('alert').filter({ hasText: 'Failed to create job: ' });
  await toast.waitFor();
  assert.equal(await toast.textContent(),
    'Failed to create job: Invalid schedule: parser does not accept descriptors: @daily');
  assert.equal(await page.inputValue('#name'), 'Descriptor schedule');
  assert.equal(await page.inputValue('#schedule'), '@daily');
  assert.equal(await submit(page).isEnabled(), true, 'loading is over');
  await shot(page, 'job-new-error-light');
  // Nothing was saved.
  assert.deepEqual(sql(server, "SELECT id FROM jobs WHERE name = 'Descriptor schedule'"), []);

  // A saved job's edit form reports its own refusals and keeps the stored job.
  await page.fill('#schedule', '0 0 4 * * *');
  await submit(page).click();
  await page.locator('main li').filter({ hasText: 'Descriptor schedule' }).waitFor();
  const id = Number(sql(server, "SELECT id FROM jobs WHERE name = 'Descriptor schedule'")[0][0]);
  await page.goto(`/jobs/${id}`);
  await page.fill('#schedule', 'every day');
  await submit(page).click();
  const refused = page.getByRole('alert').filter({ hasText: 'Failed to update job: ' });
  await refused.waitFor();
  assert.equal(await refused.textContent(),
    'Failed to update job: Invalid schedule: expected exactly 6 fields, found 2: [every day]');
  assert.equal(jobRow(server, id).schedule, '0 0 4 * * *');
  assert.deepEqual(unexpected(real()), []);
});

test('delete asks first; refusing keeps the row, accepting removes the job', async (t) => {
  const { page, real, dialogs } = await open(t);
  const name = 'Job to delete';
  await page.goto('/jobs/new');
  await page.fill('#name', name);
  await page.selectOption('#config_id', String(configId));
  await page.fill('#schedule', '0 30 2 * * *');
  await submit(page).click();
  const row = page.locator('main li').filter({ hasText: name });
  await row.waitFor();
  assert.match(await row.textContent(), /Active/);
  // The schedule in words.
  assert.match(await row.textContent(), /Schedule: at 02:30:00, every day/);
  const id = Number(sql(server, `SELECT id FROM jobs WHERE name = '${name}'`)[0][0]);

  dialogs.confirm = 'dismiss';
  await row.getByRole('button', { name: 'Delete' }).click();
  await page.waitForTimeout(300);
  assert.equal(dialogs.seen.at(-1).message, 'Are you sure you want to delete this job?');
  assert.ok(jobRow(server, id), 'kept after a refused confirmation');
  assert.equal(await row.count(), 1);

  dialogs.confirm = 'accept';
  const answer = page.waitForResponse((r) => r.url().endsWith(`/jobs/${id}`) && r.request().method() === 'DELETE');
  await row.getByRole('button', { name: 'Delete' }).click();
  assert.equal((await answer).status(), 200);
  await row.waitFor({ state: 'detached' });
  assert.doesNotMatch(await page.locator('main').innerText(), /Job deleted successfully|"message"/);
  assert.equal(jobRow(server, id), null);
  await page.reload();
  assert.equal(await page.locator('main li').filter({ hasText: name }).count(), 0);
  assert.deepEqual(real(), []);
});

test('light and dark screenshots of the job pages, with a job that has run', async (t) => {
  const { page, real } = await open(t);
  await page.goto('/jobs/new');
  await page.fill('#name', 'Daily production copy');
  await page.selectOption('#config_id', String(configId));
  await page.fill('#schedule', '0 0 3 * * *');
  await submit(page).click();
  const row = page.locator('main li').filter({ hasText: 'Daily production copy' });
  await row.waitFor();
  const id = Number((await row.locator('a', { hasText: 'Edit' }).getAttribute('href')).split('/').pop());
  const run = await page.request.post(`/jobs/${id}/run`, { headers: await csrfHeaders(page) });
  assert.deepEqual(await run.json(), { jobId: id, message: 'Job started successfully' });
  await waitFor(() => jobRow(server, id).next_run !== '', { what: 'the run to store the next run time' });

  const pages = [['/jobs', 'jobs-list'], ['/jobs/new', 'job-new'], [`/jobs/${id}`, 'job-edit']];
  for (const theme of ['light', 'dark']) {
    await setTheme(page, theme);
    for (const [path, name] of pages) {
      await page.goto(path);
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), theme === 'dark');
      if (path === '/jobs') {
        await row.locator('.job-last-run [data-status]').waitFor();
        await row.getByText('Next Run:').waitFor();
      }
      await shot(page, `${name}-${theme}`);
    }
  }

  // An account without jobs, for the empty list in dark.
  sql(server, 'UPDATE jobs SET created_by = created_by + 1000');
  try {
    await page.goto('/jobs');
    await page.getByText('No jobs', { exact: true }).waitFor();
    await shot(page, 'jobs-empty-dark');
  } finally {
    sql(server, 'UPDATE jobs SET created_by = created_by - 1000');
  }
  assert.deepEqual(real(), []);
});
