// Hostile text everywhere a user can put text: configuration names, paths,
// patterns and flags, job names, a run's tool output, search texts and e-mail
// addresses, each holding markup, quotes, backslashes, "&", a newline and
// bytes that are not UTF-8. The configuration form refuses such values; the
// rest are stored byte for byte. Each (a configuration row written before the
// form's rules included) is shown as text on every page that prints it, and
// never runs: any alert, page error or console error fails the test.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { startFerrix, tempDir } from '../lib/harness.mjs';
import { launchBrowser, newPage, signIn } from '../lib/browser.mjs';
import { sql, quote } from '../robustness/lib.mjs';

// Breaks out of text, double- and single-quoted attributes, script strings,
// Alpine expressions, comments and text areas, if anything lets it.
const HOSTILE = `<script>alert("s")</script>"'\\ & &amp; \`\${1}\`
<img src=x onerror=alert(1)>' onmouseover='alert(2)' x-init="alert(3)" {{7*7}} </textarea><!-- --> ');alert(4);//`;
// Two bytes that are no UTF-8, then a tail to find.
const BAD_BYTES = '%FF%FE';
const TAIL = 'end-of-value';
const hostileForm = (value) => encodeURIComponent(value) + BAD_BYTES + encodeURIComponent(TAIL);
const storedHex = (value) => Buffer.concat([Buffer.from(value), Buffer.from([0xff, 0xfe]), Buffer.from(TAIL)]).toString('hex').toUpperCase();
// What a page shows for it: the invalid bytes become replacement characters.
const SHOWN_TAIL = TAIL;

let dir, server, browser, db, configId, jobId, runId;
const USER_PASSWORD = 'Us3r!Strong#Pass';
const USER_HASH = '$2a$10$wG/UOAWfjVNSpXF..is3.eCA3M5b1ebrAjOGGUvvHDTTdACo0.plO';
const HOSTILE_EMAIL_RAW = `"<b>x</b>'\\&"@example.test`;

async function postRaw(client, path, fields) {
  // fields: [key, already-encoded value] pairs, so raw bytes survive.
  const body = fields.map(([k, v]) => `${encodeURIComponent(k)}=${v}`).join('&');
  return client.request('POST', path, {
    body, headers: { 'Content-Type': 'application/x-www-form-urlencoded', 'HX-Request': 'true' },
  });
}

