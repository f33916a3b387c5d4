// The checks before the first run in real Chromium: the connection test
// buttons of both sides, the folder browser dialog, the preview with its
// collision marks, the server's messages beside the fields, kept secrets on
// edit, and the job form's schedule read back as it is typed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { startFerrix, tempDir } from '../lib/harness.mjs';
import { startPeers } from '../lib/peers.mjs';
import { launchBrowser, newPage, signIn } from '../lib/browser.mjs';

// Pictures for people to look at, outside the repository.
const SHOTS = process.env.FERRIX_SHOTS || join(tempDir('ferrix-shots-'), 'shots');

let browser, srv, peers, work;
before(async () => {
  peers = await startPeers(['sftp']);
  browser = await launchBrowser();
  srv = await startFerrix();
  work = tempDir('ferrix-precheck-ui-');
  mkdirSync(join(work, 'in/sub'), { recursive: true });
  for (const [n, body] of [['report.csv', '12345'], ['report.txt', '1'], ['other.csv', '22'], ['skip.log', 'x']]) {
    writeFileSync(join(work, 'in', n), body);
  }
  mkdirSync(join(peers.sftp.SFTP_ROOT, 'drop/inner'), { recursive: true });
  writeFileSync(join(peers.sftp.SFTP_ROOT, 'drop/other.out'), 'old');
  mkdirSync(SHOTS, { recursive: true });
});
after(async () => {
  await browser?.close();
  await srv?.stop();
  await peers?.stop();
});

async function shot(page, name) {
  await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished)));
  await page.screenshot({ path: join(SHOTS, `${name}.png`), fullPage: true });
}

async function fillSftpDestination(page, password) {
  await page.selectOption('#destination_type', 'sftp');
  await page.fill('#dest_host', peers.sftp.SFTP_HOST);
  await page.fill('#dest_port', peers.sftp.SFTP_PORT);
  await page.fill('#dest_user', peers.sftp.SFTP_USER);
  await page.fill('#dest_password', password);
  await page.fill('#destination_path', 'drop');
}

// Submits the form and waits for the list that htmx swaps in.
async function submitForm(page) {
  await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'POST' && /\/configs(\/\d+)?$/.test(r.url())),
    page.click('#config-submit'),
  ]);
  await page.waitForSelector('h1:text("Transfer Configurations")');
}

const result = (page, side) => page.locator(`.side-checks[data-side="${side}"] .test-result`);

