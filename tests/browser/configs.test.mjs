// The configuration pages in real Chromium: the form's own checks, create,
// edit, list and delete, hostile names, and screenshots in both themes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startFerrix } from '../lib/harness.mjs';
import { launchBrowser, newPage, signIn, screenshot as saveScreenshot, setTheme } from '../lib/browser.mjs';

const NASTY = `O'Brien \\ "quoted" </script><script>alert('x')</script> & \\'`;
// Tool flags the allow-list accepts that still carry markup and quotes.
const FLAGS = `--exclude=</script><script>alert('x')</script>&\\'"`;

// After the main area's fade-in, so the picture shows the page as people see it.
async function screenshot(page, name) {
  await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished)));
  await page.evaluate(() => window.scrollTo(0, 0));
  await saveScreenshot(page, name);
}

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
let srv;
before(async () => {
  browser = await launchBrowser();
  srv = await startFerrix();
});
after(async () => {
  await browser?.close();
  await srv?.stop();
});

async function session() {
  const s = await newPage(browser, { baseURL: srv.url });
  s.dashboard = watchDashboard(s.page);
  await signIn(s.page);
  return s;
}

// Alpine updates the page a moment after an input: wait for the state, then check it.
async function submitDisabled(page, disabled, why) {
  await page.waitForFunction((d) => document.querySelector('#config-submit')?.disabled === d,
    disabled, { timeout: 3000 }).catch(() => {});
  assert.equal(await page.locator('#config-submit').isDisabled(), disabled, why);
}
async function shown(page, selector, visible = true) {
  await page.locator(selector).waitFor({ state: visible ? 'visible' : 'hidden', timeout: 3000 }).catch(() => {});
  return page.isVisible(selector);
}

// Submits the configuration form and waits for the list that htmx swaps in.
async function submitForm(page) {
  await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'POST' && /\/configs(\/\d+)?$/.test(r.url())),
    page.click('#config-submit'),
  ]);
  await page.waitForSelector('h1:text("Transfer Configurations")');
}

test('create a local-to-local configuration through the form, edit it, see it listed', async () => {
  const { context, page, problems, dashboard } = await session();
  try {
    await page.goto('/configs');
    await page.click('a:text("New Configuration")');
    await page.waitForURL('**/configs/new');
    assert.equal(await page.title(), 'New Configuration - Ferrix');

    // The defaults of a new configuration.
    assert.equal(await page.inputValue('#source_type'), 'local');
    assert.equal(await page.inputValue('#destination_type'), 'local');
    assert.equal(await page.inputValue('#file_pattern'), '*');
    assert.equal(await page.isChecked('#archive_enabled_box'), false);
    assert.equal(await page.isVisible('#archive_path'), false);

        await submitDisabled(page, true, 'empty form');
    await page.fill('#name', 'Local copy');
    await submitDisabled(page, true, 'name only');
    await page.fill('#source_path', '/tmp/ferrix-in');
    await submitDisabled(page, true, 'no destination path');
    await page.fill('#destination_path', '/tmp/ferrix-out');
    await submitDisabled(page, false, 'the required fields are filled');
    await page.fill('#file_pattern', '');
    await submitDisabled(page, true, 'file pattern emptied');
    await page.fill('#file_pattern', '*.txt');

    // Archiving asks for its path.
    await page.check('#archive_enabled_box');
    assert.ok(await shown(page, '#archive_path'));
    await submitDisabled(page, true, 'archiving without a path');
    await page.fill('#archive_path', '/tmp/ferrix-archive');
    await submitDisabled(page, false);
    await page.uncheck('#archive_enabled_box');
    assert.equal(await shown(page, '#archive_path', false), false);

    // A remote kind brings its own fields and requirements; endpoint is optional for s3 only.
    await page.selectOption('#source_type', 's3');
    for (const id of ['#source_bucket', '#source_region', '#source_access_key', '#source_secret_key', '#source_endpoint']) {
      assert.ok(await shown(page, id), id);
    }
    assert.equal(await page.getAttribute('#source_secret_key', 'type'), 'password');
    await submitDisabled(page, true);
    await page.fill('#source_bucket', 'b');
    await page.fill('#source_region', 'r');
    await page.fill('#source_access_key', 'a');
    await page.fill('#source_secret_key', 's');
    await submitDisabled(page, false, 's3 without endpoint');
    await page.selectOption('#source_type', 'minio');
    await submitDisabled(page, true, 'minio needs its endpoint');
    await page.fill('#source_endpoint', 'http://127.0.0.1:9000');
    await submitDisabled(page, false);
    await page.selectOption('#source_type', 'sftp');
    assert.equal(await page.getAttribute('#source_path', 'placeholder'), '/remote/path');
    assert.equal(await page.inputValue('#source_port'), '22');
    await submitDisabled(page, true);
    await page.selectOption('#source_type', 'local');
    assert.equal(await shown(page, '#source_bucket', false), false);
    assert.equal(await page.getAttribute('#source_path', 'placeholder'), '/local/path');
    await submitDisabled(page, false);
    await screenshot(page, 'config-form-new-light');

    await submitForm(page);
    assert.equal(await page.title(), 'Transfer Configurations - Ferrix');
    const row = page.locator('#config-list li', { hasText: 'Local copy' });
    assert.equal(await row.count(), 1);
    assert.match(await row.textContent(), /Source: local: \/tmp\/ferrix-in/);
    assert.match(await row.textContent(), /Destination: local: \/tmp\/ferrix-out/);
    const href = await row.locator('a:text("Edit")').getAttribute('href');
    const id = Number(href.split('/').pop());
    assert.equal(
      readFileSync(join(srv.dir, 'configs', `config_${id}.conf`), 'utf8'),
      `[source_${id}]\ntype = local\n\n[dest_${id}]\ntype = local\n`);

    // Edit it: the form comes back filled, the change is listed.
    await row.locator('a:text("Edit")').click();
    await page.waitForURL(`**/configs/${id}`);
    assert.equal(await page.title(), 'Edit Configuration - Ferrix');
    assert.equal(await page.inputValue('#name'), 'Local copy');
    assert.equal(await page.inputValue('#file_pattern'), '*.txt');
    assert.equal(await page.inputValue('#destination_path'), '/tmp/ferrix-out');
    assert.match(await page.textContent('#config-submit'), /Save Changes/);
    await page.fill('#destination_path', '/tmp/ferrix-elsewhere');
    await submitForm(page);
    const edited = page.locator('#config-list li', { hasText: 'Local copy' });
    assert.match(await edited.textContent(), /Destination: local: \/tmp\/ferrix-elsewhere/);
    assert.deepEqual(realProblems(problems, dashboard), []);
  } finally {
    await context.close();
  }
});

