// Runs on worker hosts through the real server: two TLS workers of the
// transfer tool (tests/peers/worker) registered with tag "dmz" and a third
// registration with a wrong password. A job pinned to the tag runs on one of
// them; that worker is killed mid-run and the run fails naming it, with what
// moved recorded; the next run goes to the other; no remote definition stays
// on any worker, also the one that was killed once it is back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync, readFileSync, existsSync, rmSync } from 'node:fs';
import https from 'node:https';
import { join } from 'node:path';
import { startFerrix, waitFor, tempDir, ADMIN_EMAIL, ADMIN_PASSWORD } from '../lib/harness.mjs';
import { apiClient } from '../lib/api_client.mjs';
import { startPeer, stopPeers } from '../lib/peers.mjs';

let server, admin, state, shared;
const workers = {}; // name -> { peer, id }

// A worker's own answer to a call, with its credentials and CA.
function rc(peer, method, body = {}) {
  return new Promise((resolve, reject) => {
    const data = JSON.stringify(body);
    const req = https.request(`${peer.WORKER_URL}/${method}`, {
      method: 'POST', ca: readFileSync(peer.WORKER_CA), auth: `${peer.WORKER_USER}:${peer.WORKER_PASS}`,
      headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data) },
    }, (res) => {
      let text = '';
      res.on('data', (chunk) => { text += chunk; });
      res.on('end', () => (res.statusCode === 200 ? resolve(JSON.parse(text)) : reject(new Error(`${method}: ${res.statusCode} ${text}`))));
    });
    req.on('error', reject);
    req.end(data);
  });
}
const remotesOn = async (peer) => (await rc(peer, 'config/listremotes')).remotes || [];

async function register(name, peer, { password = peer.WORKER_PASS, tags = ['dmz'] } = {}) {
  const r = await admin.call('POST', '/api/admin/workers', {
    Name: name, URL: peer.WORKER_URL, User: peer.WORKER_USER, Password: password,
    CACert: readFileSync(peer.WORKER_CA, 'utf8'), Tags: tags, LocalRoots: [shared], MaxRuns: 2,
  });
  assert.equal(r.status, 201, r.text);
  return r.json.worker;
}

const getRun = async (id) => (await admin.call('GET', `/api/job-runs/${id}`)).json;
async function runToEnd(jobId) {
  const r = await admin.call('POST', `/api/jobs/${jobId}/run`);
  assert.equal(r.status, 202, r.text);
  const id = r.json.run_id;
  let answer;
  await waitFor(async () => {
    answer = await getRun(id);
    return answer.run.EndTime !== null;
  }, { timeoutMs: 90000, what: `run ${id} to end` });
  return answer;
}

before(async () => {
  state = tempDir('ferrix-workers-');
  shared = join(state, 'shared');
  mkdirSync(join(shared, 'in'), { recursive: true });
  // Slow enough that a 4 MiB file is still moving when its worker is killed.
  for (const name of ['w1', 'w2']) {
    workers[name] = { peer: await startPeer('worker', state, name, '--bwlimit', '256k') };
  }
  server = await startFerrix({ config: { workers_poll_seconds: 1 } });
  const login = await apiClient(server.url).post('/api/login', { email: ADMIN_EMAIL, password: ADMIN_PASSWORD });
  admin = apiClient(server.url, login.json.token);
});

after(async () => {
  await server?.stop();
  if (state) {
    await stopPeers(state);
    rmSync(state, { recursive: true, force: true });
  }
});