test('configuration form: tests, folder browser, preview, field messages and kept secrets', async () => {
  const { page, problems } = await newPage(browser, { baseURL: srv.url });
  await signIn(page);
  await page.goto('/configs/new');
  await page.fill('#name', 'Checked before the first run');
  await page.fill('#source_path', join(work, 'in'));
  await fillSftpDestination(page, 'not-the-password');

  // Each side's button answers under it; a wrong password gets the tool's reason.
  await page.click('.side-checks[data-side="source"] .test-connection');
  await assert.doesNotReject(result(page, 'source').getByText('Connected (local): 5 entries').waitFor());
  await page.click('.side-checks[data-side="destination"] .test-connection');
  await result(page, 'destination').getByText('Connection failed').waitFor();
  assert.doesNotMatch(await result(page, 'destination').textContent(), /not-the-password/);
  await page.fill('#dest_password', peers.sftp.SFTP_PASS);
  await page.click('.side-checks[data-side="destination"] .test-connection');
  await result(page, 'destination').getByText('Connected (SFTP): 2 entries in "drop"').waitFor();
  await shot(page, 'config-form-test-results');

  // The folder browser: into a folder, back by the breadcrumbs, pick.
  await page.fill('#destination_path', '');
  await page.click('.side-checks[data-side="destination"] .browse-folders');
  const dialog = page.locator('#folder-browser');
  await dialog.locator('.folder', { hasText: 'drop' }).waitFor();
  await dialog.locator('.folder', { hasText: 'drop' }).click();
  await dialog.locator('.folder', { hasText: 'inner' }).waitFor();
  assert.deepEqual(await dialog.locator('.crumb').allTextContents(), ['top', 'drop']);
  await dialog.locator('.folder', { hasText: 'inner' }).click();
  await dialog.locator('.crumb', { hasText: 'inner' }).waitFor();
  await dialog.getByText('No folders here').waitFor();
  await shot(page, 'folder-browser');
  await dialog.locator('.crumb', { hasText: 'drop' }).click();
  await dialog.locator('.folder', { hasText: 'inner' }).waitFor();
  await dialog.locator('.pick-folder').click();
  await dialog.waitFor({ state: 'hidden' });
  assert.equal(await page.inputValue('#destination_path'), 'drop');

  // The preview marks the collision and the file already at the destination.
  await page.fill('#file_pattern', '*.{csv,txt}');
  await page.fill('#output_pattern', '${filename}.out');
  await page.locator('#pattern-example', { hasText: 'report.csv becomes report.out' }).waitFor();
  await page.click('#config-preview .preview-button');
  await page.locator('.preview-row').first().waitFor();
  assert.equal(await page.locator('.preview-row').count(), 3);
  const rowOf = (name) => page.locator('.preview-row', { hasText: name });
  assert.ok(await rowOf('report.csv').locator('.collision').isVisible());
  assert.ok(await rowOf('report.txt').locator('.collision').isVisible());
  assert.ok(await rowOf('other.csv').locator('.exists').isVisible());
  assert.ok(!(await rowOf('other.csv').locator('.collision').isVisible()));
  assert.match(await page.textContent('#config-preview'), /3 matching file\(s\)/);
  // The example follows the preview's first file.
  const first = await page.locator('.preview-row td').first().textContent();
  await page.locator('#pattern-example', { hasText: `${first} becomes` }).waitFor();
  await shot(page, 'config-preview');
  assert.deepEqual(readdirSync(join(work, 'in')).sort(), ['other.csv', 'report.csv', 'report.txt', 'skip.log', 'sub']);

  // The output pattern's example says what is wrong with it as it is typed.
  await page.fill('#output_pattern', '${date:2006/01}');
  await page.locator('#pattern-example .pattern-error', { hasText: 'a name may not hold "/"' }).waitFor();
  await page.fill('#output_pattern', '${filename}.out');

  // A problem only the server finds is shown beside its field; nothing is saved.
  await page.fill('#source_path', join(srv.dir, 'data', 'ferrix'));
  await page.click('#config-submit');
  const message = page.locator('#source_path ~ .field-error');
  await message.waitFor({ state: 'visible' });
  assert.match(await message.textContent(), /source path ".*" is not allowed: it lies in the server's data directory/);
  assert.equal(new URL(page.url()).pathname, '/configs/new');
  await shot(page, 'config-field-message');

  await page.fill('#source_path', join(work, 'in'));
  await submitForm(page);

  // Editing keeps the password: its field stays empty, saving is allowed.
  const href = await page.getAttribute('a[href^="/configs/"]:not([href="/configs/new"])', 'href');
  await page.goto(href);
  assert.equal(await page.getAttribute('#dest_password', 'placeholder'), 'unchanged — type to replace');
  assert.equal(await page.inputValue('#dest_password'), '');
  await page.click('.side-checks[data-side="destination"] .test-connection');
  await result(page, 'destination').getByText('Connected (SFTP)').waitFor();
  assert.ok(await page.isEnabled('#config-submit'));
  await submitForm(page);
  // The one refusal above is the server's answer the page shows.
  assert.deepEqual(problems.filter((p) => !/400|Bad Request/.test(p)), []);
});

test('job form: the schedule in words with the next runs, as it is typed; the preview', async () => {
  const { page, problems } = await newPage(browser, { baseURL: srv.url });
  await signIn(page);
  await page.goto('/jobs/new');
  await page.locator('#schedule-help').getByText('Six fields start with seconds').waitFor();
  await page.fill('#schedule', '*/15 * * * *');
  await page.locator('.schedule-words', { hasText: 'every 15 minutes, at second 0' }).waitFor();
  assert.equal(await page.locator('.schedule-next li').count(), 5);
  await page.fill('#schedule', '0 0 9 * * mon-fri');
  await page.locator('.schedule-words', { hasText: 'at 09:00:00, on Monday through Friday' }).waitFor();
  await shot(page, 'job-schedule-words');
  await page.fill('#schedule', '0 0 25 * * *');
  await page.locator('.schedule-error', { hasText: 'end of range (25) above maximum (23)' }).waitFor();

  await page.selectOption('#config_id', { label: 'Checked before the first run' });
  await page.click('#job-preview .preview-button');
  await page.locator('#job-preview .preview-row').first().waitFor();
  assert.equal(await page.locator('#job-preview .preview-row').count(), 3);
  await shot(page, 'job-preview');
  assert.deepEqual(problems, []);
});