test('a hostile name comes back exactly in the edit form and runs no script anywhere', async () => {
  const { context, page, problems, dashboard, dialogs } = await session();
  try {
    await page.goto('/configs/new');
    await page.fill('#name', NASTY);
    await page.fill('#source_path', '/in');
    await page.fill('#destination_path', '/out');
    await page.fill('#rclone_flags', FLAGS);
    await submitForm(page);

    const row = page.locator('#config-list li', { hasText: 'O\'Brien' });
    assert.equal((await row.locator('p.truncate').textContent()), NASTY);
    await page.goto('/configs');
    await row.locator('a:text("Edit")').click();
    await page.waitForSelector('#name');
    assert.equal(await page.inputValue('#name'), NASTY);
    assert.equal(await page.inputValue('#rclone_flags'), FLAGS);
    assert.equal(await page.locator('h1').first().textContent(), `Edit Configuration: ${NASTY}`);
    assert.equal(await page.evaluate(() => document.querySelectorAll('main script').length), 0);

    // Saving again keeps it byte for byte.
    await submitForm(page);
    await page.goto(`/configs/${(await row.locator('a:text("Edit")').getAttribute('href')).split('/').pop()}`);
    assert.equal(await page.inputValue('#name'), NASTY);
    assert.deepEqual(dialogs.seen.filter((d) => d.type !== 'confirm'), []);
    assert.deepEqual(realProblems(problems, dashboard), []);
  } finally {
    await context.close();
  }
});

