// The administration page in real Chromium: the backup list refreshing in
// place, the confirmation dialogs and what their buttons send, deleting a row
// only on success, a restore by name through its dialog, and how the page
// looks in both themes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readdirSync, unlinkSync } from 'node:fs';
import { join } from 'node:path';
import { startFerrix } from '../lib/harness.mjs';
import { ARTIFACTS, launchBrowser, newPage, screenshot, setTheme, signIn } from '../lib/browser.mjs';

let server;
let browser;
let dbPath;
let backupDir;

const sql = (q) =>
  execFileSync('sqlite3', ['-cmd', '.timeout 5000', dbPath, q], { encoding: 'utf8' }).trim();
const backups = () => readdirSync(backupDir).filter((n) => n.startsWith('ferrix_backup_')).sort();

function addHistory(n) {
  sql(`INSERT INTO transfer_configs (name, source_type, source_path, destination_type, destination_path,
         created_by, created_at, updated_at)
       VALUES ('nightly', 'local', '/in', 'local', '/out', 1, '2025-03-08 05:51:03+01:00', '2025-03-08 05:51:03+01:00')`);
  sql(`INSERT INTO jobs (name, config_id, schedule, enabled, created_by, created_at, updated_at)
       VALUES ('nightly', 1, '0 0 2 * * *', 0, 1, '2025-03-08 05:51:03+01:00', '2025-03-08 05:51:03+01:00')`);
  for (let i = 0; i < n; i++) {
    sql(`INSERT INTO job_histories (job_id, start_time, end_time, status, files_transferred, error_message)
         VALUES (1, '2025-03-08 05:51:03+01:00', '2025-03-08 05:52:03+01:00', 'completed', 3, '')`);
  }
}

async function open(page) {
  await page.goto('/admin/tools');
  await page.waitForSelector('#backups-container');
  // Set on this document only: gone if anything reloads the page.
  await page.evaluate(() => { window.__samePage = true; });
}

// Shots once the page has faded in; a dialog is a layer over the window, so
// it is shot as the window shows it.
const settled = (page) =>
  page.evaluate(() =>
    Promise.all(
      document.getAnimations()
        .filter((a) => a.effect && a.effect.getTiming().iterations !== Infinity) // spinners run forever
        .map((a) => a.finished.catch(() => {})))); // a cancelled one counts as done
const pageShot = async (page, name) => {
  await settled(page);
  await screenshot(page, name);
};
const windowShot = async (page, name) => {
  await settled(page);
  await page.screenshot({ path: join(ARTIFACTS, `${name}.png`) });
};

const visible = (page, id) =>
  page.evaluate((i) => !document.getElementById(i).classList.contains('hidden'), id);