test('a pinned job survives the loss of its worker, and nothing stays on the workers', async () => {
  for (const name of ['w1', 'w2']) {
    const w = await register(name, workers[name].peer);
    workers[name].id = w.ID;
    assert.equal(w.State, 'up', w.LastError);
  }
  // The same daemon as w2 under a wrong password: down with the daemon's
  // refusal as the reason, and never given a run.
  const bad = await register('w-bad', workers.w2.peer, { password: 'not-the-password' });
  assert.equal(bad.State, 'down');
  assert.match(bad.LastError, /refused the user name or password/);

  let r = await admin.call('POST', '/api/configs', {
    Name: 'dmz drop', SourceType: 'local', SourcePath: join(shared, 'in'), FilePattern: '*',
    DestinationType: 'local', DestinationPath: join(shared, 'out'),
    RcloneFlags: '--transfers 1', WorkerTag: 'dmz',
  });
  assert.equal(r.status, 201, r.text);
  assert.equal(r.json.config.WorkerTag, 'dmz');
  const configId = r.json.config.ID;
  r = await admin.call('POST', '/api/jobs', { ConfigID: configId, Schedule: '0 0 0 1 1 *', Enabled: false, TimeLimitSeconds: 120 });
  assert.equal(r.status, 201, r.text);
  const jobId = r.json.job.ID;

  writeFileSync(join(shared, 'in', 'a.txt'), 'alpha\n');
  writeFileSync(join(shared, 'in', 'big.bin'), Buffer.alloc(4 << 20, 120));
  writeFileSync(join(shared, 'in', 'c.txt'), 'charlie\n');

  r = await admin.call('POST', `/api/jobs/${jobId}/run`);
  assert.equal(r.status, 202, r.text);
  const runId = r.json.run_id;
  let live;
  await waitFor(async () => {
    live = await getRun(runId);
    return live.run.Worker && live.progress && live.progress.FilesDone === 1 && live.progress.CurrentFile === 'big.bin';
  }, { timeoutMs: 30000, what: 'the first file moved and big.bin under way' });
  const lostName = live.run.Worker;
  assert.ok(['w1', 'w2'].includes(lostName), lostName);
  const otherName = lostName === 'w1' ? 'w2' : 'w1';
  assert.equal((await remotesOn(workers[lostName].peer)).length, 2);
  process.kill(Number(workers[lostName].peer.WORKER_PID), 'SIGKILL');

  await waitFor(async () => (live = await getRun(runId)).run.EndTime !== null, { timeoutMs: 30000, what: 'the run to end' });
  assert.equal(live.run.Status, 'failed');
  assert.match(live.run.ErrorMessage, new RegExp(`^worker ${lostName} was lost`));
  assert.equal(live.run.Worker, lostName);
  assert.equal(live.run.FilesTransferred, 1);
  const byName = Object.fromEntries(live.files.map((f) => [f.SourceName, f]));
  assert.equal(byName['a.txt'].Status, 'moved');
  assert.equal(byName['big.bin'].Status, 'failed');
  assert.equal(byName['c.txt'].Status, 'skipped');
  assert.equal(readFileSync(join(shared, 'out', 'a.txt'), 'utf8'), 'alpha\n');
  assert.equal(readFileSync(join(shared, 'in', 'big.bin')).length, 4 << 20);
  // The run details page names the worker.
  const pages = await server.login();
  const page = await (await pages.get(`/job-runs/${runId}`)).text();
  assert.match(page, new RegExp(`Ran on[\\s\\S]{0,300}${lostName}`));

  // The next run goes to the other worker.
  rmSync(join(shared, 'in', 'big.bin'));
  const next = await runToEnd(jobId);
  assert.equal(next.run.Status, 'completed', next.run.ErrorMessage);
  assert.equal(next.run.Worker, otherName);
  assert.equal(readFileSync(join(shared, 'out', 'c.txt'), 'utf8'), 'charlie\n');
  assert.deepEqual(await remotesOn(workers[otherName].peer), []);

  r = await admin.call('GET', '/api/admin/workers');
  const states = Object.fromEntries(r.json.workers.map((w) => [w.Name, w]));
  assert.equal(states[lostName].State, 'down');
  assert.equal(states['w-bad'].State, 'down');
  assert.equal(states[otherName].State, 'up');
  r = await admin.call('GET', `/api/history?job_id=${jobId}`);
  assert.ok(r.json.runs.every((run) => run.Worker !== 'w-bad'), r.text);

  // The killed worker comes back (its definitions file kept, a new address
  // and password): the remotes the lost run left there are removed by the
  // next run it takes, and nothing else stays.
  process.kill(Number(workers[otherName].peer.WORKER_PID), 'SIGTERM');
  const back = await startPeer('worker', state, lostName, '--bwlimit', '256k');
  assert.match(readFileSync(back.WORKER_CONFIG, 'utf8'), /\[fxr\d+_source_\d+\]/);
  r = await admin.call('PUT', `/api/admin/workers/${workers[lostName].id}`, {
    URL: back.WORKER_URL, User: back.WORKER_USER, Password: back.WORKER_PASS,
  });
  assert.equal(r.status, 200, r.text);
  await waitFor(async () => {
    const list = (await admin.call('GET', '/api/admin/workers')).json.workers;
    return list.find((w) => w.Name === lostName).State === 'up' && list.find((w) => w.Name === otherName).State === 'down';
  }, { timeoutMs: 20000, what: `${lostName} up again and ${otherName} down` });
  writeFileSync(join(shared, 'in', 'd.txt'), 'delta\n');
  const last = await runToEnd(jobId);
  assert.equal(last.run.Status, 'completed', last.run.ErrorMessage);
  assert.equal(last.run.Worker, lostName);
  assert.deepEqual(await remotesOn(back), []);
  assert.doesNotMatch(readFileSync(back.WORKER_CONFIG, 'utf8'), /fxr/);
});

