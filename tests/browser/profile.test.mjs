// In Chromium: the profile page and choosing a theme.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startFerrix } from '../lib/harness.mjs';
import { launchBrowser, newPage, signIn, screenshot } from '../lib/browser.mjs';


// The page fades in; a picture taken during the fade shows it washed out.
async function shot(page, name) {
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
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

const isDark = (page) => page.evaluate(() => document.documentElement.classList.contains('dark'));
const themeCookie = async (page) =>
  (await page.context().cookies()).find((c) => c.name === 'theme')?.value;

test('choosing a theme applies it, keeps it, and follows the system for "system"', async () => {
  const { context, page, problems } = await newPage(browser, { baseURL: server.url, colorScheme: 'dark' });
  try {
    await signIn(page);
    await page.goto('/profile');
    // The user menu leads here.
    await page.click('button[aria-haspopup="true"]');
    await Promise.all([page.waitForURL('**/profile'), page.click('a[href="/profile"]')]);
    assert.equal(await page.isChecked('#theme-light'), true);
    assert.equal(await isDark(page), false);
    await shot(page, 'profile-light');

    const saved = () => page.waitForResponse((r) => r.url().endsWith('/profile/theme') && r.status() === 200);
    await Promise.all([saved(), page.check('#theme-dark')]);
    await page.waitForFunction(() => document.documentElement.classList.contains('dark'));
    assert.equal(await themeCookie(page), 'dark');
    await page.reload();
    assert.equal(await isDark(page), true);
    assert.equal(await page.isChecked('#theme-dark'), true);
    await shot(page, 'profile-dark');

    await Promise.all([saved(), page.check('#theme-light')]);
    await page.waitForFunction(() => !document.documentElement.classList.contains('dark'));
    assert.equal(await themeCookie(page), 'light');

    // "system" follows the browser, dark here.
    await Promise.all([saved(), page.check('#theme-system')]);
    await page.waitForFunction(() => document.documentElement.classList.contains('dark'));
    assert.equal(await themeCookie(page), 'system');
    await page.emulateMedia({ colorScheme: 'light' });
    await page.waitForFunction(() => !document.documentElement.classList.contains('dark'));
    await page.reload();
    assert.equal(await page.isChecked('#theme-system'), true);
    assert.equal(await isDark(page), false);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});
