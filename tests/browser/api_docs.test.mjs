// The interface's documentation page in real Chromium: the vendored viewer
// renders the document from this server alone, under the strict content
// policy; and the profile page's API keys: made, shown once, revoked.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startFerrix } from '../lib/harness.mjs';
import { launchBrowser, newPage, signIn, screenshot } from '../lib/browser.mjs';

let server, browser;

before(async () => {
  server = await startFerrix();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

test('/api/docs renders every route offline with no policy violation', async () => {
  const { context, page, problems } = await newPage(browser, { baseURL: server.url });
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) =>
      window.__violations.push(`${e.violatedDirective}: ${e.blockedURI}`));
  });
  const res = await page.goto('/api/docs');
  const csp = res.headers()['content-security-policy'];
  assert.match(csp, /script-src 'self'/);
  assert.doesNotMatch(csp, /unsafe-inline/);
  await page.waitForSelector('.opblock-summary-path', { timeout: 20000 });
  const doc = await (await page.request.get('/api/openapi.json')).json();
  const shown = await page.$$eval('.opblock-summary-path', (els) => els.map((e) => e.getAttribute('data-path')));
  for (const path of Object.keys(doc.paths)) assert.ok(shown.includes(path), `${path} is shown`);
  assert.ok(await page.isVisible('text=Ferrix API'));
  await screenshot(page, 'api-docs');
  assert.deepEqual(await page.evaluate(() => window.__violations), []);
  assert.deepEqual(problems, []);
  await context.close();
});

test('the profile makes a key, shows it once, and revokes it', async () => {
  const { context, page, problems } = await newPage(browser, { baseURL: server.url });
  await signIn(page);
  await page.goto('/profile');
  await page.fill('#api-key-name', 'nightly <sync>');
  await Promise.all([page.waitForLoadState('load'), page.click('#api-keys button[type=submit]')]);
  const key = (await page.textContent('#new-api-key')).trim();
  assert.match(key, /^fxk_[A-Za-z0-9_-]{43}$/);
  // The key works as a bearer credential.
  const r = await fetch(server.url + '/api/keys', { headers: { Authorization: `Bearer ${key}` } });
  assert.equal(r.status, 200);
  assert.equal((await r.json()).api_keys[0].Name, 'nightly <sync>');
  // Shown once: a fresh load lists the key by its prefix only.
  await page.goto('/profile');
  assert.equal(await page.$('#new-api-key'), null);
  const listed = await page.textContent('#api-keys table');
  assert.ok(listed.includes('nightly <sync>') && listed.includes(key.slice(0, 12)) && !listed.includes(key));
  await screenshot(page, 'profile-api-keys');
  await Promise.all([page.waitForURL('**/profile'), page.click('#api-keys table button[type=submit]')]);
  assert.ok((await page.textContent('#api-keys')).includes('No API keys yet.'));
  const after = await fetch(server.url + '/api/keys', { headers: { Authorization: `Bearer ${key}` } });
  assert.equal(after.status, 401);
  assert.deepEqual(problems, []);
  await context.close();
});
