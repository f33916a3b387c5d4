// A script's view of Ferrix: with nothing but the JSON interface and an API
// key it makes a configuration between two folders of a real SFTP server and
// a job, runs it, follows the run to its end and reads what became of each
// file. Then what keys, jobs and accounts must refuse.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { startFerrix, waitFor, ADMIN_EMAIL, ADMIN_PASSWORD } from '../lib/harness.mjs';
import { startPeers, toolEnv } from '../lib/peers.mjs';
import { apiClient } from '../lib/api_client.mjs';

let server, peers, anon, admin, adminLogin;

before(async () => {
  peers = await startPeers(['sftp']);
  server = await startFerrix({ env: toolEnv(peers) });
  anon = apiClient(server.url);
  adminLogin = (await anon.post('/api/login', { email: ADMIN_EMAIL, password: ADMIN_PASSWORD })).json;
  admin = apiClient(server.url, adminLogin.token);
});
after(async () => {
  await server?.stop();
  await peers?.stop();
});

const sql = (statement) =>
  execFileSync('sqlite3', ['-cmd', '.timeout 5000', join(server.dir, 'data', 'ferrix', 'ferrix.db'), statement], {
    encoding: 'utf8',
  }).trim();

async function newKey(client, name = 'script', extra = {}) {
  const r = await client.post('/api/keys', { Name: name, ...extra });
  assert.equal(r.status, 201, r.text);
  return r.json;
}

test('a script with an API key moves files between SFTP folders and reads each file\'s fate', async () => {
  const { key, api_key: listed } = await newKey(admin);
  assert.match(key, /^fxk_[A-Za-z0-9_-]{43}$/);
  assert.ok(key.startsWith(listed.Prefix));
  // Only the digest is stored: the key itself is nowhere in the store.
  assert.equal(sql(`SELECT count(*) FROM api_keys WHERE digest LIKE '%${key.slice(4, 20)}%' OR prefix = '${key}'`), '0');
  const script = apiClient(server.url, key);

  const { SFTP_HOST, SFTP_PORT, SFTP_USER, SFTP_PASS, SFTP_ROOT } = peers.sftp;
  mkdirSync(join(SFTP_ROOT, 'in'), { recursive: true });
  mkdirSync(join(SFTP_ROOT, 'out'), { recursive: true });
  writeFileSync(join(SFTP_ROOT, 'in', 'a.txt'), 'alpha');
  writeFileSync(join(SFTP_ROOT, 'in', 'b.txt'), 'bravo!');
  writeFileSync(join(SFTP_ROOT, 'in', 'notes.log'), 'not matched');
  const sftp = (side) => ({
    [`${side}Host`]: SFTP_HOST, [`${side}Port`]: Number(SFTP_PORT),
    [`${side}User`]: SFTP_USER, [`${side}Password`]: SFTP_PASS,
  });
  // Every name lands on one output name: the second file loses the collision.
  let r = await script.post('/api/configs', {
    Name: 'sftp in to out', SourceType: 'sftp', SourcePath: '/in', ...sftp('Source'),
    DestinationType: 'sftp', DestinationPath: '/out', DestHost: SFTP_HOST, DestPort: Number(SFTP_PORT),
    DestUser: SFTP_USER, DestPassword: SFTP_PASS, FilePattern: '*.txt', OutputPattern: 'daily.txt',
  });
  assert.equal(r.status, 201, r.text);
  const config = r.json.config;
  assert.equal(config.SourcePassword, '', 'a password is never answered');

  r = await script.post('/api/jobs', { ConfigID: config.ID, Schedule: '0 0 0 1 1 *', Enabled: false });
  assert.equal(r.status, 201, r.text);
  const job = r.json.job;
  assert.equal(job.Name, 'sftp in to out');

  r = await script.post(`/api/jobs/${job.ID}/run`);
  assert.equal(r.status, 202, r.text);
  const runId = r.json.run_id;
  assert.ok(Number.isInteger(runId) && runId > 0);

  const done = await waitFor(async () => {
    const got = await script.get(`/api/job-runs/${runId}`);
    assert.equal(got.status, 200, got.text);
    return got.json.run.EndTime ? got.json : null;
  }, { timeoutMs: 60000, what: 'the run to end' });
  assert.equal(done.run.Status, 'completed_with_errors');
  assert.equal(done.run.FilesTransferred, 1);
  assert.equal(done.progress, null);
  assert.deepEqual(done.file_counts, { total: 2, moved: 1, failed: 1, skipped: 0 });
  const byName = Object.fromEntries(done.files.map((f) => [f.SourceName, f]));
  assert.deepEqual(Object.keys(byName).sort(), ['a.txt', 'b.txt']);
  const moved = done.files.find((f) => f.Status === 'moved');
  const failed = done.files.find((f) => f.Status === 'failed');
  assert.equal(moved.OutputName, 'daily.txt');
  assert.ok(failed.Error.length > 0, 'a failed file says why');
  assert.equal(readFileSync(join(SFTP_ROOT, 'out', 'daily.txt'), 'utf8'), moved.SourceName === 'a.txt' ? 'alpha' : 'bravo!');
  assert.ok(existsSync(join(SFTP_ROOT, 'in', failed.SourceName)), 'the failed file stays in the source');
  assert.ok(existsSync(join(SFTP_ROOT, 'in', 'notes.log')));

  // The history finds the run by job and status.
  r = await script.get(`/api/history?job_id=${job.ID}&status=completed_with_errors`);
  assert.equal(r.status, 200, r.text);
  assert.equal(r.json.total, 1);
  assert.equal(r.json.runs[0].ID, runId);
  assert.equal(r.json.runs[0].JobName, 'sftp in to out');

  // The key's last use is recorded; revoked, it opens nothing.
  r = await script.get('/api/keys');
  assert.ok(r.json.api_keys.find((k) => k.ID === listed.ID).LastUsedAt);
  assert.equal((await script.delete(`/api/keys/${listed.ID}`)).status, 200);
  r = await script.get('/api/jobs');
  assert.equal(r.status, 401);
  assert.deepEqual(r.json, { error: 'Invalid or expired API key' });
});

