// Runs are bounded against the real server: a run past its job's time limit
// is stopped and fails, a job never has two runs at once, and the server-wide
// limit on runs under way makes later runs wait their turn.
//
// The tool is a stand-in that moves local files itself (slowly, or hanging on
// a chosen file) and hands every other call (configuration files) to the
// real rclone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync, existsSync, readFileSync, rmSync, chmodSync } from 'node:fs';
import { join } from 'node:path';
import { startFerrix, waitFor, tempDir } from '../lib/harness.mjs';
import { createLocalConfig, sql } from '../lib/jobs_support.mjs';

const FINAL = ['completed', 'completed_with_errors', 'completed_with_archive_error', 'failed'];

// TOOL_DIR holds "spans" (start/end lines of each move), "hang-<name>" (the
// move of that file never ends on its own; the script and a child of it
// write their pids) and "slow" (seconds each move takes).
const TOOL = `#!/usr/bin/env bash
set -u
d=\${TOOL_DIR:?}
path_of() { local r=$1; printf '%s' "\${r#*:}"; }
case \${3:-} in
  size) echo "Total objects: $(ls "$(path_of "\${@: -1}")" | wc -l)" ;;
  lsf) ls "$(path_of "\${@: -1}")" ;;
  moveto)
    from=$(path_of "\${@: -2:1}"); to=$(path_of "\${@: -1}"); name=\${from##*/}
    echo "start $name $(date +%s.%N)" >>"$d/spans"
    if [ -e "$d/hang-$name" ]; then
      echo $$ >"$d/tool.pid"
      sleep 300 & echo $! >"$d/child.pid"
      wait
    fi
    [ -e "$d/slow" ] && sleep "$(cat "$d/slow")"
    mkdir -p "\${to%/*}" && mv "$from" "$to"
    echo "end $name $(date +%s.%N)" >>"$d/spans"
    ;;
  *) exec rclone "$@" ;;
esac
`;

async function serverWithTool(config = {}) {
  const dir = tempDir('ferrix-bounds-');
  const toolDir = join(dir, 'tool');
  mkdirSync(toolDir);
  const tool = join(dir, 'tool.sh');
  writeFileSync(tool, TOOL);
  chmodSync(tool, 0o755);
  // The stand-in answers command lines: the process engine.
  const transfer = { engine: 'process', ...(config.transfer || {}) };
  const server = await startFerrix({
    config: { ...config, transfer }, env: { RCLONE_PATH: tool, TOOL_DIR: toolDir },
  });
  const admin = await server.login();
  return { dir, toolDir, server, admin };
}

// A configuration from <dir>/<name>/in to <dir>/<name>/out holding `files`.
async function configWithFiles(ctx, name, files) {
  const source = join(ctx.dir, name, 'in');
  const dest = join(ctx.dir, name, 'out');
  mkdirSync(source, { recursive: true });
  mkdirSync(dest, { recursive: true });
  for (const f of files) writeFileSync(join(source, f), f);
  const id = await createLocalConfig(ctx.admin, ctx.server, { name, source, dest });
  return { id, source, dest };
}

async function postJob(ctx, form) {
  const res = await ctx.admin.htmx('POST', '/jobs', { form: { enabled: 'true', ...form } });
  const text = await res.text();
  assert.equal(res.status, 302, text);
  return Number(sql(ctx.server, `SELECT MAX(id) FROM jobs`)[0][0]);
}

const runNow = async (ctx, id) => {
  const res = await ctx.admin.htmx('POST', `/jobs/${id}/run`);
  return { status: res.status, body: await res.json() };
};

function runsOf(server, jobId) {
  return sql(server, `SELECT id, status, files_transferred, COALESCE(error_message, ''), start_time, COALESCE(end_time, '')
    FROM job_histories WHERE job_id = ${jobId} ORDER BY id`).map(([id, status, files, error, start, end]) => ({
    id: Number(id), status, files: Number(files), error, start, end,
  }));
}

function alive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

function spans(toolDir) {
  const file = join(toolDir, 'spans');
  if (!existsSync(file)) return [];
  return readFileSync(file, 'utf8').trim().split('\n').map((l) => {
    const [mark, name, at] = l.split(' ');
    return { mark, name, at: Number(at) };
  });
}

async function cleanUp(ctx) {
  await ctx.server.stop();
  rmSync(ctx.dir, { recursive: true, force: true });
}

