// The remote definitions files: written by the server for configurations made
// through the pages and the JSON interface alike, with the real tool against
// real SFTP peers; no secret or value of a configuration on any command line
// of any process on the host while they are saved and while jobs run; values
// that would become options or sections never do; deleting a configuration
// deletes its file and key files.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Worker } from 'node:worker_threads';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startFerrix, tempDir, waitFor, ADMIN_EMAIL, ADMIN_PASSWORD } from '../lib/harness.mjs';
import { startPeers } from '../lib/peers.mjs';
import { sql, apiToken } from '../robustness/lib.mjs';

// Reads every process's command line over and over in a thread of its own
// until told to stop; answers the distinct command lines it saw.
const POLLER = `
const { workerData, parentPort } = require('node:worker_threads');
const fs = require('node:fs');
const stop = new Int32Array(workerData.stop);
const seen = new Set();
let sweeps = 0;
while (Atomics.load(stop, 0) === 0) {
  for (const pid of fs.readdirSync('/proc')) {
    if (pid < '0' || pid > '9') continue;
    try {
      const line = fs.readFileSync('/proc/' + pid + '/cmdline', 'latin1');
      if (line) seen.add(line.split('\\0').join(' ').trim());
    } catch {}
  }
  sweeps++;
}
parentPort.postMessage({ seen: [...seen], sweeps });
`;

function startPoller() {
  const stop = new SharedArrayBuffer(4);
  const worker = new Worker(POLLER, { eval: true, workerData: { stop } });
  const done = new Promise((ok, fail) => {
    worker.once('message', ok);
    worker.once('error', fail);
  });
  return async () => {
    Atomics.store(new Int32Array(stop), 0, 1);
    return done;
  };
}

let server, db, token, admin, peersA, peersB, work, toolLog;

// The real tool behind a stand-in that first writes down its command line:
// every run's and save's tool calls are on record however short they live
// (the poller can miss a process of a few milliseconds on a loaded machine).
function recordingTool(dir) {
  const real = execFileSync('sh', ['-c', 'command -v rclone'], { encoding: 'utf8' }).trim();
  mkdirSync(join(dir, 'tool'));
  const log = join(dir, 'tool-calls');
  writeFileSync(join(dir, 'tool', 'rclone'),
    `#!/bin/sh\necho "$0 $*" >> '${log}'\nexec '${real}' "$@"\n`, { mode: 0o755 });
  return { path: join(dir, 'tool', 'rclone'), log };
}
const recordedCalls = () => (existsSync(toolLog) ? readFileSync(toolLog, 'utf8').split('\n').filter(Boolean) : []);

before(async () => {
  [peersA, peersB] = await Promise.all([startPeers(['sftp']), startPeers(['sftp'])]);
  work = tempDir('ferrix-remotes-');
  const tool = recordingTool(work);
  toolLog = tool.log;
  server = await startFerrix({ env: { RCLONE_PATH: tool.path } });
  db = join(server.dir, 'data/ferrix/ferrix.db');
  token = await apiToken(server, ADMIN_EMAIL, ADMIN_PASSWORD);
  admin = await server.login();
});

