// Reliability run, not part of the suite: a restore by name while a job run is
// under way (a real rclone transfer slowed down with --bwlimit) and 16
// connections keep requesting pages. Prints the figures; exits 1 when a
// request was answered from the closed store, failed uncleanly, the server
// died, the run was lost, or the restored data is not what it should be.
//
//   FERRIX_BIN=$PWD/build-test/ferrix node tests/reliability/restore_under_load.mjs
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync, readdirSync, existsSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { join } from 'node:path';
import { Agent } from 'node:http';
import http from 'node:http';
import { startFerrix, tempDir, ADMIN_EMAIL, ADMIN_PASSWORD } from '../lib/harness.mjs';

const CONNECTIONS = 16;
const FILE_MB = Number(process.env.RUN_FILE_MB || 8);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const work = tempDir('ferrix-reliability-');
const src = join(work, 'src');
const dst = join(work, 'dst');
mkdirSync(src);
mkdirSync(dst);
writeFileSync(join(src, 'payload.bin'), randomBytes(FILE_MB << 20));

// First start: the store, the first administrator; then the job goes in while
// the server is down so that the scheduler of the next start loads it.
let server = await startFerrix({ keep: true });
const { dir, port } = server;
const dbPath = join(dir, 'data', 'ferrix', 'ferrix.db');
const sql = (q) => execFileSync('sqlite3', ['-cmd', '.timeout 10000', dbPath, q], { encoding: 'utf8' }).trim();
const sqlAt = (file, q) => execFileSync('sqlite3', ['-cmd', '.timeout 10000', file, q], { encoding: 'utf8' }).trim();
await server.stop();
const now = '2025-03-08 05:51:03+01:00';
sql(`INSERT INTO transfer_configs (id, name, source_type, source_path, destination_type, destination_path,
       file_pattern, rclone_flags, created_by, created_at, updated_at)
     VALUES (1, 'slow local copy', 'local', '${src}', 'local', '${dst}', '*', '--bwlimit 1M', 1, '${now}', '${now}')`);
// Fires at second 0, 20 and 40 of every minute.
sql(`INSERT INTO jobs (id, name, config_id, schedule, enabled, created_by, created_at, updated_at)
     VALUES (1, 'slow', 1, '0/20 * * * * *', 1, 1, '${now}', '${now}')`);
mkdirSync(join(dir, 'configs'), { recursive: true });
writeFileSync(join(dir, 'configs', 'config_1.conf'), '[source_1]\ntype = local\n\n[dest_1]\ntype = local\n');
server = await startFerrix({ dir, port });

// A restore ends every session: the loops sign in again when they are sent
// to the sign-in page, and go on with the new cookie.
let cookie = '';
let csrf = '';
async function signIn() {
  const login = await fetch(server.url + '/api/login', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ email: ADMIN_EMAIL, password: ADMIN_PASSWORD }),
  });
  const { token } = await login.json();
  cookie = `jwt_token=${token}`;
  // State-changing requests carry the token the pages publish for the session.
  const page = await (await fetch(server.url + '/profile', { headers: { Cookie: cookie } })).text();
  csrf = page.match(/<meta name="csrf-token" content="([^"]*)">/)[1];
}
await signIn();
let signingIn = null;
const signInOnce = () => (signingIn ??= signIn().finally(() => { signingIn = null; }));

// Keep-alive connections, one per loop.
function request(agent, method, path) {
  return new Promise((resolve) => {
    const started = Date.now();
    const req = http.request({ host: '127.0.0.1', port, method, path, agent, headers: { Cookie: cookie, 'X-CSRF-Token': csrf } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString(), ms: Date.now() - started, started }));
    });
    req.on('error', (e) => resolve({ status: 0, body: String(e), ms: Date.now() - started, started }));
    req.end();
  });
}

const backupRes = await request(new Agent(), 'POST', '/admin/backup-database');
const backupName = JSON.parse(backupRes.body).filename.split('/').pop();
sql(`INSERT INTO transfer_configs (name, source_type, source_path, destination_type, destination_path, created_by,
       created_at, updated_at) VALUES ('made after the backup', 'local', '/a', 'local', '/b', 1, '${now}', '${now}')`);