test('a run past its time limit is stopped and fails; what moved stays moved', { timeout: 60000 }, async () => {
  const ctx = await serverWithTool();
  try {
    const { id: configId, source, dest } = await configWithFiles(ctx, 'limited', ['a.txt', 'b.txt', 'c.txt']);
    writeFileSync(join(ctx.toolDir, 'hang-b.txt'), '');
    const jobId = await postJob(ctx, {
      name: 'limited', config_id: String(configId), schedule: '0 0 0 1 1 *', time_limit_seconds: '2',
    });
    assert.equal(sql(ctx.server, `SELECT time_limit_seconds FROM jobs WHERE id = ${jobId}`)[0][0], '2');

    const started = await runNow(ctx, jobId);
    assert.deepEqual(started, { status: 200, body: { jobId, message: 'Job started successfully' } });
    await waitFor(() => existsSync(join(ctx.toolDir, 'child.pid')), { what: 'the hung transfer' });
    const toolPid = Number(readFileSync(join(ctx.toolDir, 'tool.pid'), 'utf8'));
    const childPid = Number(readFileSync(join(ctx.toolDir, 'child.pid'), 'utf8'));

    // While it hangs, a second run of the job is refused with a clear answer.
    assert.deepEqual(await runNow(ctx, jobId), { status: 409, body: { error: 'Job is already running' } });

    const [run] = await waitFor(() => {
      const rows = runsOf(ctx.server, jobId);
      return rows.length === 1 && FINAL.includes(rows[0].status) && rows;
    }, { timeoutMs: 20000, what: 'the run to end' });
    assert.equal(run.status, 'failed');
    assert.equal(run.error, 'timed out after 2s');
    assert.equal(run.files, 1, 'the file moved before the hang is counted');
    assert.ok(run.end);
    // The tool and what it started are gone.
    await waitFor(() => !alive(toolPid) && !alive(childPid), { timeoutMs: 10000, what: 'the tool to be gone' });
    // No file lost: a.txt moved, b.txt (stopped in flight) and c.txt (never tried) still at the source.
    assert.ok(existsSync(join(dest, 'a.txt')));
    assert.ok(existsSync(join(source, 'b.txt')));
    assert.ok(existsSync(join(source, 'c.txt')));
    assert.deepEqual(spans(ctx.toolDir).map((s) => `${s.mark} ${s.name}`), ['start a.txt', 'end a.txt', 'start b.txt']);
    // The log reaches the test through a pipe, after the row may have changed.
    const line = new RegExp(`Job ${jobId} timed out after 2s during the transfer of b\\.txt`);
    await waitFor(() => line.test(ctx.server.stdout()), { what: 'the time-out log line' });

    // Once ended, the job runs again.
    rmSync(join(ctx.toolDir, 'hang-b.txt'));
    assert.equal((await runNow(ctx, jobId)).status, 200);
    const rows = await waitFor(() => {
      const r = runsOf(ctx.server, jobId);
      return r.length === 2 && r[1].status === 'completed' && r;
    }, { what: 'the second run' });
    assert.equal(rows[1].files, 2);
  } finally {
    await cleanUp(ctx);
  }
});

test('time limits out of range are refused by the job form', { timeout: 30000 }, async () => {
  const ctx = await serverWithTool();
  try {
    const { id: configId } = await configWithFiles(ctx, 'form', []);
    for (const value of ['0', '-1', '604801', 'six hours', '']) {
      const res = await ctx.admin.htmx('POST', '/jobs', {
        form: { name: `bad ${value}`, config_id: String(configId), schedule: '0 0 * * * *', time_limit_seconds: value },
      });
      assert.equal(res.status, 400, value);
      assert.equal(await res.text(), 'Time limit must be a whole number of seconds from 1 to 604800', value);
    }
    assert.equal(sql(ctx.server, 'SELECT COUNT(*) FROM jobs')[0][0], '0');
    const page = await (await ctx.admin.get('/jobs/new')).text();
    assert.match(page, /<input id="time_limit_seconds" name="time_limit_seconds" type="number"[^>]* min="1"[^>]* max="604800" value="21600">/);
  } finally {
    await cleanUp(ctx);
  }
});

test('a job firing every second while its run hangs starts no second run', { timeout: 60000 }, async () => {
  const ctx = await serverWithTool();
  try {
    const { id: configId } = await configWithFiles(ctx, 'busy', ['a.txt']);
    writeFileSync(join(ctx.toolDir, 'hang-a.txt'), '');
    const jobId = await postJob(ctx, {
      name: 'busy', config_id: String(configId), schedule: '* * * * * *', time_limit_seconds: '5',
    });
    await waitFor(() => existsSync(join(ctx.toolDir, 'child.pid')), { what: 'the hung transfer' });
    const skipped = new RegExp(`Skipping job ${jobId} at [^:]+:\\d\\d:\\d\\d[^:]*: its previous run is still going`, 'g');
    await waitFor(() => (ctx.server.stdout().match(skipped) || []).length >= 2, { what: 'skipped firings' });
    const rows = runsOf(ctx.server, jobId);
    assert.equal(rows.length, 1, 'one run while it hangs');
    assert.equal(rows[0].status, 'running');
    // Stop the firings; the hung run still ends at its limit.
    const res = await ctx.admin.htmx('POST', `/jobs/${jobId}`, { form: { enabled: 'false' } });
    await res.text();
    assert.equal(res.status, 302);
    const [run] = await waitFor(() => {
      const r = runsOf(ctx.server, jobId);
      return r.length >= 1 && FINAL.includes(r[0].status) && r;
    }, { timeoutMs: 20000, what: 'the run to end' });
    assert.equal(run.status, 'failed');
    assert.equal(run.error, 'timed out after 5s');
  } finally {
    await cleanUp(ctx);
  }
});

