// The job form's run settings and alert routes in real Chromium: the test
// button's outcome, a refused webhook URL, the secret shown once after the
// save, and the deliveries on the run's details page. Screenshots go to
// FERRIX_SHOTS (or the test artefacts folder) for a person to look at.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { startFerrix, waitFor } from '../lib/harness.mjs';
import { ARTIFACTS, csrfHeaders, launchBrowser, newPage, signIn } from '../lib/browser.mjs';
import { createLocalConfig, sql } from '../lib/jobs_support.mjs';
import { startSmtp } from '../lib/smtp.mjs';
import { startReceiver } from '../lib/webhook_receiver.mjs';

const SHOTS = process.env.FERRIX_SHOTS || ARTIFACTS;
const SECRET = 'browser-secret-0123456789abcdef';
let smtp, hook, server, browser;

before(async () => {
  smtp = await startSmtp();
  hook = await startReceiver();
  server = await startFerrix({ config: { email: smtp.emailConfig() }, env: smtp.env });
  const admin = await server.login();
  const out = join(server.dir, 'b', 'out');
  mkdirSync(out, { recursive: true });
  await createLocalConfig(admin, server, { name: 'Broken source', source: join(server.dir, 'b', 'missing'), dest: out });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await hook?.stop();
  await smtp?.stop();
});

async function shot(page, name) {
  mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: join(SHOTS, `${name}.png`), fullPage: true });
}

// Console lines Chromium writes for the 400s a test provokes on purpose.
const expected = (problems) => problems.filter((p) => !/status of 400|Response Status Error Code 400/.test(p));

test('run settings, test button, secret shown once, deliveries on the run page', async (t) => {
  const { page, problems, context } = await newPage(browser, { baseURL: server.url });
  t.after(() => context.close());
  await signIn(page);
  await page.goto('/jobs/new');
  await page.fill('#name', 'Nightly <b>export</b>');
  await page.selectOption('#config_id', { label: 'Broken source' });
  await page.fill('#schedule', '0 0 0 1 1 *');
  // New jobs start with failure alerts on.
  assert.equal(await page.isChecked('#notify_on_failure'), true);
  assert.equal(await page.isChecked('#notify_on_success'), false);
  await page.check('#notify_owner');
  await page.fill('#notify_emails', 'ops@example.org');
  await page.fill('#retries', '2');

  // A refused URL: the button shows why, nothing is sent.
  await page.fill('#webhook_url', `http://127.0.0.1:${server.port}/api/jobs`);
  await page.click('#test-notification');
  await page.waitForSelector('#notification-test-result [role=alert]');
  assert.match(await page.textContent('#notification-test-result'), /points at this server itself/);
  assert.equal(hook.requests.length, 0);

  await page.fill('#webhook_url', hook.url('/chat'));
  await page.fill('#webhook_secret', SECRET);
  await page.click('#test-notification');
  await page.waitForFunction(() => document.querySelectorAll('#notification-test-result li').length === 3);
  const outcome = await page.textContent('#notification-test-result');
  assert.equal((outcome.match(/sent/g) || []).length, 3, outcome);
  await hook.waitForRequests(1);
  await smtp.waitForMessages(2);
  // The form's own handlers did not take the button's request for a save.
  assert.equal(await page.locator('main form button[type=submit]').isDisabled(), false);
  await page.locator('#run-settings').scrollIntoViewIfNeeded();
  await shot(page, 'job-form-run-settings');

  await Promise.all([page.waitForSelector('#webhook-secret'), page.click('main form button[type=submit]')]);
  assert.equal((await page.textContent('#webhook-secret')).trim(), SECRET);
  await page.waitForTimeout(500);  // the swap's fade-in
  await shot(page, 'webhook-secret-shown-once');
  await Promise.all([page.waitForURL('**/jobs'), page.click('text=Continue to jobs')]);

  const jobId = Number(sql(server, 'SELECT max(id) FROM jobs')[0][0]);
  assert.deepEqual(sql(server, `SELECT retries, notify_owner, notify_emails FROM jobs WHERE id = ${jobId}`),
    [['2', '1', '["ops@example.org"]']]);
  await page.goto(`/jobs/${jobId}`);
  assert.equal(await page.inputValue('#webhook_secret'), '');
  assert.match(await page.getAttribute('#webhook_secret', 'placeholder'), /A secret is saved/);
  assert.equal(await page.inputValue('#retries'), '2');
  assert.equal(await page.isChecked('#notify_owner'), true);

  // Two failing tries, then the receiver takes it.
  hook.failNext(2, 502);
  const res = await page.request.post(`/jobs/${jobId}/run`, { headers: await csrfHeaders(page) });
  assert.equal(res.status(), 200);
  const runId = await waitFor(() => {
    const rows = sql(server, `SELECT id FROM job_histories WHERE job_id = ${jobId} AND end_time IS NOT NULL`);
    return rows.length ? Number(rows[0][0]) : null;
  }, { timeoutMs: 60000, what: 'the run' });
  await waitFor(() => Number(sql(server, `SELECT count(*) FROM notification_deliveries WHERE job_history_id = ${runId}`)[0][0]) === 5,
    { timeoutMs: 30000, what: 'two mails and three webhook tries' });
  await page.goto(`/job-runs/${runId}`);
  const rows = page.locator('#run-notifications tbody tr');
  assert.equal(await rows.count(), 5);
  const table = await page.textContent('#run-notifications');
  assert.equal((table.match(/notification failed: the receiver answered HTTP 502/g) || []).length, 2);
  await page.locator('#run-notifications').scrollIntoViewIfNeeded();
  await shot(page, 'run-details-deliveries');
  assert.deepEqual(expected(problems), []);
});

test('a refused save names the reason in the form', async (t) => {
  const { page, problems, context } = await newPage(browser, { baseURL: server.url });
  t.after(() => context.close());
  await signIn(page);
  await page.goto('/jobs/new');
  await page.selectOption('#config_id', { label: 'Broken source' });
  await page.fill('#schedule', '0 0 0 1 1 *');
  await page.fill('#notify_emails', 'ops@example.org, nobody');
  await page.click('main form button[type=submit]');
  await page.waitForSelector('text=invalid e-mail address "nobody"');
  assert.equal(sql(server, "SELECT count(*) FROM jobs WHERE notify_emails LIKE '%nobody%'")[0][0], '0');
  assert.deepEqual(expected(problems), []);
});