// Wait for the run to be under way.
let runId = '';
for (let i = 0; i < 300 && !runId; i++) {
  runId = sql("SELECT id FROM job_histories WHERE status = 'running' AND end_time IS NULL LIMIT 1");
  if (!runId) await sleep(100);
}
if (!runId) throw new Error('no run started');

const results = [];
let sessionsEnded = 0;
let stop = false;
const pages = ['/admin/tools', '/admin/export-configs', '/admin/refresh-backups', '/dashboard', '/history', '/static/js/app.js'];
const loops = Array.from({ length: CONNECTIONS }, async (_, i) => {
  const agent = new Agent({ keepAlive: true, maxSockets: 1 });
  let n = i;
  while (!stop) {
    const path = pages[n++ % pages.length];
    const r = await request(agent, 'GET', path);
    if (r.status === 302 && path !== '/static/js/app.js') {
      sessionsEnded++;
      await signInOnce();
      continue;
    }
    results.push({ path, ...r });
  }
  agent.destroy();
});

await sleep(500);
const restoreStart = Date.now();
const restore = await request(new Agent(), 'POST', '/admin/restore-database/' + encodeURIComponent(backupName));
const restoreMs = Date.now() - restoreStart;
// Until the restored store answers, then a little longer.
let restoredAt = 0;
for (let i = 0; i < 600; i++) {
  const r = await request(new Agent(), 'GET', '/admin/export-configs');
  if (r.status === 302) await signInOnce();
  if (r.status === 200 && !r.body.includes('made after the backup')) {
    restoredAt = Date.now();
    break;
  }
  await sleep(50);
}
await sleep(1500);
stop = true;
await Promise.all(loops);

// Figures.
const byStatus = {};
for (const r of results) byStatus[`${r.path} ${r.status}`] = (byStatus[`${r.path} ${r.status}`] || 0) + 1;
const closedStore = results.filter((r) => /database is closed/.test(r.body));
const unclean = results.filter((r) => r.status === 0 || (r.status >= 500 && !r.body.startsWith('{"error"')));
const notOk = results.filter((r) => r.status !== 200);
const during = results.filter((r) => r.started >= restoreStart && r.started <= (restoredAt || Date.now()));
const maxMs = Math.max(...results.map((r) => r.ms));
const alive = server.child.exitCode === null && server.child.signalCode === null;
const configs = sql('SELECT name FROM transfer_configs ORDER BY id').split('\n');
const pre = readdirSync(join(dir, 'data', 'ferrix', 'backups')).filter((n) => n.startsWith('pre_restore_backup_'));
const preRun = pre.length ? sqlAt(join(dir, 'data', 'ferrix', 'backups', pre[0]),
  `SELECT status || ' ' || ifnull(end_time, 'NULL') || ' files=' || files_transferred FROM job_histories WHERE id = ${runId}`) : '';
const moved = existsSync(join(dst, 'payload.bin')) && !existsSync(join(src, 'payload.bin'));

console.log(JSON.stringify({
  connections: CONNECTIONS,
  requests: results.length,
  byStatus,
  non200: notOk.length,
  sentToSignInAfterTheRestore: sessionsEnded,
  answeredFromClosedStore: closedStore.length,
  uncleanFailures: unclean.length,
  requestsStartedDuringRestore: during.length,
  maxLatencyMs: maxMs,
  restoreReply: { status: restore.status, body: restore.body, ms: restoreMs },
  restoredVisibleAfterMs: restoredAt ? restoredAt - restoreStart : null,
  serverAlive: alive,
  configsAfter: configs,
  runUnderWay: runId,
  runInPreRestoreCopy: preRun,
  fileMoved: moved,
}, null, 2));
console.log('stderr (restore lines):\n' + server.stderr().split('\n').filter((l) => /restor|Marked/i.test(l)).join('\n'));

const ok = alive && closedStore.length === 0 && unclean.length === 0 && restore.status === 200 &&
  restoredAt && !configs.includes('made after the backup') && configs.includes('slow local copy') &&
  /^completed \d/.test(preRun) && moved;
await server.stop();
execFileSync('rm', ['-rf', work, dir]);
process.exit(ok ? 0 : 1);
