// The Workers page in real Chromium: reached from the navigation, a worker
// added through the form and shown up, a refused URL shown as a notice with
// what was typed kept, the worker shown down once its daemon is gone, and
// deleted after the confirmation.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startFerrix, waitFor } from '../lib/harness.mjs';
import { launchBrowser, newPage, signIn, screenshot, seriousAxeViolations } from '../lib/browser.mjs';
import { startRcd, stopAllRcd } from '../lib/rcd.mjs';

let server, browser;
// Checks and pictures wait for the page's entry animations to end.
const settled = (page) => page.waitForFunction(() => document.getAnimations()
  .every((a) => a.playState !== 'running' || a.effect?.getTiming().iterations === Infinity));
const SUBMIT = 'form[hx-post^="/admin/workers"] button[type=submit]';

before(async () => {
  server = await startFerrix({ config: { workers_poll_seconds: 1 } });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  stopAllRcd();
  await server?.stop();
});

test('an administrator adds a worker, sees it up, then down, and deletes it', async () => {
  const rcd = await startRcd({ user: 'ferrix', pass: 'Rcd-pass-42!' });
  const { context, page, problems, dialogs } = await newPage(browser, { baseURL: server.url });
  await signIn(page);
  await Promise.all([page.waitForURL('**/admin/workers'), page.click('nav >> text=Workers')]);
  assert.ok(await page.isVisible('text=No workers yet'));
  await Promise.all([page.waitForURL('**/admin/workers/new'), page.click('text=Add Worker')]);

  await page.fill('#name', 'lan <1>');
  await page.fill('#url', `http://example.test:${rcd.port}`);
  await page.fill('#user', 'ferrix');
  await page.fill('#password', 'Rcd-pass-42!');
  await page.fill('#tags', 'lan, backup');
  await page.fill('#local_roots', '/data/in\n/data/out');
  await page.click(SUBMIT);
  // Refused: the reason shows, the form keeps what was typed.
  await page.waitForSelector('text=URL must use https (plain http only to a loopback address)');
  assert.equal(await page.inputValue('#name'), 'lan <1>');
  await screenshot(page, 'worker-form');
  await page.fill('#url', rcd.url);
  await Promise.all([page.waitForURL('**/admin/workers'), page.click(SUBMIT)]);

  const row = page.locator('tr[data-worker="lan <1>"]');
  assert.equal(await row.locator('td[data-state]').getAttribute('data-state'), 'up');
  assert.match(await row.textContent(), /lan <1>[^]*Up[^]*v1\.\d+[^]*lan[^]*backup/);
  await settled(page);
  assert.deepEqual(await seriousAxeViolations(page), []);
  await screenshot(page, 'workers-up');

  // The edit form shows no password; saving it empty keeps the saved one.
  await Promise.all([page.waitForURL(/\/admin\/workers\/\d+$/), row.locator('text=Edit').click()]);
  assert.equal(await page.inputValue('#password'), '');
  assert.equal(await page.getAttribute('#password', 'placeholder'), 'Leave empty to keep the saved password');
  assert.equal(await page.inputValue('#local_roots'), '/data/in\n/data/out');
  await page.fill('#max_runs', '5');
  await Promise.all([page.waitForURL('**/admin/workers'), page.click(SUBMIT)]);
  assert.equal(await row.locator('td[data-state]').getAttribute('data-state'), 'up');
  assert.match(await row.textContent(), /of 5 slots held/);

  rcd.kill();
  await waitFor(async () => {
    await page.reload();
    return (await row.locator('td[data-state]').getAttribute('data-state')) === 'down';
  }, { what: 'the page showing the worker down' });
  assert.match(await row.textContent(), /Down since [A-Z][a-z]{2} \d\d, \d{4} \d\d:\d\d:\d\d/);
  assert.match(await row.textContent(), /calling core\/version/);
  await settled(page);
  await screenshot(page, 'workers-down');

  await Promise.all([page.waitForSelector('text=No workers yet'), row.locator('button:has-text("Delete")').click()]);
  assert.deepEqual(dialogs.seen.map((d) => d.type), ['confirm']);
  assert.match(dialogs.seen[0].message, /^Delete worker lan <1>\?/);
  // The refused URL was the only failed request.
  assert.deepEqual(problems, [
    'console error: Failed to load resource: the server responded with a status of 400 (Bad Request)',
    'console error: Response Status Error Code 400 from /admin/workers',
  ]);
  await context.close();
});