test('with one run slot, two jobs run one after the other and both complete', { timeout: 60000 }, async () => {
  const ctx = await serverWithTool({ transfer: { max_concurrent_runs: 1 } });
  try {
    writeFileSync(join(ctx.toolDir, 'slow'), '1.5');
    const first = await configWithFiles(ctx, 'first', ['one.txt']);
    const second = await configWithFiles(ctx, 'second', ['two.txt']);
    const a = await postJob(ctx, { name: 'first', config_id: String(first.id), schedule: '0 0 0 1 1 *' });
    const b = await postJob(ctx, { name: 'second', config_id: String(second.id), schedule: '0 0 0 1 1 *' });

    assert.equal((await runNow(ctx, a)).status, 200);
    await waitFor(() => spans(ctx.toolDir).length === 1, { what: 'the first transfer' });
    // The second is accepted at once and waits its turn, with no row yet.
    assert.deepEqual(await runNow(ctx, b), { status: 200, body: { jobId: b, message: 'Job started successfully' } });
    await waitFor(() => ctx.server.stdout().includes(`Job ${b} waits for its turn: 1 of 1 runs under way`), { what: 'the wait' });
    assert.equal(runsOf(ctx.server, b).length, 0);
    // Waiting counts as going: the second cannot be queued twice.
    assert.equal((await runNow(ctx, b)).status, 409);

    const done = await waitFor(() => {
      const ra = runsOf(ctx.server, a);
      const rb = runsOf(ctx.server, b);
      return ra.length === 1 && rb.length === 1 && ra[0].status === 'completed' && rb[0].status === 'completed' && [ra[0], rb[0]];
    }, { timeoutMs: 30000, what: 'both runs' });
    assert.equal(done[0].files, 1);
    assert.equal(done[1].files, 1);
    assert.ok(existsSync(join(first.dest, 'one.txt')));
    assert.ok(existsSync(join(second.dest, 'two.txt')));
    const s = spans(ctx.toolDir);
    assert.deepEqual(s.map((x) => `${x.mark} ${x.name}`), ['start one.txt', 'end one.txt', 'start two.txt', 'end two.txt']);
    assert.ok(s[1].at <= s[2].at, 'the second transfer starts after the first ended');
  } finally {
    await cleanUp(ctx);
  }
});

test('a restore waits for the run under way and the one waiting, then the server runs jobs again', { timeout: 90000 }, async () => {
  const ctx = await serverWithTool({ transfer: { max_concurrent_runs: 1 } });
  try {
    writeFileSync(join(ctx.toolDir, 'slow'), '1.5');
    const first = await configWithFiles(ctx, 'first', ['one.txt']);
    const second = await configWithFiles(ctx, 'second', ['two.txt']);
    const a = await postJob(ctx, { name: 'first', config_id: String(first.id), schedule: '0 0 0 1 1 *' });
    const b = await postJob(ctx, { name: 'second', config_id: String(second.id), schedule: '0 0 0 1 1 *' });
    const saved = await ctx.admin.htmx('POST', '/admin/backup-database');
    const { filename } = await saved.json();
    assert.equal(saved.status, 200);

    assert.equal((await runNow(ctx, a)).status, 200);
    await waitFor(() => spans(ctx.toolDir).length === 1, { what: 'the first transfer' });
    assert.equal((await runNow(ctx, b)).status, 200);
    await waitFor(() => ctx.server.stdout().includes(`Job ${b} waits for its turn`), { what: 'the wait' });

    const res = await ctx.admin.htmx('POST', '/admin/restore-database/' + filename.split('/').pop());
    assert.deepEqual({ status: res.status, body: await res.json() },
      { status: 200, body: { message: 'Database restored successfully. The application will restart.' } });
    // Both runs had ended before the store was swapped.
    assert.deepEqual(spans(ctx.toolDir).map((x) => `${x.mark} ${x.name}`), ['start one.txt', 'end one.txt', 'start two.txt', 'end two.txt']);

    // The restored store knows both jobs and the slot is free again (a restore
    // ends every session: sign in anew).
    ctx.admin = await ctx.server.login();
    writeFileSync(join(first.source, 'three.txt'), 'three');
    assert.equal((await runNow(ctx, a)).status, 200);
    const [run] = await waitFor(() => {
      const r = runsOf(ctx.server, a);
      return r.length === 1 && r[0].status === 'completed' && r;
    }, { timeoutMs: 20000, what: 'a run after the restore' });
    assert.equal(run.files, 1);
  } finally {
    await cleanUp(ctx);
  }
});
