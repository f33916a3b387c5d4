// In Chromium: the forgotten-password walk through a real mail server, and
// the change-password form of the profile page with its alerts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startFerrix } from '../lib/harness.mjs';
import { launchBrowser, newPage, signIn, screenshot, setTheme } from '../lib/browser.mjs';
import { startSmtp, resetLink } from '../lib/smtp.mjs';


// Alpine applies bindings a moment after the input event: wait for them.
async function waitEnabled(locator) {
  const handle = await locator.elementHandle();
  await locator.page().waitForFunction((el) => !el.disabled, handle);
}


// The page fades in; a picture taken during the fade shows it washed out.
async function shot(page, name) {
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
  await screenshot(page, name);
}

let smtp;
let server;
let browser;

async function addUser(email, password) {
  const admin = await server.login();
  const res = await admin.post('/admin/users', { email, password });
  assert.equal(res.status, 303);
}

before(async () => {
  smtp = await startSmtp({ auth: 'mailer:s3cret-pass' });
  server = await startFerrix({ config: { email: smtp.emailConfig() }, env: smtp.env });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await smtp?.stop();
});

test('forgot password: request, mail, link, new password, sign in', async () => {
  await addUser('forgetful@ferrix.test', 'F0rget!Me');
  const { context, page, problems } = await newPage(browser, { baseURL: server.url });
  try {
    await page.goto('/login');
    await page.click('a[href="/forgot-password"]');
    await page.waitForURL('**/forgot-password');
    const send = page.locator('button[type=submit]');
    assert.equal(await send.isDisabled(), true);
    await page.fill('#email', 'forgetful');
    assert.equal(await send.isDisabled(), true);
    await page.fill('#email', 'forgetful@ferrix.test');
    await waitEnabled(send);
    await shot(page, 'forgot-password-light');
    await Promise.all([
      page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith('/forgot-password')),
      send.click(),
    ]);
    await page.getByText('If your email is registered, you will receive a password reset link.').waitFor();
    assert.equal(await page.locator('[role=alert]').count(), 1);
    await shot(page, 'forgot-password-sent-light');
    await setTheme(page, 'dark');
    await page.reload();
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), true);
    await shot(page, 'forgot-password-sent-dark');

    // The reload posted the form again: two mails, and only the newer link
    // works (a new link ends the older ones).
    const messages = await smtp.waitForMessages(2);
    assert.equal(messages.length, 2);
    const message = messages[1];
    await page.goto(resetLink(messages[0]));
    await page.waitForURL('**/forgot-password');
    assert.equal(message.headers.to, 'forgetful@ferrix.test');
    const link = resetLink(message);
    await setTheme(page, 'light');
    await page.goto(link);
    await page.locator('h1', { hasText: 'Reset Password' }).waitFor();
    const reset = page.locator('button[type=submit]');
    await page.fill('#password', 'N3w!Secret');
    await page.fill('#confirm-password', 'N3w!Secre');
    await page.getByText('Passwords do not match').waitFor();
    assert.equal(await reset.isDisabled(), true);
    await shot(page, 'reset-password-light');
    await setTheme(page, 'dark');
    await page.reload();
    await page.fill('#password', 'N3w!Secret');
    await page.fill('#confirm-password', 'N3w!Secre');
    await shot(page, 'reset-password-dark');
    await page.fill('#confirm-password', 'N3w!Secret');
    await page.getByText('Passwords do not match').waitFor({ state: 'hidden' });
    await waitEnabled(reset);
    await Promise.all([page.waitForURL('**/login?message=*'), reset.click()]);
    const banner = page.getByText('Password reset successful. Please log in with your new password.');
    await banner.waitFor();
    // The sign-in page shows it in green.
    assert.ok(await banner.evaluate((el) => !!el.closest('[class*="green"]')), 'message not in a green box');

    await signIn(page, 'forgetful@ferrix.test', 'N3w!Secret');
    // The link is spent.
    await page.goto(link);
    await page.waitForURL('**/forgot-password');
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test('change password on the profile page shows its alerts', async () => {
  await addUser('changer@ferrix.test', 'Chang3!Me');
  for (const scheme of ['light', 'dark']) {
    const { context, page, problems } = await newPage(browser, { baseURL: server.url });
    try {
      await signIn(page, 'changer@ferrix.test', scheme === 'light' ? 'Chang3!Me' : 'Chang3d!Now');
      if (scheme === 'dark') await setTheme(page, 'dark');
      await page.goto('/profile');
      const submit = page.locator('form[action="/change-password"] button[type=submit]');
      const result = page.locator('#password-result');
      const current = scheme === 'light' ? 'Chang3!Me' : 'Chang3d!Now';
      const next = scheme === 'light' ? 'Chang3d!Now' : 'Chang3d!Again';

      assert.equal(await submit.isDisabled(), true);
      await page.fill('#current-password', 'wrong-one');
      await page.fill('#new-password', next);
      await page.fill('#confirm-password', next + 'x');
      assert.equal(await submit.isDisabled(), true);
      await page.fill('#confirm-password', next);
      await submit.click();
      await result.locator('[role=alert]', { hasText: 'Current password is incorrect' }).waitFor();

      await page.fill('#current-password', current);
      await page.fill('#new-password', 'weakpassword');
      await page.fill('#confirm-password', 'weakpassword');
      await submit.click();
      await result.getByText('password must contain at least one uppercase letter').waitFor();
      await shot(page, `profile-password-error-${scheme}`);

      await page.fill('#new-password', next);
      await page.fill('#confirm-password', next);
      await submit.click();
      await result.getByText('Password updated successfully!').waitFor();
      assert.equal(await result.locator('[role=alert]').count(), 1);
      await waitEnabled(submit);
      await shot(page, `profile-password-updated-${scheme}`);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  }
});