after(async () => {
  await server?.stop();
  await peersA?.stop();
  await peersB?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

async function api(method, path, body) {
  const r = await fetch(server.url + path, {
    method,
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await r.text();
  let json = null;
  try { json = JSON.parse(text); } catch {}
  return { status: r.status, text, json };
}

const remotesOf = (id) => join(server.dir, 'configs', `config_${id}.conf`);

// A job of the configuration, run now; the closed history row.
async function runOnce(configId, files) {
  const src = join(work, `in-${configId}`);
  mkdirSync(src, { recursive: true });
  for (const [name, body] of Object.entries(files)) writeFileSync(join(src, name), body);
  let jobId = Number(sql(db, `SELECT id FROM jobs WHERE config_id = ${configId}`) || 0);
  if (!jobId) {
    const r = await admin.htmx('POST', '/jobs', {
      form: { name: `job ${configId}`, config_id: String(configId), schedule: '0 0 3 1 1 *', enabled: 'false' },
    });
    assert.ok([200, 302].includes(r.status), await r.text());
    jobId = Number(sql(db, `SELECT id FROM jobs WHERE config_id = ${configId}`));
  }
  const before = Number(sql(db, `SELECT count(*) FROM job_histories WHERE job_id = ${jobId}`));
  const r = await admin.htmx('POST', `/jobs/${jobId}/run`);
  assert.equal(r.status, 200, await r.text());
  await waitFor(() => Number(sql(db, `SELECT count(*) FROM job_histories WHERE job_id = ${jobId} AND status != 'running'`)) > before,
    { timeoutMs: 60000, what: `run of job ${jobId}` });
  const [status, error] = sql(db, `SELECT status || char(31) || error_message FROM job_histories WHERE job_id = ${jobId} ORDER BY id DESC LIMIT 1`).split('\x1f');
  return { jobId, status, error };
}

function sftpConfig(peer, name) {
  return {
    Name: name, SourceType: 'local', SourcePath: join(work, 'in-ID'), FilePattern: '*.txt',
    DestinationType: 'sftp', DestinationPath: 'out', DestHost: peer.SFTP_HOST,
    DestPort: Number(peer.SFTP_PORT), DestUser: peer.SFTP_USER, DestPassword: peer.SFTP_PASS,
  };
}

test('API configurations run against the peer they name; secrets are never shown nor on a command line', { timeout: 180000 }, async () => {
  const a = peersA.sftp, b = peersB.sftp;
  const stopPoller = startPoller();

  // Created through the API: the answer and a later read show no secret.
  let r = await api('POST', '/api/configs', sftpConfig(a, 'api to A'));
  assert.equal(r.status, 201, r.text);
  const id = r.json.config.ID;
  assert.equal(r.json.config.DestPassword, '');
  assert.ok(!r.text.includes(a.SFTP_PASS), r.text);
  r = await api('PUT', `/api/configs/${id}`, { SourcePath: join(work, `in-${id}`) });
  assert.equal(r.status, 200, r.text);
  assert.equal(r.json.config.DestPassword, '');
  r = await api('GET', `/api/configs/${id}`);
  assert.equal(r.json.config.DestPassword, '');

  const file = remotesOf(id);
  assert.equal(statSync(file).mode & 0o777, 0o600);
  assert.equal(statSync(join(server.dir, 'configs')).mode & 0o777, 0o700);
  const text = readFileSync(file, 'utf8');
  assert.match(text, new RegExp(`^\\[source_${id}\\]\\ntype = local\\n\\n\\[dest_${id}\\]\\ntype = sftp\\n`));
  assert.ok(!text.includes(a.SFTP_PASS), 'the password is stored obscured');

  // Its job moves a real file to peer A.
  let run = await runOnce(id, { 'a.txt': 'to A\n' });
  assert.equal(run.status, 'completed', run.error);
  assert.equal(readFileSync(join(a.SFTP_ROOT, 'out', 'a.txt'), 'utf8'), 'to A\n');

  // An update of host, port, user and password: the next run talks to peer B.
  r = await api('PUT', `/api/configs/${id}`, {
    DestHost: b.SFTP_HOST, DestPort: Number(b.SFTP_PORT), DestUser: b.SFTP_USER, DestPassword: b.SFTP_PASS,
  });
  assert.equal(r.status, 200, r.text);
  assert.equal(r.json.config.DestPassword, '');
  assert.ok(!r.text.includes(b.SFTP_PASS));
  run = await runOnce(id, { 'b.txt': 'to B\n' });
  assert.equal(run.status, 'completed', run.error);
  assert.equal(readFileSync(join(b.SFTP_ROOT, 'out', 'b.txt'), 'utf8'), 'to B\n');
  assert.ok(!existsSync(join(a.SFTP_ROOT, 'out', 'b.txt')));

  // An update that leaves the password out keeps the saved one.
  r = await api('PUT', `/api/configs/${id}`, { DestinationPath: 'kept' });
  assert.equal(r.status, 200, r.text);
  run = await runOnce(id, { 'c.txt': 'kept password\n' });
  assert.equal(run.status, 'completed', run.error);
  assert.equal(readFileSync(join(b.SFTP_ROOT, 'kept', 'c.txt'), 'utf8'), 'kept password\n');

  // The pages write the same file for the same record.
  const form = {
    name: 'page to A', source_type: 'local', source_path: join(work, `in-${id}`), file_pattern: '*.txt',
    destination_type: 'sftp', destination_path: 'out', dest_host: a.SFTP_HOST, dest_port: a.SFTP_PORT,
    dest_user: a.SFTP_USER, dest_password: a.SFTP_PASS, archive_enabled: 'false',
  };
  r = await admin.htmx('POST', '/configs', { form });
  assert.equal(r.status, 302, await r.text());
  const pageId = Number(sql(db, 'SELECT max(id) FROM transfer_configs'));
  r = await admin.htmx('POST', `/configs/${pageId}`, { form: { ...form, dest_password: '', name: 'page to A, edited' } });
  assert.equal(r.status, 302, await r.text());
  const section = (t, name) => t.slice(t.indexOf(`[${name}]`)).split('\n\n')[0].split('\n').slice(1);
  const apiMade = await api('POST', '/api/configs', sftpConfig(a, 'api twin'));
  assert.equal(apiMade.status, 201, apiMade.text);
  const pageText = readFileSync(remotesOf(pageId), 'utf8');
  const apiText = readFileSync(remotesOf(apiMade.json.config.ID), 'utf8');
  const withoutPass = (lines) => lines.filter((l) => !l.startsWith('pass = '));
  assert.deepEqual(withoutPass(section(pageText, `dest_${pageId}`)), withoutPass(section(apiText, `dest_${apiMade.json.config.ID}`)));
  assert.ok(section(pageText, `dest_${pageId}`).some((l) => l.startsWith('pass = ')), 'the page edit kept the password');

  const polled = await stopPoller();
  const sweeps = polled.sweeps;
  assert.ok(sweeps > 10, `only ${sweeps} sweeps`);
  // Every tool call as its stand-in wrote it down, and whatever the poller
  // saw; the peers' own servers carry their credentials: they are the
  // test's, not the host's.
  const calls = recordedCalls();
  const seen = [...calls, ...polled.seen].filter((l) => !l.includes(' serve sftp '));
  assert.ok(calls.some((l) => /\brclone obscure -$/.test(l)), 'the saves were recorded');
  assert.ok(calls.some((l) => l.includes(`--config configs/config_${id}.conf`)), 'the runs were recorded');
  for (const value of [a.SFTP_PASS, b.SFTP_PASS]) {
    const shown = seen.filter((l) => l.includes(value));
    assert.deepEqual(shown, [], 'a secret on a command line');
  }
  // While saving, the tool sees no value of the configuration either.
  for (const line of seen.filter((l) => l.includes(' obscure'))) {
    assert.match(line, /^(\/bin\/sh )?\S*rclone obscure -$/, line);
  }
  for (const value of [a.SFTP_USER, b.SFTP_USER, `${a.SFTP_PORT}`, `${b.SFTP_PORT}`]) {
    assert.deepEqual(seen.filter((l) => l.includes('rclone') && l.includes(value)), [], `${value} on a command line`);
  }
});

test('values that would be options or sections of their own never are', { timeout: 120000 }, async () => {
  const marker = join(work, 'evil-ran');
  const evil = join(work, 'evil.sh');
  writeFileSync(evil, `#!/bin/sh\ntouch '${marker}'\necho x\n`, { mode: 0o755 });
  const a = peersA.sftp;
  const stopPoller = startPoller();

  // A host holding a line break and a section of its own: refused, nothing saved.
  const count = sql(db, 'SELECT count(*) FROM transfer_configs');
  let r = await api('POST', '/api/configs', { ...sftpConfig(a, 'newline'), DestHost: `${a.SFTP_HOST}\n[evil]\ntype = local` });
  assert.equal(r.status, 400, r.text);
  assert.match(r.json.error, /line break/);
  r = await admin.htmx('POST', '/configs', {
    form: { name: 'newline page', source_type: 'local', source_path: work, file_pattern: '*', destination_type: 'ftp',
            destination_path: 'out', dest_host: 'h', dest_user: 'u\r\n[evil]', dest_password: 'p' },
  });
  assert.equal(r.status, 400, await r.text());
  assert.equal(sql(db, 'SELECT count(*) FROM transfer_configs'), count);

  // A password that reads like an option and a key file that names a command:
  // values in the file (or refused), never arguments of the tool.
  r = await api('POST', '/api/configs', {
    ...sftpConfig(a, 'options as values'), DestPassword: `--config=${evil}`, DestKeyFile: `--password-command=${evil}`,
  });
  if (r.status === 201) {
    const id = r.json.config.ID;
    const dump = JSON.parse((await import('node:child_process')).execFileSync('rclone', ['config', 'dump', '--config', remotesOf(id)], { encoding: 'utf8' }));
    assert.equal(dump[`dest_${id}`].key_file, `--password-command=${evil}`);
    await api('PUT', `/api/configs/${id}`, { SourcePath: join(work, `in-${id}`), RcloneFlags: '--retries 1 --low-level-retries 1' });
    const run = await runOnce(id, { 'x.txt': 'x\n' });
    assert.notEqual(run.status, 'running');
  } else {
    assert.equal(r.status, 400, r.text);
  }
  const seen = [...recordedCalls(), ...(await stopPoller()).seen].filter((l) => !l.includes(' serve sftp '));
  assert.ok(!existsSync(marker), 'the command named by a field ran');
  assert.deepEqual(seen.filter((l) => l.includes('rclone') && l.includes(evil)), []);
});

test('deleting a configuration deletes its remote definitions and key files', async () => {
  const keys = join(server.dir, 'data/ferrix/keys');
  mkdirSync(keys, { recursive: true });
  const made = [];
  for (const name of ['api deleted', 'page deleted', 'stays']) {
    const r = await api('POST', '/api/configs', sftpConfig(peersA.sftp, name));
    assert.equal(r.status, 201, r.text);
    made.push(r.json.config.ID);
    writeFileSync(join(keys, `config_${r.json.config.ID}_id_ed25519.key`), 'key', { mode: 0o600 });
  }
  const [viaApi, viaPage, stays] = made;
  let r = await api('DELETE', `/api/configs/${viaApi}`);
  assert.equal(r.status, 200, r.text);
  r = await admin.htmx('DELETE', `/configs/${viaPage}`);
  assert.equal(r.status, 200, await r.text());
  for (const id of [viaApi, viaPage]) {
    assert.ok(!existsSync(remotesOf(id)), `config_${id}.conf left behind`);
    assert.ok(!existsSync(join(keys, `config_${id}_id_ed25519.key`)), `key of ${id} left behind`);
  }
  assert.ok(existsSync(remotesOf(stays)));
  assert.ok(existsSync(join(keys, `config_${stays}_id_ed25519.key`)));

  // A new configuration that reuses a deleted id starts from nothing.
  r = await api('DELETE', `/api/configs/${stays}`);
  assert.equal(r.status, 200, r.text);
  const again = await api('POST', '/api/configs', { ...sftpConfig(peersA.sftp, 'reused'), DestPassword: '', DestKeyFile: join(work, 'id_reused') });
  assert.equal(again.status, 201, again.text);
  assert.ok(!readFileSync(remotesOf(again.json.config.ID), 'utf8').includes('pass = '));
});