before(async () => {
  dir = tempDir();
  // A tool whose output (which ends up in the run's error text) is the hostile text.
  const tool = join(dir, 'hostile-tool');
  writeFileSync(join(dir, 'tool-output'), Buffer.concat([Buffer.from(HOSTILE), Buffer.from([0xff, 0xfe]), Buffer.from(TAIL)]));
  writeFileSync(tool, `#!/bin/sh\ncat '${join(dir, 'tool-output')}'\nexit 3\n`, { mode: 0o755 });
  server = await startFerrix({ dir, env: { RCLONE_PATH: tool } });
  db = join(server.dir, 'data/ferrix/ferrix.db');

  const admin = await server.login();
  const v = hostileForm(HOSTILE);
  // The configuration form refuses such values (control characters, paths
  // inside the working directory, unknown tool flags) and saves nothing...
  const fields = [
    ['name', v], ['source_type', 'local'], ['source_path', v], ['file_pattern', v],
    ['output_pattern', v], ['destination_type', 'local'], ['destination_path', v],
    ['archive_enabled', 'true'], ['archive_path', v], ['rclone_flags', v],
  ];
  let r = await postRaw(admin, '/configs', fields);
  assert.equal(r.status, 400, await r.text());
  assert.equal(sql(db, 'SELECT count(*) FROM transfer_configs'), '0');
  // ...but a row written before those rules existed holds them, and every
  // page must still show it as text.
  const hex = storedHex(HOSTILE);
  const text = `CAST(X'${hex}' AS TEXT)`;
  sql(db, `INSERT INTO transfer_configs (name, source_type, source_path, file_pattern, output_pattern,
             destination_type, destination_path, archive_enabled, archive_path, rclone_flags, created_by,
             created_at, updated_at)
           VALUES (${text}, 'local', ${text}, ${text}, ${text}, 'local', ${text}, 1, ${text}, ${text}, 1,
             '2025-03-08 05:51:03+01:00', '2025-03-08 05:51:03+01:00')`);
  configId = Number(sql(db, 'SELECT max(id) FROM transfer_configs'));
  // The run goes through a clean configuration, so the tool runs.
  r = await postRaw(admin, '/configs', [
    ['name', 'clean'], ['source_type', 'local'], ['source_path', encodeURIComponent(join(dir, 'in'))],
    ['file_pattern', '*'], ['destination_type', 'local'], ['destination_path', encodeURIComponent(join(dir, 'out'))],
    ['archive_enabled', 'false'],
  ]);
  assert.equal(r.status, 302, await r.text());
  const cleanId = Number(sql(db, 'SELECT max(id) FROM transfer_configs'));

  r = await postRaw(admin, '/jobs', [
    ['name', v], ['config_id', String(cleanId)], ['schedule', encodeURIComponent('0 0 3 1 1 *')], ['enabled', 'true'],
  ]);
  assert.ok([200, 302].includes(r.status), await r.text());
  jobId = Number(sql(db, 'SELECT max(id) FROM jobs'));

  // A run through the tool: it fails the size check with the hostile output.
  r = await admin.htmx('POST', `/jobs/${jobId}/run`);
  assert.equal(r.status, 200, await r.text());
  for (let i = 0; i < 100 && !runId; i++) {
    const row = sql(db, `SELECT id FROM job_histories WHERE job_id = ${jobId} AND status != 'running'`);
    if (row) runId = Number(row);
    else await new Promise((ok) => setTimeout(ok, 100));
  }
  assert.ok(runId, 'the run closed');
  // From here on the job (and its run) belongs to the hostile row.
  sql(db, `UPDATE jobs SET config_id = ${configId} WHERE id = ${jobId}`);

  r = await postRaw(admin, '/admin/users', [
    ['email', encodeURIComponent(HOSTILE_EMAIL_RAW) + BAD_BYTES],
    ['password', encodeURIComponent(USER_PASSWORD)], ['confirm_password', encodeURIComponent(USER_PASSWORD)],
  ]);
  // The form no longer makes such an account; one can still come from an
  // older store, so it goes in by hand (bcrypt of USER_PASSWORD).
  assert.equal(r.status, 400, `create user: ${r.status} ${await r.text()}`);
  const emailHex = Buffer.concat([Buffer.from(HOSTILE_EMAIL_RAW), Buffer.from([0xff, 0xfe])]).toString('hex');
  const now = new Date().toISOString().slice(0, 19).replace('T', ' ') + '+00:00';
  sql(db, `INSERT INTO users (email, password_hash, is_admin, last_password_change, theme, created_at, updated_at)
    VALUES (CAST(X'${emailHex}' AS TEXT), '${USER_HASH}', 0, '${now}', 'light', '${now}', '${now}')`);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('hostile values are stored byte for byte', () => {
  const hex = storedHex(HOSTILE);
  assert.equal(sql(db, `SELECT hex(name) FROM jobs WHERE id = ${jobId}`), hex);
  const email = Buffer.concat([Buffer.from(HOSTILE_EMAIL_RAW), Buffer.from([0xff, 0xfe])]).toString('hex').toUpperCase();
  assert.equal(sql(db, `SELECT count(*) FROM users WHERE hex(email) = ${quote(email)}`), '1');
  // The tool's output reaches the run's error text unchanged.
  assert.ok(sql(db, `SELECT hex(error_message) FROM job_histories WHERE id = ${runId}`).includes(Buffer.from(HOSTILE).toString('hex').toUpperCase()));
});

test('every page shows hostile values as text and runs none of them', async () => {
  const { context, page, problems, dialogs } = await newPage(browser, { baseURL: server.url });
  try {
    await signIn(page);
    const pages = [
      ['/dashboard', [HOSTILE]],
      ['/configs', [HOSTILE]],
      [`/configs/${configId}`, []],
      ['/jobs', [HOSTILE]],
      [`/jobs/${jobId}`, []],
      ['/history', [HOSTILE]],
      [`/history?search=${encodeURIComponent(HOSTILE)}`, []],
      [`/history?search=${encodeURIComponent('<script>alert(9)</script>')}%FF`, []],
      [`/job-runs/${runId}`, [HOSTILE]],
      ['/admin/users', [HOSTILE_EMAIL_RAW]],
      ['/profile', []],
    ];
    for (const [path, texts] of pages) {
      const res = await page.goto(path);
      assert.equal(res.status(), 200, path);
      await page.waitForLoadState('networkidle');
      const text = await page.evaluate(() => document.body.textContent);
      for (const t of texts) assert.ok(text.includes(t), `${path} shows the value exactly`);
      // Nothing injected became an element or a handler.
      assert.equal(await page.locator('img[src=x]').count(), 0, `${path}: injected <img>`);
      assert.equal(await page.locator('[onmouseover]').count(), 0, `${path}: injected handler`);
      const scripts = await page.evaluate(() => [...document.scripts].map((s) => s.textContent).filter((t) => t.includes('alert(')));
      assert.deepEqual(scripts, [], `${path}: injected script`);
    }

    // Edit forms carry the values back unchanged (but for the invalid bytes).
    await page.goto(`/configs/${configId}`);
    for (const id of ['name', 'source_path', 'destination_path', 'file_pattern', 'output_pattern', 'rclone_flags']) {
      const value = await page.locator(`[name=${id}]`).first().inputValue();
      assert.ok(value.startsWith(HOSTILE.replaceAll('\n', '')) || value.startsWith(HOSTILE), `${id}: ${JSON.stringify(value)}`);
      assert.ok(value.endsWith(SHOWN_TAIL), id);
    }
    await page.goto(`/jobs/${jobId}`);
    assert.ok((await page.locator('[name=name]').first().inputValue()).endsWith(SHOWN_TAIL));
    await page.goto(`/history?search=${encodeURIComponent(HOSTILE)}`);
    assert.equal(await page.locator('[name=search]').first().inputValue(), HOSTILE.replaceAll('\n', ''));

    // Hovering and clicking around what holds the values runs nothing either.
    await page.goto('/configs');
    await page.mouse.move(300, 300);
    await page.mouse.move(600, 400);
    assert.deepEqual(dialogs.seen.filter((d) => d.type !== 'confirm'), []);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test('the account with a hostile address sees its own pages safely', async () => {
  const c = server.client();
  const body = `email=${encodeURIComponent(HOSTILE_EMAIL_RAW)}${BAD_BYTES}&password=${encodeURIComponent(USER_PASSWORD)}`;
  const r = await c.request('POST', '/login', { body, headers: { 'Content-Type': 'application/x-www-form-urlencoded' } });
  assert.equal(r.status, 302, await r.text());
  const { context, page, problems, dialogs } = await newPage(browser, { baseURL: server.url });
  try {
    await context.addCookies([{ name: 'jwt_token', value: c.cookies.get('jwt_token'), url: server.url }]);
    for (const path of ['/dashboard', '/profile', '/configs', '/history']) {
      const res = await page.goto(path);
      assert.equal(res.status(), 200, path);
      await page.waitForLoadState('networkidle');
      const text = await page.evaluate(() => document.body.textContent);
      if (path !== '/history' && path !== '/configs') assert.ok(text.includes('"<b>x</b>\'\\&"'), `${path} shows the name`);
      assert.equal(await page.locator('b:text-is("x")').count(), 0, `${path}: markup from the address`);
    }
    assert.deepEqual(dialogs.seen, []);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test('plain-text errors that repeat the input are never read as HTML', async () => {
  const admin = await server.login();
  const r = await postRaw(admin, '/jobs', [
    ['name', 'x'], ['config_id', String(configId)], ['schedule', hostileForm('<script>alert(5)</script>')], ['enabled', 'true'],
  ]);
  const text = await r.text();
  assert.ok(r.status >= 400, `${r.status} ${text}`);
  assert.match(r.headers.get('content-type'), /^text\/plain/);
  assert.equal(r.headers.get('x-content-type-options'), 'nosniff');
});
