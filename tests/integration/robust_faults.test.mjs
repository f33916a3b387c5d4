// Faults around a run: the tool killed mid-transfer, the tool missing, a
// destination that refuses writes, the store locked by another process past
// its busy timeout, a full disk under the data directory, and the server
// killed during a run. Nothing crashes, and every history row ends in a true
// status. Runs are started by the scheduler: each job is put into the store
// with a schedule that fires once, a few seconds after the server starts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync, existsSync, readFileSync, rmSync, openSync, writeSync, closeSync, unlinkSync } from 'node:fs';
import { join } from 'node:path';
import { startFerrix, tempDir, waitFor, ADMIN_EMAIL, ADMIN_PASSWORD, REPO } from '../lib/harness.mjs';
import { sql, cronAt, apiToken, createConfig, insertJob, historyRows, FINAL_STATUSES, sleep } from '../robustness/lib.mjs';

const HELD_TOOL = join(REPO, 'tests/robustness/held-tool');
const LOCAL = { source_type: 'local', destination_type: 'local' };

// A server whose store holds one configuration and the given jobs (each
// firing `fireInMs` after the start, in order), started on that store.
async function serverWithJobs(dir, { env = {}, config, jobs = 1, fireInMs = 5000, spacingMs = 0, engine }) {
  const first = await startFerrix({ dir, env });
  const db = join(dir, 'data/ferrix/ferrix.db');
  const configId = await createConfig(first, db, {
    name: 'robustness', ...LOCAL, source_path: join(dir, 'src'), destination_path: join(dir, 'dst'), ...config,
  });
  await first.stop();
  const ids = [];
  for (let i = 0; i < jobs; i++) ids.push(insertJob(db, { configId, schedule: cronAt(fireInMs + i * spacingMs), name: `job ${i}` }));
  // A fresh port (and secret) for the second start: the config file is written again.
  const srv = await startFerrix({ dir, env, config: engine ? { transfer: { engine } } : {} });
  return { srv, db, ids };
}

function toolDir(dir, files) {
  const d = join(dir, 'tool');
  mkdirSync(d, { recursive: true });
  writeFileSync(join(d, 'files'), files.map((f) => f + '\n').join(''));
  return d;
}
const pidIn = (file) => Number(readFileSync(file, 'utf8').trim());

async function finalRows(db, count, timeoutMs = 60000) {
  return waitFor(() => {
    const rows = historyRows(db);
    return rows.length >= count && rows.every((r) => FINAL_STATUSES.includes(r.status)) && rows;
  }, { timeoutMs, what: `${count} closed history row(s)` });
}

function assertHealthy(srv) {
  assert.equal(srv.child.exitCode, null, 'the server is still running');
  assert.equal(srv.child.signalCode, null, 'the server is still running');
  assert.doesNotMatch(srv.stdout() + srv.stderr(), /\[Recovery\]|AddressSanitizer|runtime error:/);
}

// Mounts a tmpfs (root with mount rights only); the reason when it cannot.
function mountTmpfs(target, options) {
  mkdirSync(target, { recursive: true });
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', options, 'tmpfs', target], { stdio: 'pipe' });
    return null;
  } catch (e) {
    return String(e.stderr || e.message).trim() || 'mount failed';
  }
}
const unmount = (target) => { try { execFileSync('umount', [target], { stdio: 'ignore' }); } catch {} };

