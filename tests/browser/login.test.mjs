// Sign-in, sign-out, lock-out and the theme button in real Chromium, with
// screenshots of the login and home pages in both themes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startFerrix, ADMIN_EMAIL, ADMIN_PASSWORD } from '../lib/harness.mjs';
import { launchBrowser, newPage, signIn, screenshot as saveScreenshot, setTheme } from '../lib/browser.mjs';

// After the main area's fade-in, so the picture shows the page as people see it.
async function screenshot(page, name) {
  await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished)));
  await saveScreenshot(page, name);
}

const LOCKED = 'Account is locked due to too many failed login attempts. Please try again later.';

// The dashboard is another page's work; until it exists, the 404 of the
// redirect after sign-in (and the browser's icon request on that bare 404
// page) is expected. Every other problem fails the test.
function watchDashboard(page) {
  const seen = { missing: 0 };
  page.on('console', (m) => {
    const path = new URL(m.location().url || 'about:blank', 'http://x').pathname;
    if (m.type() === 'error' && m.text().includes('status of 404') &&
        (path === '/dashboard' || path === '/favicon.ico')) seen.missing++;
  });
  return seen;
}
function realProblems(problems, seen) {
  let left = seen.missing;
  return problems.filter((p) => !(left > 0 && p.includes('status of 404') && left--));
}

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

test('sign in through the form, then sign out through the user menu', async () => {
  const srv = await startFerrix();
  const { context, page, problems } = await newPage(browser, { baseURL: srv.url });
  const dashboard = watchDashboard(page);
  try {
    await page.goto('/');
    assert.equal(await page.title(), 'Home - Ferrix');
    await Promise.all([page.waitForURL('**/login'), page.click('a.btn-primary[href="/login"]')]);

    // The button waits for both fields.
    const button = page.locator('form[action="/login"] button[type=submit]');
    assert.ok(await button.isDisabled());
    await page.fill('#email', ADMIN_EMAIL);
    assert.ok(await button.isDisabled());
    await page.fill('#password', ADMIN_PASSWORD);
    assert.ok(await button.isEnabled());
    await Promise.all([page.waitForURL('**/dashboard'), button.click()]);
    const cookies = await context.cookies();
    assert.ok(cookies.some((c) => c.name === 'jwt_token' && c.httpOnly));

    await page.goto('/');
    assert.match(page.url(), /\/dashboard$/);

    await page.goto('/configs');
    await page.click('button:has(.sr-only:text("Open user menu"))');
    await Promise.all([page.waitForURL('**/login'), page.click('button:text("Sign out")')]);
    assert.ok(!(await context.cookies()).some((c) => c.name === 'jwt_token'));
    await page.goto('/configs');
    assert.match(page.url(), /\/login$/);
    assert.deepEqual(realProblems(problems, dashboard), []);
  } finally {
    await context.close();
    await srv.stop();
  }
});

test('five wrong passwords close the account to this browser, and the right one is refused then', async () => {
  // A first wait longer than the test, so that the refusal is not a race.
  const srv = await startFerrix({ env: { FERRIX_SIGNIN_BACKOFF_MS: '60000' } });
  const { context, page, problems } = await newPage(browser, { baseURL: srv.url });
  try {
    const attempt = async (password) => {
      await page.goto('/login');
      await page.fill('#email', ADMIN_EMAIL);
      await page.fill('#password', password);
      await Promise.all([page.waitForLoadState('load'), page.waitForURL('**/login'), page.click('button[type=submit]')]);
      return (await page.locator('#login-message').textContent())?.trim();
    };
    for (let i = 1; i <= 4; i++) assert.equal(await attempt(`wrong-${i}`), 'Invalid credentials');
    assert.equal(await attempt('wrong-5'), LOCKED);
    assert.equal(await page.getAttribute('#login-message', 'role'), 'alert');
    await screenshot(page, 'login-locked-light');
    assert.equal(await attempt(ADMIN_PASSWORD), LOCKED);
    assert.ok(!(await context.cookies()).some((c) => c.name === 'jwt_token'));
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    await srv.stop();
  }
});

test('the theme button switches to dark and back, and the choice is kept', async () => {
  const srv = await startFerrix();
  const { context, page, problems } = await newPage(browser, { baseURL: srv.url });
  try {
    const dashboard = watchDashboard(page);
    await signIn(page);
    await page.goto('/configs');
    const isDark = () => page.evaluate(() => document.documentElement.classList.contains('dark'));
    const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(await isDark(), false);
    const light = await background();
    await page.click('#theme-toggle');
    assert.equal(await isDark(), true);
    assert.notEqual(await background(), light);
    await page.reload();
    assert.equal(await isDark(), true, 'the choice survives a reload');
    await page.click('#theme-toggle');
    assert.equal(await isDark(), false);
    assert.equal(await background(), light);
    assert.deepEqual(realProblems(problems, dashboard), []);
  } finally {
    await context.close();
    await srv.stop();
  }
});

test('screenshots: login and home in light and dark', async () => {
  const srv = await startFerrix();
  const { context, page, problems } = await newPage(browser, { baseURL: srv.url });
  try {
    for (const theme of ['light', 'dark']) {
      await page.goto('/');
      await setTheme(page, theme);
      await page.goto('/');
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), theme === 'dark');
      await screenshot(page, `home-${theme}`);
      await page.goto('/login');
      await screenshot(page, `login-${theme}`);
      await page.goto('/login?message=Password+reset+successful.+Please+log+in.');
      await screenshot(page, `login-success-${theme}`);
      await page.goto('/login?message=Invalid+credentials');
      await screenshot(page, `login-error-${theme}`);
    }
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    await srv.stop();
  }
});
