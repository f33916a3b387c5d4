// Runs in the store of a server under test: seeded rows written straight into
// its database file (the file layout is a contract of its own), and real runs
// of real jobs through the pages and the real rclone.
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { waitFor } from './harness.mjs';

export function dbPath(server) {
  return join(server.dir, 'data', 'ferrix', 'ferrix.db');
}

// Runs SQL against the server's database beside the server's own connections.
export function sql(server, statements) {
  return execFileSync('sqlite3', ['-cmd', '.timeout 5000', dbPath(server), statements], {
    encoding: 'utf8',
  }).trim();
}

export function quote(text) {
  return `'${String(text).replaceAll("'", "''")}'`;
}

// A point in time as the store writes it: local time with its UTC offset.
export function dbTime(date) {
  const pad = (n, w = 2) => String(Math.trunc(Math.abs(n))).padStart(w, '0');
  const off = -date.getTimezoneOffset();
  const sign = off >= 0 ? '+' : '-';
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())} ` +
    `${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}` +
    `${sign}${pad(off / 60)}:${pad(off % 60)}`;
}

// A configuration and a job of owner (a user id), and their runs. Each run:
// { status, start: Date, end: Date|null, bytes, files, error }. Returns the ids.
export function seedJob(server, { owner, configName, jobName = '', enabled = true, runs = [] }) {
  const now = quote(dbTime(new Date()));
  const configId = Number(sql(server, `INSERT INTO transfer_configs
      (name, source_type, source_path, destination_type, destination_path, created_by, created_at, updated_at)
      VALUES (${quote(configName)}, 'local', '/seed/in', 'local', '/seed/out', ${owner}, ${now}, ${now});
      SELECT last_insert_rowid();`));
  const jobId = Number(sql(server, `INSERT INTO jobs
      (name, config_id, schedule, enabled, created_by, created_at, updated_at)
      VALUES (${quote(jobName)}, ${configId}, '0 0 0 1 1 *', ${enabled ? 1 : 0}, ${owner}, ${now}, ${now});
      SELECT last_insert_rowid();`));
  const runIds = [];
  for (const r of runs) {
    const end = r.end ? quote(dbTime(r.end)) : 'NULL';
    runIds.push(Number(sql(server, `INSERT INTO job_histories
        (job_id, start_time, end_time, status, bytes_transferred, files_transferred, error_message)
        VALUES (${jobId}, ${quote(dbTime(r.start))}, ${end}, ${quote(r.status)}, ${r.bytes || 0},
                ${r.files || 0}, ${quote(r.error || '')});
        SELECT last_insert_rowid();`)));
  }
  return { configId, jobId, runIds };
}

// Creates a local-to-local configuration and a disabled job through the
// pages, puts files in the source, runs the job now and waits for its row to
// be closed. Returns { configId, jobId, run } with run as /dashboard/data has it.
export async function runRealJob(server, client, { name, files = { 'a.txt': 'alpha', 'b.txt': 'bravo!' } }) {
  const src = join(server.dir, 'real', name, 'in');
  const dst = join(server.dir, 'real', name, 'out');
  mkdirSync(src, { recursive: true });
  mkdirSync(dst, { recursive: true });
  for (const [file, body] of Object.entries(files)) writeFileSync(join(src, file), body);

  let res = await client.post('/configs', {
    name, source_type: 'local', source_path: src, destination_type: 'local',
    destination_path: dst, file_pattern: '*', archive_enabled: 'false',
    source_passive_mode: 'false', dest_passive_mode: 'false',
  });
  if (res.status !== 302) throw new Error(`creating config ${name}: ${res.status} ${await res.text()}`);
  const configId = Number(sql(server, `SELECT max(id) FROM transfer_configs WHERE name = ${quote(name)}`));
  res = await client.post('/jobs', {
    name: `${name} job`, config_id: String(configId), schedule: '0 0 0 1 1 *', enabled: 'false',
  });
  if (res.status !== 302) throw new Error(`creating job for ${name}: ${res.status} ${await res.text()}`);
  const jobId = Number(sql(server, `SELECT max(id) FROM jobs WHERE config_id = ${configId}`));
  res = await client.post(`/jobs/${jobId}/run`);
  if (res.status !== 200) throw new Error(`running job ${jobId}: ${res.status} ${await res.text()}`);
  const run = await waitFor(async () => {
    const data = await (await client.get('/dashboard/data')).json();
    const mine = data.recent_runs.find((r) => r.JobID === jobId);
    return mine && mine.Status !== 'running' ? mine : null;
  }, { timeoutMs: 60000, what: `run of job ${jobId}` });
  return { configId, jobId, run, moved: readdirSync(dst).sort() };
}

// The run ids linked from a page or fragment, in page order.
export function linkedRuns(html) {
  return [...html.matchAll(/href="\/job-runs\/(\d+)"/g)].map((m) => Number(m[1]));
}

// Text of a page without its tags, white space collapsed.
export function textOf(html) {
  return html.replace(/<[^>]*>/g, ' ').replace(/\s+/g, ' ');
}
