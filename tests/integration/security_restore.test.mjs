// Restores that would smuggle code or foreign schema into the store are
// refused before anything stops; a huge error text does not make every list
// page huge; and everything the server writes is readable by its account only.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  copyFileSync, chmodSync, mkdirSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync,
} from 'node:fs';
import { createHash } from 'node:crypto';
import { join } from 'node:path';
import { execFileSync } from 'node:child_process';
import { startFerrix, tempDir, waitFor } from '../lib/harness.mjs';
import { runRealJob } from '../lib/runs.mjs';

let server;
let admin;
let dataDir;
let dbPath;
let backupDir;

const USER_EMAIL = 'user@ferrix.test';
const USER_PASSWORD = 'Us3r!Strong#Pass';
const RESTORED = { message: 'Database restored successfully. The application will restart.' };

const sha = (file) => createHash('sha256').update(readFileSync(file)).digest('hex');
const sqlite = (db, q) =>
  execFileSync('sqlite3', ['-cmd', '.timeout 5000', db, q], { encoding: 'utf8' }).trim();
const preRestoreCopies = () => readdirSync(backupDir).filter((n) => n.startsWith('pre_restore_backup_'));

async function json(res) {
  const text = await res.text();
  assert.equal(res.headers.get('content-type'), 'application/json; charset=utf-8', text);
  return JSON.parse(text);
}

async function backup() {
  const res = await admin.htmx('POST', '/admin/backup-database');
  const body = await json(res);
  assert.equal(res.status, 200, JSON.stringify(body));
  return join(server.dir, body.filename);
}

// A genuine backup of the server, then changed by sql (a copy outside the backups).
async function tampered(sql) {
  const file = join(tempDir('ferrix-restore-'), 'upload.db');
  copyFileSync(await backup(), file);
  if (sql) sqlite(file, sql);
  return file;
}

function upload(file) {
  const form = new FormData();
  form.append('backup_file', new Blob([readFileSync(file)]), 'upload.db');
  return admin.htmx('POST', '/admin/restore-database', { form });
}

async function isAdministrator(client) {
  const res = await client.get('/admin/tools');
  await res.arrayBuffer();
  return res.status === 200;
}

before(async () => {
  server = await startFerrix();
  dataDir = join(server.dir, 'data', 'ferrix');
  dbPath = join(dataDir, 'ferrix.db');
  backupDir = join(dataDir, 'backups');
  admin = await server.login();
  const res = await admin.post('/admin/users', { email: USER_EMAIL, password: USER_PASSWORD });
  assert.equal(res.status, 303, await res.text());
});

after(async () => {
  await server?.stop();
});