test('keys stop with their account, its administrator right or their expiry', async () => {
  const made = await admin.post('/api/admin/users', { Email: 'ops@example.test', Password: 'Op5!Strong#Pass', IsAdmin: true });
  assert.equal(made.status, 201, made.text);
  const opsId = made.json.user.ID;
  const opsToken = (await anon.post('/api/login', { email: 'ops@example.test', password: 'Op5!Strong#Pass' })).json.token;
  const ops = apiClient(server.url, opsToken);
  const opsKey = apiClient(server.url, (await newKey(ops, 'ops admin key')).key);
  assert.equal((await opsKey.get('/api/admin/users')).status, 200);

  // Administrators see and revoke every account's keys.
  const spare = await newKey(ops, 'spare');
  let r = await admin.get('/api/keys?all=true');
  assert.ok(r.json.api_keys.some((k) => k.ID === spare.api_key.ID && k.UserID === opsId));
  r = await admin.get('/api/keys');
  assert.ok(!r.json.api_keys.some((k) => k.UserID === opsId), 'without all=true: own keys only');
  assert.equal((await admin.delete(`/api/keys/${spare.api_key.ID}`)).status, 200);

  // Demoted: the key made with administrator rights stops at once, and so do
  // the account's sessions.
  r = await admin.put(`/api/admin/users/${opsId}`, { IsAdmin: false });
  assert.equal(r.status, 200, r.text);
  assert.equal(r.json.user.IsAdmin, false);
  assert.equal((await opsKey.get('/api/jobs')).status, 401);
  assert.equal((await ops.get('/api/jobs')).status, 401);

  // A key of an ordinary account works until the account is deleted.
  const opsToken2 = (await anon.post('/api/login', { email: 'ops@example.test', password: 'Op5!Strong#Pass' })).json.token;
  const plainKey = apiClient(server.url, (await newKey(apiClient(server.url, opsToken2), 'plain')).key);
  assert.equal((await plainKey.get('/api/jobs')).status, 200);
  assert.equal((await plainKey.get('/api/admin/users')).status, 403);
  assert.equal((await admin.delete(`/api/admin/users/${opsId}`)).status, 200);
  assert.equal((await plainKey.get('/api/jobs')).status, 401);
  assert.equal(sql(`SELECT count(*) FROM api_keys WHERE user_id = ${opsId}`), '0');

  // Expiry: in the past is refused at creation; one that has passed refuses.
  r = await admin.post('/api/keys', { Name: 'old', ExpiresAt: '2001-01-01T00:00:00Z' });
  assert.equal(r.status, 400);
  const soon = await newKey(admin, 'soon', { ExpiresAt: new Date(Date.now() + 3600e3).toISOString() });
  sql(`UPDATE api_keys SET expires_at = '2001-01-01 00:00:00+00:00' WHERE id = ${soon.api_key.ID}`);
  assert.equal((await apiClient(server.url, soon.key).get('/api/jobs')).status, 401);
  // A made-up key of the right shape is refused like any other.
  assert.equal((await apiClient(server.url, 'fxk_' + 'A'.repeat(43)).get('/api/jobs')).status, 401);
});

