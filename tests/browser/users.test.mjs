// In Chromium: the administrators add and delete accounts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startFerrix } from '../lib/harness.mjs';
import { launchBrowser, newPage, signIn, screenshot, setTheme } from '../lib/browser.mjs';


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

test('add a user, refuse a duplicate and one\'s own deletion, delete a user', async () => {
  const { context, page, problems, dialogs } = await newPage(browser, { baseURL: server.url });
  try {
    await signIn(page);
    await page.goto('/admin/users');
    await page.locator('h1', { hasText: 'User Management' }).waitFor();
    await page.click('a[href="/admin/users/new"] >> nth=0');
    await page.waitForURL('**/admin/users/new');

    const create = page.locator('button[type=submit]', { hasText: 'Create User' });
    assert.equal(await create.isDisabled(), true);
    await page.fill('#email', 'hank@ferrix.test');
    await page.fill('#password', 'Hank!Pass1');
    await page.fill('#confirm_password', 'Hank!Pass2');
    await page.getByText('Passwords do not match').waitFor();
    assert.equal(await create.isDisabled(), true);
    await page.fill('#confirm_password', 'Hank!Pass1');
    await page.check('#is_admin');
    await waitEnabled(create);
    await shot(page, 'user-form-light');
    await create.click();
    // The list comes back in place of the body.
    const row = page.locator('tr', { hasText: 'hank@ferrix.test' });
    await row.waitFor();
    assert.ok((await row.innerText()).includes('Admin'));
    await page.waitForFunction(() => document.title === 'User Management - Ferrix');

    // A duplicate: the form stays and says why.
    await page.goto('/admin/users/new');
    await page.fill('#email', 'hank@ferrix.test');
    await page.fill('#password', 'Hank!Pass1');
    await page.fill('#confirm_password', 'Hank!Pass1');
    await create.click();
    await page.getByText('Email already exists').waitFor();
    assert.equal(new URL(page.url()).pathname, '/admin/users/new');

    // A regular account too, for the other badge.
    const api = await server.login();
    assert.equal((await api.post('/admin/users', { email: 'ivy@ferrix.test', password: 'Ivy!Pass123' })).status, 303);
    await page.goto('/admin/users');
    assert.ok((await page.locator('tr', { hasText: 'ivy@ferrix.test' }).innerText()).includes('User'));
    await shot(page, 'users-light');
    // Delete opens the row's dialog, which asks what becomes of the account's
    // jobs (stopping them is preselected) before anything is sent.
    const ownRow = page.locator('tr', { hasText: 'admin@ferrix.test' });
    await ownRow.getByRole('button', { name: 'Delete', exact: true }).click();
    const ownDialog = ownRow.getByRole('dialog', { name: 'Delete user' });
    await ownDialog.waitFor();
    assert.equal(await ownDialog.locator('input[value="disable"]').isChecked(), true);
    await ownDialog.getByRole('button', { name: 'Delete user' }).click();
    await page.getByText('Cannot delete your own account').waitFor();
    assert.equal(await page.locator('tr', { hasText: 'admin@ferrix.test' }).count(), 1);

    await row.getByRole('button', { name: 'Delete', exact: true }).click();
    const dialog = row.getByRole('dialog', { name: 'Delete user' });
    await dialog.locator('input[value="reassign"]').check();
    await dialog.getByRole('button', { name: 'Delete user' }).click();
    await page.locator('tr', { hasText: 'hank@ferrix.test' }).waitFor({ state: 'detached' });
    assert.equal(await page.locator('tr', { hasText: 'admin@ferrix.test' }).count(), 1);
    assert.deepEqual(dialogs.seen.map((d) => d.message), [], 'no browser confirm any more');

    await setTheme(page, 'dark');
    await page.reload();
    await shot(page, 'users-dark');
    await page.goto('/admin/users/new');
    await page.fill('#email', 'june@ferrix.test');
    await page.fill('#password', 'a');
    await page.fill('#confirm_password', 'b');
    await shot(page, 'user-form-dark');
    // The two refusals above are answered 400, which the browser and htmx report.
    const refused = /status of 400 \(Bad Request\)|Response Status Error Code 400 from \/admin\/users(\/\d+)?$/;
    assert.equal(problems.filter((p) => refused.test(p)).length, 4, problems.join('\n'));
    assert.deepEqual(problems.filter((p) => !refused.test(p)), []);
  } finally {
    await context.close();
  }
});