test('a backup carrying a trigger that makes users administrators is refused and changes nothing', async () => {
  const evil = await tampered(
    'CREATE TRIGGER make_admin AFTER UPDATE ON users BEGIN UPDATE users SET is_admin = 1; END;',
  );
  // The same file offered by name from the backup directory.
  const named = 'ferrix_backup_20200101_000000.db';
  copyFileSync(evil, join(backupDir, named));
  const before = sha(dbPath);

  for (const res of [await upload(evil), await admin.htmx('POST', '/admin/restore-database/' + named)]) {
    assert.equal(res.status, 400);
    assert.deepEqual(await json(res), {
      error: "Invalid backup file: trigger make_admin is not part of this server's database",
    });
    assert.equal(sha(dbPath), before);
    assert.deepEqual(preRestoreCopies(), []);
  }
  // Only the store's own triggers (which keep the run counts) are there.
  assert.equal(
    sqlite(dbPath, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name NOT LIKE 'job_history_counts_%'"),
    '0',
  );

  // Signing in (a failure and a success both write the user's row) makes nobody administrator.
  const wrong = await server.client().post('/login', { email: USER_EMAIL, password: 'not-the-password' });
  await wrong.arrayBuffer();
  const user = await server.login(USER_EMAIL, USER_PASSWORD);
  assert.equal(await isAdministrator(user), false);
  assert.equal(sqlite(dbPath, `SELECT is_admin FROM users WHERE email = '${USER_EMAIL}'`), '0');
  assert.equal(await isAdministrator(admin), true, 'the store still serves');
  rmSync(join(backupDir, named));
});

test('views, unknown tables, changed column types and write-breaking indexes are refused', async () => {
  const cases = [
    ['CREATE VIEW everyone AS SELECT * FROM users', "view everyone is not part of this server's database"],
    ['CREATE TABLE loot (data text)', "table loot is not part of this server's database"],
    [
      'ALTER TABLE users DROP COLUMN is_admin; ALTER TABLE users ADD COLUMN is_admin text',
      'column users.is_admin is declared "text"; this server declares it "numeric"',
    ],
    ['ALTER TABLE users ADD COLUMN shell text', "column users.shell is not part of this server's database"],
    // A failing lock-out counter would allow unlimited guesses.
    [
      'CREATE INDEX lockout ON users(json(failed_login_attempts))',
      "index lockout is on an expression, which is not part of this server's database",
    ],
    [
      'ALTER TABLE users DROP COLUMN account_locked; ALTER TABLE users ADD COLUMN account_locked numeric CHECK (account_locked = 0)',
      "table users declares CHECK, which is not part of this server's database",
    ],
  ];
  // Made first: each backup taken for them is itself an audited action.
  const files = [];
  for (const [sql] of cases) files.push(await tampered(sql));
  const before = sha(dbPath);
  for (const [i, [sql, error]] of cases.entries()) {
    const res = await upload(files[i]);
    assert.equal(res.status, 400, sql);
    assert.deepEqual(await json(res), { error: 'Invalid backup file: ' + error }, sql);
  }
  assert.equal(sha(dbPath), before);
  assert.deepEqual(preRestoreCopies(), []);
});

test('a genuine backup and an older one without a later column restore', async () => {
  const genuine = await backup();
  const res = await admin.htmx('POST', '/admin/restore-database/' + genuine.split('/').pop());
  assert.equal(res.status, 200);
  assert.deepEqual(await json(res), RESTORED);
  admin = await server.login(); // a restore ends every session
  assert.equal(await isAdministrator(admin), true);

  // An older file: no theme column yet, no run indexes, no run counts.
  // Migration adds them.
  const older = await tampered(
    'ALTER TABLE users DROP COLUMN theme; DROP INDEX idx_job_histories_start_job_status; ' +
      'DROP INDEX idx_job_histories_job_id; DROP TRIGGER job_history_counts_insert; ' +
      'DROP TRIGGER job_history_counts_delete; DROP TRIGGER job_history_counts_update; ' +
      'DROP TABLE job_history_counts',
  );
  const restored = await upload(older);
  assert.equal(restored.status, 200);
  assert.deepEqual(await json(restored), RESTORED);
  admin = await server.login();
  const user = await server.login(USER_EMAIL, USER_PASSWORD);
  assert.equal(await isAdministrator(user), false);
  assert.equal(sqlite(dbPath, "SELECT count(*) FROM pragma_table_info('users') WHERE name = 'theme'"), '1');
  assert.equal(
    sqlite(dbPath, "SELECT count(*) FROM sqlite_master WHERE name IN ('idx_job_histories_start_job_status', 'job_history_counts')"),
    '2',
  );
});

test('a 50 MB error text keeps the dashboard and history answers small', async () => {
  const res = await admin.request('POST', '/api/configs', {
    json: { Name: 'big', SourceType: 'local', SourcePath: '/in', DestinationType: 'local', DestinationPath: '/out' },
    headers: { Authorization: `Bearer ${admin.cookies.get('jwt_token')}` },
  });
  assert.equal(res.status, 201, await res.text());
  const adminId = sqlite(dbPath, 'SELECT min(id) FROM users WHERE is_admin = 1');
  sqlite(
    dbPath,
    `INSERT INTO jobs (name, config_id, schedule, enabled, created_by, created_at, updated_at)
       VALUES ('big', (SELECT max(id) FROM transfer_configs), '0 0 1 1 *', 0, ${adminId}, datetime('now'), datetime('now'));
     INSERT INTO job_histories (job_id, start_time, end_time, status, error_message)
       VALUES ((SELECT max(id) FROM jobs), datetime('now'), datetime('now'), 'failed',
               'Size Check Error: ' || hex(zeroblob(25000000)));`,
  );
  const runId = sqlite(dbPath, 'SELECT max(id) FROM job_histories');
  assert.equal(sqlite(dbPath, `SELECT length(error_message) > 50000000 FROM job_histories WHERE id = ${runId}`), '1');

  // Lists show a few KiB of each text, one run's page more; the page of the
  // dashboard lists runs without their texts.
  for (const [path, limit, shows] of [
    ['/dashboard', 256 << 10, false],
    ['/dashboard/data', 16 << 10, true],
    ['/history', 256 << 10, true],
    [`/job-runs/${runId}`, 256 << 10, true],
  ]) {
    const page = await admin.get(path);
    const body = await page.text();
    assert.equal(page.status, 200, path);
    assert.ok(body.length < limit, `${path} answered ${body.length} characters`);
    if (shows) assert.ok(body.includes('Size Check Error: 0000'), path);
    if (shows) assert.ok(body.includes('0000\u2026'), `${path} shows the text as cut`);
  }
});

// Every file below dir 0600 and every directory 0700 (dir itself included).
// The configuration file of these tests is the harness's, not the server's.
function assertPrivate(dir) {
  const seen = [];
  const walk = (p) => {
    const st = statSync(p);
    seen.push(p);
    if (p === join(dir, 'config.json')) return;
    if (st.isDirectory()) {
      assert.equal((st.mode & 0o777).toString(8), '700', p);
      for (const name of readdirSync(p)) walk(join(p, name));
    } else {
      assert.equal((st.mode & 0o777).toString(8), '600', p);
    }
  };
  walk(dir);
  return seen;
}

test('the store, backups, pre-restore copies and everything else the server writes are private', async () => {
  const restore = await admin.htmx('POST', '/admin/restore-database/' + (await backup()).split('/').pop());
  assert.equal(restore.status, 200);
  await json(restore);
  admin = await server.login();
  for (const path of ['/admin/export-configs', '/admin/export-jobs']) {
    const exp = await admin.get(path);
    assert.equal(exp.status, 200, path);
    await exp.arrayBuffer();
  }
  const files = assertPrivate(dataDir);
  for (const expected of ['ferrix.db', 'backups']) {
    assert.ok(files.includes(join(dataDir, expected)), expected);
  }
  assert.ok(preRestoreCopies().length > 0);
  assert.ok(readdirSync(backupDir).some((n) => n.startsWith('ferrix_backup_')));
  // The remote definitions folder, written by a save and a run through the pages.
  const { run, moved } = await runRealJob(server, admin, { name: 'modes' });
  assert.equal(run.Status, 'completed', JSON.stringify(run));
  assert.deepEqual(moved, ['a.txt', 'b.txt']);
  const defs = assertPrivate(join(server.dir, 'configs'));
  assert.ok(defs.length > 1, defs.join(' '));
});

test('files the tool delivers keep the modes of the mask the server was started with', async () => {
  const base = join(server.dir, 'delivered');
  const [src, dst, archive] = ['in', 'out', 'archive'].map((d) => join(base, d));
  for (const d of [src, dst, archive]) mkdirSync(d, { recursive: true });
  writeFileSync(join(src, 'report.csv'), 'a,b\n');
  let res = await admin.post('/configs', {
    name: 'delivered', source_type: 'local', source_path: src, destination_type: 'local',
    destination_path: dst, file_pattern: '*', archive_enabled: 'true', archive_path: archive,
    source_passive_mode: 'false', dest_passive_mode: 'false',
  });
  assert.equal(res.status, 302, await res.text());
  const configId = sqlite(dbPath, "SELECT max(id) FROM transfer_configs WHERE name = 'delivered'");
  res = await admin.post('/jobs', { name: 'delivered job', config_id: configId, schedule: '0 0 0 1 1 *', enabled: 'false' });
  assert.equal(res.status, 302, await res.text());
  const jobId = sqlite(dbPath, `SELECT max(id) FROM jobs WHERE config_id = ${configId}`);
  res = await admin.post(`/jobs/${jobId}/run`);
  assert.equal(res.status, 200, await res.text());
  const status = await waitFor(() => {
    const s = sqlite(dbPath, `SELECT status FROM job_histories WHERE job_id = ${jobId} AND end_time IS NOT NULL`);
    return s || null;
  }, { what: 'the run' });
  assert.equal(status, 'completed');
  // The archive copy is a file the tool creates anew.
  const mode = statSync(join(archive, 'report.csv')).mode & 0o777;
  assert.equal(mode.toString(8), (0o666 & ~process.umask()).toString(8));
});

test('a data directory an older version left readable by all is restricted at start-up', async () => {
  const first = await startFerrix({ keep: true });
  const dir = first.dir;
  await first.stop();
  const data = join(dir, 'data', 'ferrix');
  chmodSync(data, 0o755);
  chmodSync(join(data, 'ferrix.db'), 0o644);
  const again = await startFerrix({ dir, port: first.port });
  try {
    assert.equal((statSync(data).mode & 0o777).toString(8), '700');
    assert.equal((statSync(join(data, 'ferrix.db')).mode & 0o777).toString(8), '600');
    assert.ok(again.stderr().includes(`Restricted directory ${join('data', 'ferrix')} to its owner (mode 0700)`), again.stderr());
    assertPrivate(data);
  } finally {
    await again.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});