test('a refused save says why in a toast and stores nothing', async () => {
  const { context, page, problems, dashboard } = await session();
  try {
    await page.goto('/configs/new');
    await page.fill('#name', 'Loot');
    await page.fill('#source_path', 'data/ferrix');
    await page.fill('#destination_path', 'static/loot');
    await page.fill('#file_pattern', 'config.json');
    const [answer] = await Promise.all([
      page.waitForResponse((r) => r.request().method() === 'POST' && /\/configs$/.test(r.url())),
      page.click('#config-submit'),
    ]);
    assert.equal(answer.status(), 400);
    const toast = page.locator('.ferrix-toast-error');
    await toast.waitFor({ timeout: 5000 });
    assert.match(await toast.textContent(),
      /Invalid configuration: source path "data\/ferrix" is not allowed: it lies in the server's data directory/);
    assert.equal(await page.inputValue('#name'), 'Loot', 'the form keeps what was typed');
    await page.goto('/configs');
    assert.equal(await page.locator('#config-list li', { hasText: 'Loot' }).count(), 0);
    // The browser and htmx log the refused request itself; nothing else may appear.
    assert.deepEqual(realProblems(problems, dashboard).filter((p) => !/status of 400|Error Code 400/.test(p)), []);
  } finally {
    await context.close();
  }
});

test('an SFTP private key uploaded through the form is kept by the server and never shown', async () => {
  const { context, page, problems, dashboard } = await session();
  const key = '-----BEGIN OPENSSH PRIVATE KEY-----\nbrowser-key-marker-42\n-----END OPENSSH PRIVATE KEY-----\n';
  try {
    await page.goto('/configs/new');
    await page.fill('#name', 'Keyed upload');
    await page.selectOption('#source_type', 'sftp');
    await page.fill('#source_host', '127.0.0.1');
    await page.fill('#source_user', 'u');
    await page.fill('#source_path', '/in');
    await page.setInputFiles('#source_key_upload', { name: 'id_ed25519', mimeType: 'application/octet-stream', buffer: Buffer.from(key) });
    await page.fill('#destination_path', '/tmp/ferrix-keyed-out');
    await submitDisabled(page, false, 'an uploaded key stands in for password and key path');
    await submitForm(page);
    const row = page.locator('#config-list li', { hasText: 'Keyed upload' });
    const id = Number((await row.locator('a:text("Edit")').getAttribute('href')).split('/').pop());
    const stored = join(srv.dir, 'data', 'ferrix', 'keys', `config_${id}_source.key`);
    assert.equal(readFileSync(stored, 'utf8'), key);
    await row.locator('a:text("Edit")').click();
    await page.waitForSelector('#source_key_file');
    assert.equal(await page.inputValue('#source_key_file'), `data/ferrix/keys/config_${id}_source.key`);
    assert.equal((await page.content()).includes('browser-key-marker-42'), false);
    assert.deepEqual(realProblems(problems, dashboard), []);
  } finally {
    await context.close();
  }
});

test('delete asks first and keeps the row when the answer is no', async () => {
  const { context, page, problems, dashboard, dialogs } = await session();
  try {
    await page.goto('/configs/new');
    await page.fill('#name', 'To be deleted');
    await page.fill('#source_path', '/in');
    await page.fill('#destination_path', '/out');
    await submitForm(page);
    const row = () => page.locator('#config-list li', { hasText: 'To be deleted' });

    dialogs.confirm = 'dismiss';
    await row().locator('button:text("Delete")').click();
    assert.equal(await row().count(), 1);
    dialogs.confirm = 'accept';
    await Promise.all([
      page.waitForResponse((r) => r.request().method() === 'DELETE'),
      row().locator('button:text("Delete")').click(),
    ]);
    assert.deepEqual(dialogs.seen.map((d) => d.message), [
      'Are you sure you want to delete this configuration?',
      'Are you sure you want to delete this configuration?',
    ]);
    // The row goes away; the JSON answer is not shown as text.
    await page.locator('#config-list li', { hasText: 'To be deleted' }).waitFor({ state: 'detached', timeout: 3000 });
    assert.ok(!(await page.textContent('main')).includes('Config deleted successfully'));
    await screenshot(page, 'configs-after-delete-light');
    await page.goto('/configs');
    assert.equal(await row().count(), 0);
    assert.deepEqual(realProblems(problems, dashboard), []);
  } finally {
    await context.close();
  }
});

test('screenshots: list, new and edit forms, empty list, in light and dark', async () => {
  const fresh = await startFerrix();
  const { context, page, problems } = await newPage(browser, { baseURL: fresh.url });
  const dashboard = watchDashboard(page);
  try {
    await signIn(page);
    for (const theme of ['light', 'dark']) {
      await setTheme(page, theme);
      await page.goto('/configs');
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), theme === 'dark');
      await screenshot(page, `configs-empty-${theme}`);
    }
    const c = await fresh.login();
    const base = { source_type: 'local', source_path: '/srv/exports/daily', file_pattern: '*.csv',
      destination_type: 'local', destination_path: '/srv/archive/incoming', archive_enabled: 'false' };
    await c.post('/configs', { ...base, name: 'Nightly finance exports' });
    // Each with the fields its kinds need, so that the server saves it.
    await c.post('/configs', { ...base, name: 'Partner drop box (SFTP)', source_type: 'sftp', source_host: 'sftp.partner.example', source_user: 'ferrix', source_port: '22', source_password: 'Partner-Pa55', source_path: '/outgoing' });
    await c.post('/configs', { ...base, name: 'A configuration with a very long name that has to be cut short in the list rather than push the buttons away', destination_type: 's3', dest_bucket: 'backups', dest_region: 'eu-west-1', dest_access_key: 'AKID', dest_secret_key: 'S3-Secret-Key', destination_path: 'backups/ferrix' });
    for (const theme of ['light', 'dark']) {
      await setTheme(page, theme);
      await page.goto('/configs');
      await screenshot(page, `configs-list-${theme}`);
      await page.goto('/configs/new');
      await screenshot(page, `config-form-new-${theme}`);
      const href = await page.evaluate(async () => {
        const html = await (await fetch('/configs')).text();
        return html.match(/href="(\/configs\/\d+)"[^>]*>[^<]*<i class="fas fa-edit/g)[1].match(/\/configs\/\d+/)[0];
      });
      await page.goto(href);
      await screenshot(page, `config-form-sftp-${theme}`);
      await page.check('#archive_enabled_box');
      await page.selectOption('#destination_type', 's3');
      await screenshot(page, `config-form-s3-archive-${theme}`);
    }
    assert.deepEqual(realProblems(problems, dashboard), []);
  } finally {
    await context.close();
    await fresh.stop();
  }
});
