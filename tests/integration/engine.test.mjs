// The transfer engine inside the real server: a run through the default
// daemon engine writes a record of every file with the tool's byte counts;
// two files that take one output name lose nothing; and the daemon of a run
// dies with the server, SIGKILL included, as the process table shows.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  existsSync, mkdirSync, readFileSync, readdirSync, readlinkSync, rmSync, utimesSync, writeFileSync,
} from 'node:fs';
import { join } from 'node:path';
import { startFerrix, tempDir, waitFor } from '../lib/harness.mjs';
import { createJob, sql } from '../lib/jobs_support.mjs';

const FINAL = ['completed', 'completed_with_errors', 'completed_with_archive_error', 'failed'];

// Daemons of the tool started for this server: "rcd" with a definitions
// file under the server's directory.
function daemonsOf(dir) {
  const found = [];
  for (const pid of readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    let args;
    try {
      args = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
    } catch {
      continue;
    }
    if (args[1] !== 'rcd') continue;
    const conf = args[args.indexOf('--config') + 1] || '';
    let cwd = '';
    try {
      cwd = readlinkCwd(pid);
    } catch {}
    if (conf.startsWith(dir) || (conf.startsWith('configs/') && cwd === dir)) found.push(Number(pid));
  }
  return found;
}
const readlinkCwd = (pid) => readlinkSync(`/proc/${pid}/cwd`);

async function localConfig(admin, server, { name, source, dest, pattern = '*', output = '', flags = '' }) {
  const res = await admin.htmx('POST', '/configs', {
    form: {
      name, source_type: 'local', source_path: source, file_pattern: pattern, output_pattern: output,
      destination_type: 'local', destination_path: dest, archive_enabled: 'false', archive_path: '',
      rclone_flags: flags,
    },
  });
  assert.equal(res.status, 302, await res.text());
  return Number(sql(server, 'SELECT max(id) FROM transfer_configs')[0][0]);
}

async function runNow(admin, server, jobId) {
  const res = await admin.htmx('POST', `/jobs/${jobId}/run`);
  assert.equal(res.status, 200, await res.text());
}

const finalRun = (server, jobId) => waitFor(() => {
  const rows = sql(server, `SELECT id, status, files_transferred, bytes_transferred, hex(error_message) FROM job_histories WHERE job_id = ${jobId} ORDER BY id DESC`);
  if (!rows.length || !FINAL.includes(rows[0][1])) return null;
  const [id, status, files, bytes, hex] = rows[0];
  return { id: Number(id), status, files: Number(files), bytes: Number(bytes), error: Buffer.from(hex, 'hex').toString('utf8') };
}, { timeoutMs: 60000, what: `the run of job ${jobId} to end` });

const fileRows = (server, runId) => sql(server,
  `SELECT source_name, output_name, size, bytes_transferred, status, error, attempts FROM job_run_files WHERE job_history_id = ${runId} ORDER BY id`)
  .map(([source, output, size, bytes, status, error, attempts]) => ({
    source, output, size: Number(size), bytes: Number(bytes), status, error, attempts: Number(attempts),
  }));

test('a run records every file, keeps the loser of a name collision, and an equal-time file is still copied', { timeout: 120000 }, async () => {
  const dir = tempDir('ferrix-engine-');
  const src = join(dir, 'in');
  const dst = join(dir, 'out');
  mkdirSync(src);
  mkdirSync(dst);
  const server = await startFerrix({ config: { transfer: { local_roots: [dir] } } });
  try {
    const admin = await server.login();
    writeFileSync(join(src, 'a.csv'), 'AAAA');
    writeFileSync(join(src, 'b.csv'), 'BBBB');
    const t = new Date('2026-01-02T03:04:05Z');
    utimesSync(join(src, 'a.csv'), t, t);
    utimesSync(join(src, 'b.csv'), t, t);
    const configId = await localConfig(admin, server, { name: 'daily', source: src, dest: dst, pattern: '*.csv', output: 'daily${ext}' });
    const job = await createJob(admin, server, { name: 'daily', configId, schedule: '0 0 3 1 1 *' });

    await runNow(admin, server, job.id);
    let run = await finalRun(server, job.id);
    assert.equal(run.status, 'completed_with_errors', run.error);
    assert.equal(run.files, 1);
    assert.equal(run.bytes, 4);
    assert.equal(run.error, 'Transfer completed with 1 errors:\nFile b.csv: output name daily.csv is already taken by a.csv in this run');
    // Rows come in the order the files ended: the collision is known before any move.
    assert.deepEqual(fileRows(server, run.id).sort((x, y) => x.source.localeCompare(y.source)), [
      { source: 'a.csv', output: 'daily.csv', size: 4, bytes: 4, status: 'moved', error: '', attempts: 1 },
      { source: 'b.csv', output: 'daily.csv', size: 4, bytes: 0, status: 'failed', error: 'output name daily.csv is already taken by a.csv in this run', attempts: 1 },
    ]);
    assert.equal(readFileSync(join(dst, 'daily.csv'), 'utf8'), 'AAAA');
    assert.equal(readFileSync(join(src, 'b.csv'), 'utf8'), 'BBBB');

    // daily.csv has b.csv's size and time now: b.csv is copied all the same.
    await runNow(admin, server, job.id);
    await waitFor(() => Number(sql(server, `SELECT count(*) FROM job_histories WHERE job_id = ${job.id}`)[0][0]) === 2);
    run = await finalRun(server, job.id);
    assert.equal(run.status, 'completed', run.error);
    assert.equal(readFileSync(join(dst, 'daily.csv'), 'utf8'), 'BBBB');
    assert.ok(!existsSync(join(src, 'b.csv')));
    assert.deepEqual(daemonsOf(server.dir), []);
  } finally {
    await server.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});

test('the daemon of a run dies with the server, also by SIGKILL', { timeout: 120000 }, async () => {
  const dir = tempDir('ferrix-engine-kill-');
  const src = join(dir, 'in');
  const dst = join(dir, 'out');
  mkdirSync(src);
  mkdirSync(dst);
  writeFileSync(join(src, 'big.bin'), Buffer.alloc(8 << 20, 120));
  const server = await startFerrix({ dir, config: { transfer: { local_roots: [dir] } } });
  try {
    const admin = await server.login();
    const configId = await localConfig(admin, server, { name: 'slow', source: src, dest: dst, flags: '--bwlimit 256k' });
    const job = await createJob(admin, server, { name: 'slow', configId, schedule: '0 0 3 1 1 *' });
    await runNow(admin, server, job.id);
    const daemons = await waitFor(() => {
      const d = daemonsOf(dir);
      return d.length === 1 && d;
    }, { what: 'the run\'s daemon' });
    // The daemon's command line holds no credentials.
    const cmdline = readFileSync(`/proc/${daemons[0]}/cmdline`, 'utf8');
    assert.ok(!/rc-user|rc-pass/.test(cmdline), cmdline);
    server.child.kill('SIGKILL');
    await server.exited;
    await waitFor(() => daemonsOf(dir).length === 0 && !existsSync(`/proc/${daemons[0]}/cmdline`),
      { what: 'the daemon to end with the server' });
    assert.equal(readFileSync(join(src, 'big.bin')).length, 8 << 20);
  } finally {
    await server.stop();
  }
  // The next start closes the row the killed server left "running".
  const again = await startFerrix({ dir, config: { transfer: { local_roots: [dir] } } });
  try {
    await waitFor(() => sql(again, "SELECT count(*) FROM job_histories WHERE status = 'running'")[0][0] === '0',
      { what: 'no row left running' });
  } finally {
    await again.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});