test('a transfer whose tool is killed counts as a failed file; the run goes on', { timeout: 90000 }, async () => {
  const dir = tempDir();
  const tool = toolDir(dir, ['a.txt', 'b.txt']);
  const { srv, db, ids } = await serverWithJobs(dir, {
    env: { RCLONE_PATH: HELD_TOOL, FAKE_TOOL_DIR: tool }, engine: 'process', // the stand-in answers command lines
  });
  try {
    await waitFor(() => existsSync(join(tool, 'moveto.1.pid')), { timeoutMs: 20000, what: 'first transfer' });
    assert.equal(historyRows(db)[0].status, 'running');
    process.kill(pidIn(join(tool, 'moveto.1.pid')), 'SIGKILL');
    await waitFor(() => existsSync(join(tool, 'moveto.2.pid')), { what: 'second transfer' });
    writeFileSync(join(tool, 'release'), '');
    const [row] = await finalRows(db, 1);
    assert.equal(row.job_id, ids[0]);
    assert.equal(row.status, 'completed_with_errors');
    assert.equal(row.files, 1);
    assert.equal(row.error, 'Transfer completed with 1 errors:\nFile a.txt: signal: killed');
    assert.ok(row.end_time);
    assertHealthy(srv);
  } finally {
    await srv.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});

test('a missing tool closes the run as failed, named or looked up on the search path', { timeout: 90000 }, async () => {
  const empty = tempDir();
  for (const [what, env, expected] of [
    ['RCLONE_PATH names no file', { RCLONE_PATH: '/nonexistent/rclone' }, '/nonexistent/rclone'],
    ['no tool on the search path', { RCLONE_PATH: '', PATH: empty }, 'rclone'],
  ]) {
    const dir = tempDir();
    const { srv, db } = await serverWithJobs(dir, { env });
    try {
      const [row] = await finalRows(db, 1);
      assert.equal(row.status, 'failed', what);
      assert.equal(row.files, 0, what);
      assert.ok(row.error.includes(expected), `${what}: ${row.error}`);
      assert.ok(row.end_time, what);
      assertHealthy(srv);
    } finally {
      await srv.stop();
      rmSync(dir, { recursive: true, force: true });
    }
  }
  rmSync(empty, { recursive: true, force: true });
});

test('a destination that refuses writes fails the file and leaves it in the source', { timeout: 90000 }, async (t) => {
  const dir = tempDir();
  const dst = join(dir, 'dst');
  const refused = mountTmpfs(dst, 'ro,size=1m');
  if (refused) {
    rmSync(dir, { recursive: true, force: true });
    return t.skip(`cannot mount a read-only file system (${refused}); needs root with mount rights`);
  }
  mkdirSync(join(dir, 'src'));
  writeFileSync(join(dir, 'src', 'report.csv'), 'a,b\n1,2\n');
  let srv;
  try {
    // The real tool, once: it would retry three times otherwise.
    const started = await serverWithJobs(dir, { config: { rclone_flags: '--retries 1 --low-level-retries 1' } });
    srv = started.srv;
    const [row] = await finalRows(started.db, 1);
    assert.equal(row.status, 'completed_with_errors', row.error);
    assert.equal(row.files, 0);
    // The tool's own reason, not its exit status.
    assert.match(row.error, /^Transfer completed with 1 errors:\nFile report\.csv: .*read-only file system/i);
    assert.equal(readFileSync(join(dir, 'src', 'report.csv'), 'utf8'), 'a,b\n1,2\n');
    assert.match(srv.stdout(), /read-only file system/i);
    assertHealthy(srv);
  } finally {
    await srv?.stop();
    unmount(dst);
    rmSync(dir, { recursive: true, force: true });
  }
});

test('a store locked past its busy timeout delays the closing save, never loses it', { timeout: 120000 }, async () => {
  const dir = tempDir();
  const tool = toolDir(dir, ['a.txt']);
  const { srv, db, ids } = await serverWithJobs(dir, {
    env: { RCLONE_PATH: HELD_TOOL, FAKE_TOOL_DIR: tool }, engine: 'process', // the stand-in answers command lines
  });
  let locker;
  try {
    await waitFor(() => existsSync(join(tool, 'moveto.1.pid')), { timeoutMs: 20000, what: 'the transfer' });
    // Another process takes the write lock and keeps it.
    locker = spawn('sqlite3', [db], { stdio: ['pipe', 'pipe', 'inherit'] });
    let said = '';
    locker.stdout.on('data', (d) => (said += d));
    locker.stdin.write('BEGIN EXCLUSIVE;\n.print locked\n');
    await waitFor(() => said.includes('locked'), { what: 'the lock' });
    writeFileSync(join(tool, 'release'), '');

    const failure = `Error updating job history for job ${ids[0]}: `;
    await waitFor(() => srv.stdout().includes(failure), { timeoutMs: 20000, what: 'the failed save' });
    assert.match(srv.stdout(), /Error updating job history for job \d+: .*locked/);
    // Meanwhile the server keeps answering what needs no store.
    const r = await fetch(srv.url + '/login');
    assert.equal(r.status, 200);
    await r.text();

    locker.stdin.end('COMMIT;\n');
    const [row] = await finalRows(db, 1, 30000);
    assert.equal(row.status, 'completed');
    assert.equal(row.files, 1);
    assert.ok(row.end_time);
    assertHealthy(srv);
  } finally {
    locker?.kill();
    await srv.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});

test('a full disk under the data directory: no row is lost or left running', { timeout: 150000 }, async (t) => {
  const dir = tempDir();
  const data = join(dir, 'data');
  const refused = mountTmpfs(data, 'size=4m');
  if (refused) {
    rmSync(dir, { recursive: true, force: true });
    return t.skip(`cannot mount a small file system (${refused}); needs root with mount rights`);
  }
  const tool = toolDir(dir, ['a.txt']);
  let srv;
  const filler = join(data, 'filler');
  try {
    // Job 1 fires first and is held in its transfer; job 2 fires while the disk is full.
    const started = await serverWithJobs(dir, {
      env: { RCLONE_PATH: HELD_TOOL, FAKE_TOOL_DIR: tool }, jobs: 2, fireInMs: 5000, spacingMs: 6000,
      engine: 'process',
    });
    srv = started.srv;
    const { db, ids } = started;
    await waitFor(() => existsSync(join(tool, 'moveto.1.pid')), { timeoutMs: 20000, what: 'the first transfer' });

    const fd = openSync(filler, 'w');
    for (const size of [1 << 20, 4096, 1]) {
      try { for (;;) writeSync(fd, Buffer.alloc(size)); } catch (e) { assert.equal(e.code, 'ENOSPC'); }
    }
    closeSync(fd);

    writeFileSync(join(tool, 'release'), '');
    await waitFor(() => srv.stdout().includes(`Error updating job history for job ${ids[0]}: `),
      { timeoutMs: 20000, what: 'the failed closing save' });
    await waitFor(() => srv.stdout().includes(`Error creating job history for job ${ids[1]}: `),
      { timeoutMs: 20000, what: 'the refused start of the second run' });
    assert.match(srv.stdout(), /disk is full/);
    // Pages still answer; a change is refused with an error answer, not a crash.
    const page = await fetch(srv.url + '/login');
    assert.equal(page.status, 200);
    await page.text();
    const token = await apiToken(srv, ADMIN_EMAIL, ADMIN_PASSWORD);
    const made = await fetch(srv.url + '/api/configs', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
      body: JSON.stringify({ Name: 'while full', SourceType: 'local', SourcePath: '/in',
                             DestinationType: 'local', DestinationPath: '/out' }),
    });
    assert.ok(made.status >= 400 && made.status < 600, `create while full: ${made.status}`);
    await made.text();

    unlinkSync(filler);
    const rows = await finalRows(db, 1, 60000);
    assert.equal(rows.length, 1, 'the run that could not start left no row');
    assert.equal(rows[0].job_id, ids[0]);
    assert.equal(rows[0].status, 'completed');
    assert.ok(rows[0].end_time);
    assert.equal(sql(db, 'PRAGMA integrity_check'), 'ok');
    assertHealthy(srv);
  } finally {
    await srv?.stop();
    unmount(data);
    rmSync(dir, { recursive: true, force: true });
  }
});

test('kill -9 of the server during a run: the next start closes the row as failed', { timeout: 90000 }, async () => {
  const dir = tempDir();
  const tool = toolDir(dir, ['a.txt']);
  const env = { RCLONE_PATH: HELD_TOOL, FAKE_TOOL_DIR: tool };
  const { srv, db } = await serverWithJobs(dir, { env, engine: 'process' });
  let again;
  try {
    await waitFor(() => existsSync(join(tool, 'moveto.1.pid')), { timeoutMs: 20000, what: 'the transfer' });
    srv.child.kill('SIGKILL');
    await srv.exited;
    process.kill(pidIn(join(tool, 'moveto.1.pid')), 'SIGKILL');  // the orphaned tool
    assert.equal(historyRows(db)[0].status, 'running');

    again = await startFerrix({ dir, env, config: { transfer: { engine: 'process' } } });
    const [row] = historyRows(db);
    assert.equal(row.status, 'failed');
    assert.equal(row.error, 'Server stopped while the job was running');
    assert.ok(row.end_time);
    assert.match(again.stderr(), /Marked 1 interrupted job run\(s\) as failed/);
    // Closed once: a further start finds nothing to close.
    await again.stop();
    again = await startFerrix({ dir, env, config: { transfer: { engine: 'process' } } });
    assert.doesNotMatch(again.stderr(), /interrupted job run/);
    assert.equal(historyRows(db)[0].status, 'failed');
  } finally {
    await again?.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});