test('a job is checked before it is saved and the scheduler follows every change', async () => {
  const src = join(server.dir, 'sched', 'in');
  mkdirSync(src, { recursive: true });
  const cfg = (await admin.post('/api/configs', {
    Name: 'sched', SourceType: 'local', SourcePath: src, DestinationType: 'local', DestinationPath: join(server.dir, 'sched', 'out'),
  })).json.config;
  const before = sql('SELECT count(*) FROM jobs');
  for (const [body, text] of [
    [{ ConfigID: cfg.ID, Schedule: '61 * * * *' }, /^Invalid schedule: invalid cron expression '61 \* \* \* \*'/],
    [{ ConfigID: cfg.ID }, /Schedule is required/],
    [{ Schedule: '0 0 * * *' }, /ConfigID is required/],
    [{ ConfigID: 999999, Schedule: '0 0 * * *' }, /Invalid configuration selected/],
    [{ ConfigID: cfg.ID, Schedule: '0 0 * * *', Retries: 11 }, /Retries: must be a whole number from 0 to 10/],
    [{ ConfigID: cfg.ID, Schedule: '0 0 * * *', Enabled: 'yes' }, /Enabled: expected a boolean/],
  ]) {
    const r = await admin.post('/api/jobs', body);
    assert.equal(r.status, 400, r.text);
    assert.match(r.json.error, text);
  }
  assert.equal(sql('SELECT count(*) FROM jobs'), before, 'nothing refused was saved');

  // Five fields are read with second 0; enabled, the job has its next firing.
  let r = await admin.post('/api/jobs', { ConfigID: cfg.ID, Schedule: '30 4 1 1 *', Name: 'yearly' });
  assert.equal(r.status, 201, r.text);
  const job = r.json.job;
  assert.equal(job.Enabled, true);
  assert.ok(job.NextRun && new Date(job.NextRun) > new Date());
  assert.match(server.stdout(), new RegExp(`Scheduling job ${job.ID} \\(enabled: true`));

  // A bad schedule on update changes nothing, in the store or the scheduler.
  r = await admin.put(`/api/jobs/${job.ID}`, { Schedule: 'nonsense' });
  assert.equal(r.status, 400);
  assert.equal(sql(`SELECT schedule FROM jobs WHERE id = ${job.ID}`), '30 4 1 1 *');
  r = await admin.get(`/api/jobs/${job.ID}`);
  assert.ok(r.json.job.NextRun);

  // Partial update: only the named fields change; disabled, it leaves the scheduler.
  r = await admin.put(`/api/jobs/${job.ID}`, { Enabled: false, ID: 12345, CreatedBy: 999 });
  assert.equal(r.status, 200, r.text);
  assert.equal(r.json.job.Name, 'yearly');
  assert.equal(r.json.job.ID, job.ID);
  assert.equal(r.json.job.CreatedBy, adminLogin.user.id);
  assert.match(server.stdout(), new RegExp(`Job ${job.ID} is disabled, skipping scheduling`));
  assert.equal((await admin.delete(`/api/jobs/${job.ID}`)).status, 200);
  assert.equal(sql(`SELECT count(*) FROM jobs WHERE id = ${job.ID}`), '0');
});

test('user administration never shows a hash and keeps its rules', async () => {
  let r = await admin.get('/api/admin/users');
  assert.ok(!r.text.includes('$2a$') && !/PasswordHash/.test(r.text));
  r = await admin.post('/api/admin/users', { Email: 'not-an-address', Password: 'Us3r!Strong#Pass' });
  assert.equal(r.status, 400);
  assert.match(r.json.error, /^Invalid email/);
  r = await admin.post('/api/admin/users', { Email: 'pat@example.test', Password: 'password' });
  assert.equal(r.status, 400);
  assert.match(r.json.error, /^Invalid password/);
  r = await admin.post('/api/admin/users', { Email: ADMIN_EMAIL, Password: 'Us3r!Strong#Pass' });
  assert.equal(r.status, 400);
  assert.equal(r.json.error, 'Email already exists');
  r = await admin.post('/api/admin/users', { Email: 'pat@example.test', Password: 'Pat!Strong#Pass1' });
  assert.equal(r.status, 201);
  const pat = r.json.user;
  assert.ok(!('PasswordHash' in pat));

  // A new password follows the rules and ends the account's sessions.
  const patToken = (await anon.post('/api/login', { email: 'pat@example.test', password: 'Pat!Strong#Pass1' })).json.token;
  r = await admin.put(`/api/admin/users/${pat.ID}`, { Password: 'Pat!Strong#Pass1' });
  assert.equal(r.status, 400, 'the current password again');
  r = await admin.put(`/api/admin/users/${pat.ID}`, { Password: 'Pat!Other#Pass22' });
  assert.equal(r.status, 200, r.text);
  assert.equal((await apiClient(server.url, patToken).get('/api/jobs')).status, 401);

  // Locked by failed sign-ins, unlocked by an administrator.
  for (let i = 0; i < 5; i++) await anon.post('/api/login', { email: 'pat@example.test', password: 'wrong' });
  r = await admin.get(`/api/admin/users/${pat.ID}`);
  assert.equal(r.json.user.Locked, true);
  assert.equal(r.json.user.FailedLoginAttempts, 5);
  assert.equal((await admin.post(`/api/admin/users/${pat.ID}/unlock`)).status, 200);
  r = await admin.get(`/api/admin/users/${pat.ID}`);
  assert.equal(r.json.user.Locked, false);

  r = await admin.delete(`/api/admin/users/${adminLogin.user.id}`);
  assert.equal(r.status, 400);
  assert.equal(r.json.error, 'Cannot delete your own account');
  r = await admin.put(`/api/admin/users/${adminLogin.user.id}`, { IsAdmin: false });
  assert.equal(r.status, 400);
  assert.equal(r.json.error, 'Cannot remove your own administrator rights');
});
