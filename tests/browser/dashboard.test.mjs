// The dashboard in Chromium: counts, recent runs, the way to a run's details,
// light and dark screenshots.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startFerrix } from '../lib/harness.mjs';
import { launchBrowser, newPage, signIn, screenshot, setTheme } from '../lib/browser.mjs';
import { seedJob, runRealJob, sql } from '../lib/runs.mjs';


// A screenshot once the page's fade-in has finished.
async function shot(page, name) {
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getTiming().iterations === Infinity));
  await screenshot(page, name);
}

let server;
let browser;

before(async () => {
  server = await startFerrix();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

test('an empty dashboard', async () => {
  const { context, page, problems } = await newPage(browser, { baseURL: server.url });
  await signIn(page);
  await page.getByText('No recent jobs found').waitFor();
  assert.match(await page.locator('#current-date').innerText(), /^[A-Z][a-z]+day, [A-Z][a-z]+ \d{1,2}, \d{4}$/);
  await shot(page, 'dashboard-empty-light');
  assert.deepEqual(problems, []);
  await context.close();
});

test('open a run from the dashboard', async () => {
  const admin = await server.login();
  const adminId = Number(sql(server, "SELECT id FROM users WHERE email = 'admin@ferrix.test'"));
  const t = Date.now() - 3600 * 1000;
  seedJob(server, {
    owner: adminId, configName: 'Offsite Archive', jobName: 'Offsite', runs: [
      { status: 'failed', start: new Date(t), end: new Date(t + 4000), error: 'no route to host' },
      { status: 'running', start: new Date(t + 60000), end: null },
      { status: 'completed_with_errors', start: new Date(t + 120000), end: new Date(t + 190000) },
    ],
  });
  const real = await runRealJob(server, admin, { name: 'Dashboard Browser Copy' });

  const { context, page, problems } = await newPage(browser, { baseURL: server.url });
  await signIn(page);
  assert.equal(await page.locator('#active-transfers').innerText(), '1');
  assert.equal(await page.locator('#completed-today').innerText(), '1');
  // Failed counts the run that completed with errors too.
  assert.equal(await page.locator('#failed-transfers').innerText(), '2');
  assert.equal(await page.locator('#recent-jobs li').count(), 4);
  await shot(page, 'dashboard-light');

  await page.locator('#recent-jobs li').first().getByRole('link', { name: 'View' }).click();
  await page.waitForURL(`**/job-runs/${real.run.ID}`);
  await page.getByRole('heading', { name: 'Dashboard Browser Copy job' }).waitFor();
  await page.getByRole('link', { name: 'Back to History' }).click();
  await page.waitForURL('**/history');

  await setTheme(page, 'dark');
  await page.reload();
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), true);
  await shot(page, 'dashboard-dark');
  await page.goto(`/job-runs/${real.run.ID}`);
  await shot(page, 'job-run-details-dark');
  assert.deepEqual(problems, []);
  await context.close();
});