before(async () => {
  server = await startFerrix();
  dbPath = join(server.dir, 'data', 'ferrix', 'ferrix.db');
  backupDir = join(server.dir, 'data', 'ferrix', 'backups');
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

test('backup adds a row without a reload; clear-history dialog cancels and confirms', async () => {
  addHistory(3);
  const { context, page, problems } = await newPage(browser, { baseURL: server.url });
  try {
    await signIn(page);
    await open(page);
    assert.match(await page.textContent('#backups-container'), /No Backups Available/);
    assert.match(await page.textContent('#last-backup'), /Last backup: Never/);
    assert.match(await page.textContent('#maintenance-message'), /No database backups found/);
    assert.match(await page.textContent('#current-date'), /^[A-Z][a-z]+day, [A-Z][a-z]+ \d{1,2}, \d{4}$/);
    await pageShot(page, 'admin-tools-empty-light');

    const answer = page.waitForResponse((r) => r.url().endsWith('/admin/backup-database'));
    await page.click('#backup-form');
    assert.equal((await answer).status(), 200);
    await page.waitForSelector('#backups-container tbody tr');
    const [name] = backups();
    assert.equal(await page.textContent('#backups-container tbody tr td'), name);
    assert.equal(await page.evaluate(() => window.__samePage), true, 'no reload');
    assert.match(await page.textContent('#last-backup'), /Last backup: Never/, 'figures wait for a reload');

    const posts = [];
    page.on('request', (r) => {
      if (r.url().endsWith('/admin/clear-job-history')) posts.push(r.method());
    });
    assert.equal(await visible(page, 'clear-job-dialog'), false);
    await page.click('#purge-form button');
    assert.equal(await visible(page, 'clear-job-dialog'), true);
    await page.click('#clear-job-dialog button:text-is("Cancel")');
    assert.equal(await visible(page, 'clear-job-dialog'), false);
    assert.deepEqual(posts, [], 'opening and cancelling sends nothing');
    assert.equal(sql('SELECT count(*) FROM job_histories'), '3');

    await page.click('#purge-form button');
    const cleared = page.waitForResponse((r) => r.url().endsWith('/admin/clear-job-history'));
    await page.click('#clear-job-dialog button:text-is("Clear History")');
    assert.equal((await cleared).status(), 200);
    assert.deepEqual(posts, ['POST']);
    assert.equal(await visible(page, 'clear-job-dialog'), false);
    assert.equal(sql('SELECT count(*) FROM job_histories'), '0');
    await page.waitForSelector('.ferrix-toast >> text=Job history cleared successfully');
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test('delete removes the row only on success; restore by name through its dialog', async () => {
  const { context, page, problems } = await newPage(browser, { baseURL: server.url });
  try {
    await signIn(page);
    // Two backups a second apart, then a configuration the restore must take away.
    await open(page);
    await page.click('#backup-form');
    await page.waitForSelector('#backups-container tbody tr');
    await new Promise((r) => setTimeout(r, 1100));
    const second = page.waitForResponse((r) => r.url().endsWith('/admin/refresh-backups'));
    await page.click('#backup-form');
    await second;
    await page.waitForFunction(() => document.querySelectorAll('#backups-container tbody tr').length >= 2);
    const names = backups();
    assert.equal(names.length, 3, 'one from the first test, two from this one');
    const [doomed, victim, keep] = names;
    sql(`INSERT INTO transfer_configs (name, source_type, source_path, destination_type, destination_path,
           created_by, created_at, updated_at) VALUES ('made after the backup', 'local', '/a', 'local', '/b', 1,
           '2025-03-08 05:51:03+01:00', '2025-03-08 05:51:03+01:00')`);

    await open(page);
    const row = (n) => page.locator('#backups-container tbody tr', { has: page.locator(`td:text-is("${n}")`) });
    await pageShot(page, 'admin-tools-light');

    // The file vanishes behind the page's back: the server answers 404 and the row stays.
    unlinkSync(join(backupDir, doomed));
    await row(doomed).locator('button[title="Delete backup"]').click();
    assert.equal(await visible(page, `delete-dialog-${doomed}`), true);
    const refused = page.waitForResponse((r) => r.url().includes('/admin/delete-backup/'));
    await page.locator(`[id="delete-dialog-${doomed}"] button:text-is("Delete")`).click();
    assert.equal((await refused).status(), 404);
    assert.equal(await row(doomed).count(), 1);
    await page.waitForSelector('.ferrix-toast >> text=Backup file not found');
    // The browser and htmx report the refused request; that one was asked for.
    const expected = problems.splice(0).filter(
      (p) => !/status of 404|Error Code 404 from \/admin\/delete-backup\//.test(p));
    assert.deepEqual(expected, []);

    // Now a real one: gone from the list and the directory.
    await row(victim).locator('button[title="Delete backup"]').click();
    const ok = page.waitForResponse((r) => r.url().includes('/admin/delete-backup/'));
    await page.locator(`[id="delete-dialog-${victim}"] button:text-is("Delete")`).click();
    assert.equal((await ok).status(), 200);
    await page.waitForFunction(
      (n) => ![...document.querySelectorAll('#backups-container td')].some((td) => td.textContent === n), victim);
    assert.ok(!backups().includes(victim));

    await row(keep).locator('button[title="Restore this backup"]').click();
    assert.equal(await visible(page, `restore-dialog-${keep}`), true);
    await windowShot(page, 'admin-tools-restore-dialog-light');
    const restored = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/admin/restore-database/' + keep));
    const restoredAnswer = page.waitForResponse((r) => r.url().endsWith('/admin/restore-database/' + keep));
    await page.locator(`[id="restore-dialog-${keep}"] button:text-is("Restore")`).click();
    await restored;
    assert.equal((await restoredAnswer).status(), 200);
    assert.equal(await visible(page, `restore-dialog-${keep}`), false);
    await page.waitForSelector('.ferrix-toast >> text=Database restored successfully. The application will restart.');
    assert.equal(await page.evaluate(() => window.__samePage), true);

    // The restored store answers from here on; the restore ended every
    // session, this one included.
    await page.goto('/admin/tools');
    assert.match(page.url(), /\/login$/);
    await signIn(page);
    await page.goto('/admin/tools');
    assert.equal(sql("SELECT count(*) FROM transfer_configs WHERE name = 'made after the backup'"), '0');
    assert.ok(readdirSync(backupDir).some((n) => n.startsWith('pre_restore_backup_')));
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test('the page in light and dark', async () => {
  for (const theme of ['light', 'dark']) {
    const { context, page, problems } = await newPage(browser, { baseURL: server.url });
    try {
      await signIn(page);
      await page.goto('/admin/tools');
      await setTheme(page, theme);
      await page.reload();
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), theme === 'dark');
      await pageShot(page, `admin-tools-${theme}`);
      await page.click('#purge-form button');
      await windowShot(page, `admin-tools-dialog-${theme}`);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  }
});
