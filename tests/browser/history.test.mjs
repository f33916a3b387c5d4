// The run history and run details in Chromium: search, paging and the page
// size swap the list in place; light and dark screenshots.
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
let real;
let seeded;

before(async () => {
  server = await startFerrix();
  const admin = await server.login();
  real = await runRealJob(server, admin, { name: 'Browser Real Copy' });
  const adminId = Number(sql(server, "SELECT id FROM users WHERE email = 'admin@ferrix.test'"));
  const statuses = ['completed', 'failed', 'completed_with_errors', 'running'];
  const t0 = Date.now() - 5 * 24 * 3600 * 1000;
  seeded = seedJob(server, {
    owner: adminId, configName: 'Nightly <Reports>', jobName: 'Nightly',
    runs: Array.from({ length: 36 }, (_, i) => {
      const status = statuses[i % statuses.length];
      const start = new Date(t0 + i * 3600 * 1000);
      return {
        status, start, end: status === 'running' ? null : new Date(start.getTime() + (i + 1) * 7300),
        bytes: status === 'failed' ? 0 : (i + 1) * 1536 * 1024, files: i % 7,
        error: status === 'failed' ? `connection reset by peer (attempt ${i})` : status === 'completed_with_errors' ? '1 of 4 files failed' : '',
      };
    }),
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

const rows = (page) => page.locator('#history-content li').count();

test('search, page and change the page size without reloading', async () => {
  const { context, page, problems } = await newPage(browser, { baseURL: server.url });
  await signIn(page);
  await page.goto('/history');
  await page.evaluate(() => { window.__sameDocument = true; });
  assert.equal(await rows(page), 10);
  await shot(page, 'history-light');

  // Page 2, then 3, through the numbered buttons.
  await page.locator('nav[aria-label="Pagination"] button', { hasText: /^\s*2\s*$/ }).click();
  await page.getByText('Showing 11 to 20 of 37 results').waitFor();
  await page.locator('nav[aria-label="Pagination"] button', { hasText: 'Next' }).click();
  await page.getByText('Showing 21 to 30 of 37 results').waitFor();
  assert.equal(await page.locator('nav[aria-label="Pagination"] [aria-current="page"]').innerText(), '3');

  // Page size: back to page 1 with 25 rows.
  await page.selectOption('select[name="pageSize"]', '25');
  await page.getByText('Showing 1 to 25 of 37 results').waitFor();
  assert.equal(await rows(page), 25);

  // Search by status, then by configuration name.
  await page.fill('input[name="search"]', 'fail');
  await page.click('button[type="submit"]:has-text("Search")');
  await page.waitForFunction(() => document.querySelectorAll('#history-content li').length === 9);
  const badges = await page.locator('#history-content li [data-status="failed"]').count();
  assert.equal(badges, 9);
  await page.fill('input[name="search"]', 'browser real');
  await page.click('button[type="submit"]:has-text("Search")');
  await page.waitForFunction(() => document.querySelectorAll('#history-content li').length === 1);
  await page.fill('input[name="search"]', 'nothing like this');
  await page.click('button[type="submit"]:has-text("Search")');
  await page.getByText('No results found for "nothing like this".').waitFor();
  // The search is cleared; the page size chosen stays.
  await page.getByRole('button', { name: 'clear search' }).click();
  await page.waitForFunction(() => document.querySelectorAll('#history-content li').length === 25);

  assert.equal(await page.evaluate(() => window.__sameDocument), true, 'no reload');
  assert.match(page.url(), /\/history$/);
  assert.deepEqual(problems, []);
  await context.close();
});

test('run details and the dark look', async () => {
  const { context, page, problems } = await newPage(browser, { baseURL: server.url });
  await signIn(page);
  await page.goto('/history');
  await page.locator(`a[href="/job-runs/${real.run.ID}"]`).click();
  await page.waitForURL(`**/job-runs/${real.run.ID}`);
  await page.getByRole('heading', { name: 'Job Run Details' }).waitFor();
  await shot(page, 'job-run-details-light');
  // A failed run with its error.
  const failed = seeded.runIds[33];
  await page.goto(`/job-runs/${failed}`);
  await page.getByText('Error Details').waitFor();
  await shot(page, 'job-run-details-failed-light');

  await setTheme(page, 'dark');
  await page.goto(`/job-runs/${failed}`);
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), true);
  await shot(page, 'job-run-details-failed-dark');
  await page.goto('/history?page=2');
  await shot(page, 'history-dark');
  await page.goto('/history?search=zzz');
  await shot(page, 'history-empty-search-dark');
  assert.deepEqual(problems, []);
  await context.close();
});