test('a pinned configuration with no worker up for its tag fails after its time limit', async () => {
  let r = await admin.call('POST', '/api/configs', {
    Name: 'nowhere', SourceType: 'local', SourcePath: join(shared, 'in'), FilePattern: '*.none',
    DestinationType: 'local', DestinationPath: join(shared, 'out'), WorkerTag: 'nowhere',
  });
  assert.equal(r.status, 201, r.text);
  r = await admin.call('POST', '/api/jobs', { ConfigID: r.json.config.ID, Schedule: '0 0 0 1 1 *', Enabled: false, TimeLimitSeconds: 2 });
  assert.equal(r.status, 201, r.text);
  const run = await runToEnd(r.json.job.ID);
  assert.equal(run.run.Status, 'failed');
  assert.equal(run.run.ErrorMessage, 'no worker with tag nowhere is available');
  assert.equal(run.run.Worker, '');
});

test('the worker tag and worker paths are checked when a configuration is saved', async () => {
  const base = {
    Name: 'bad', SourceType: 'local', SourcePath: join(shared, 'in'), FilePattern: '*',
    DestinationType: 'local', DestinationPath: join(shared, 'out'),
  };
  for (const [change, message] of [
    [{ WorkerTag: 'dmz zone' }, /worker tag "dmz zone" is not a tag word/],
    [{ WorkerTag: 'dmz', DestinationPath: 'relative/out' }, /on a worker a local path must be absolute and free of "\.\."/],
    [{ WorkerTag: 'dmz', SourcePath: `${shared}/../in` }, /on a worker a local path must be absolute/],
  ]) {
    const r = await admin.call('POST', '/api/configs', { ...base, ...change });
    assert.equal(r.status, 400, r.text);
    assert.match(r.json.error, message);
  }
  assert.ok(!existsSync(join(shared, 'bad')));
});

test('the server neither lists nor tests a local folder of a worker on its own disk', async () => {
  const pages = await server.login();
  // The server's own remote definitions folder: refused for a configuration
  // of this server, and never listed in the name of a worker either.
  const form = {
    name: 'probe', file_pattern: '*', output_pattern: '', archive_enabled: 'false', archive_path: '',
    rclone_flags: '', worker_tag: 'dmz', source_type: 'local', source_path: join(server.dir, 'configs'),
    destination_type: 'local', destination_path: join(shared, 'out'), side: 'source',
    browse_path: join(server.dir, 'configs'),
  };
  for (const route of ['/browse-directory', '/test-connection', '/configs/preview']) {
    const res = await pages.htmx('POST', route, { form });
    const text = await res.text();
    assert.match(text, /source path is on the disk of a worker with tag dmz: this server cannot list or test it/, `${route}: ${text}`);
    assert.doesNotMatch(text, /config_\d+\.conf|"folders"/, route);
  }
});
