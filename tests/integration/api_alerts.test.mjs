// The alert settings of a job through the JSON interface: the same checks as
// the job form, the webhook secret write-only (kept beside the store, shown
// once when the server makes it), and nothing saved for a refused body.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { startFerrix, ADMIN_EMAIL, ADMIN_PASSWORD } from '../lib/harness.mjs';
import { apiClient } from '../lib/api_client.mjs';

let server, admin, configID;

before(async () => {
  server = await startFerrix();
  const login = (await apiClient(server.url).post('/api/login', { email: ADMIN_EMAIL, password: ADMIN_PASSWORD })).json;
  admin = apiClient(server.url, login.token);
  const src = join(server.dir, 'alerts', 'in');
  mkdirSync(src, { recursive: true });
  const r = await admin.post('/api/configs', {
    Name: 'alerts', SourceType: 'local', SourcePath: src, DestinationType: 'local', DestinationPath: join(server.dir, 'alerts', 'out'),
  });
  assert.equal(r.status, 201, r.text);
  configID = r.json.config.ID;
});
after(async () => {
  await server?.stop();
});

const db = () => join(server.dir, 'data', 'ferrix', 'ferrix.db');
const sql = (statement) => execFileSync('sqlite3', ['-cmd', '.timeout 5000', db(), statement], { encoding: 'utf8' }).trim();
const secretFile = (id) => join(server.dir, 'data', 'ferrix', 'keys', `job_${id}_webhook.secret`);

test('a job made through the API keeps its alert settings and never answers its secret', async () => {
  const secret = 'a-secret-of-the-script-0123';
  let r = await admin.post('/api/jobs', {
    ConfigID: configID, Schedule: '0 3 * * *', NotifyOnSuccess: true, NotifyOwner: false,
    NotifyEmails: ['ops@example.test', 'oncall@example.test'],
    WebhookURL: 'http://127.0.0.1:9/hook', WebhookSecret: secret,
  });
  assert.equal(r.status, 201, r.text);
  const job = r.json.job;
  assert.equal(job.NotifyOnFailure, true, 'failure alerts are on unless a body says otherwise');
  assert.equal(job.NotifyOnSuccess, true);
  assert.equal(job.NotifyOwner, false);
  assert.deepEqual(job.NotifyEmails, ['ops@example.test', 'oncall@example.test']);
  assert.equal(job.WebhookURL, 'http://127.0.0.1:9/hook');
  assert.equal(job.WebhookSecret, '', 'a typed secret is not echoed');
  assert.equal(readFileSync(secretFile(job.ID), 'utf8').trim(), secret);
  assert.ok(!readFileSync(db()).includes(Buffer.from(secret)), 'the secret is not in the store');

  r = await admin.get(`/api/jobs/${job.ID}`);
  assert.equal(r.json.job.WebhookSecret, '');
  assert.deepEqual(r.json.job.NotifyEmails, ['ops@example.test', 'oncall@example.test']);

  // A webhook without a secret gets one made, shown in that answer only.
  r = await admin.post('/api/jobs', { ConfigID: configID, Schedule: '0 4 * * *', WebhookURL: 'https://hooks.example.test/x' });
  assert.equal(r.status, 201, r.text);
  const made = r.json.job.WebhookSecret;
  assert.ok(made.length >= 16, r.text);
  assert.equal(readFileSync(secretFile(r.json.job.ID), 'utf8').trim(), made);
  assert.equal((await admin.get(`/api/jobs/${r.json.job.ID}`)).json.job.WebhookSecret, '');

  // Deleting the job takes its secret along.
  assert.equal((await admin.delete(`/api/jobs/${job.ID}`)).status, 200);
  assert.ok(!existsSync(secretFile(job.ID)));
});

test('alert settings the job form refuses are refused through the API too, saving nothing', async () => {
  const before = sql('SELECT count(*) FROM jobs');
  for (const [body, text] of [
    [{ NotifyEmails: ['not an address'] }, /NotifyEmails/],
    [{ NotifyEmails: 'ops@example.test' }, /NotifyEmails: must be a list/],
    [{ WebhookURL: 'ftp://example.test/hook' }, /WebhookURL/],
    [{ WebhookURL: `${server.url}/api/jobs` }, /WebhookURL/],
    [{ WebhookURL: 'https://hooks.example.test/x', WebhookSecret: 'short' }, /WebhookSecret/],
    [{ NotifyOnFailure: 'yes' }, /NotifyOnFailure/],
  ]) {
    const r = await admin.post('/api/jobs', { ConfigID: configID, Schedule: '0 5 * * *', ...body });
    assert.equal(r.status, 400, `${JSON.stringify(body)}: ${r.text}`);
    assert.match(r.json.error, text);
  }
  assert.equal(sql('SELECT count(*) FROM jobs'), before);
});
