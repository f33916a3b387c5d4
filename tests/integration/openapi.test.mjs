// The OpenAPI document against the running server: the document is valid
// OpenAPI 3.1, and every route it lists is called for real, each answer
// checked against the schema the document gives for its status. An operation
// the test never reached with a success fails the test, and so does an answer
// whose status the document does not list.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import Ajv2020 from 'ajv/dist/2020.js';
import addFormats from 'ajv-formats';
import { Validator } from '@seriousme/openapi-schema-validator';
import { startFerrix, waitFor, ADMIN_EMAIL, ADMIN_PASSWORD } from '../lib/harness.mjs';
import { apiClient } from '../lib/api_client.mjs';

let server, doc, ajv;
const seen = []; // every answer checked

before(async () => {
  server = await startFerrix();
  const r = await fetch(server.url + '/api/openapi.json');
  assert.equal(r.status, 200);
  doc = await r.json();
  ajv = new Ajv2020({ strict: false, allErrors: true });
  addFormats(ajv);
  ajv.addSchema({ ...doc, $id: 'openapi' });
});
after(async () => { await server?.stop(); });

// "/api/jobs/12/run" -> "/api/jobs/{id}/run", by the document's own paths.
function templateOf(path) {
  const bare = path.split('?')[0];
  for (const t of Object.keys(doc.paths)) {
    const re = new RegExp('^' + t.replace(/\{[^}]+\}/g, '[^/]+') + '$');
    if (re.test(bare)) return t;
  }
  return null;
}
const pointer = (...parts) => parts.map((p) => String(p).replaceAll('~', '~0').replaceAll('/', '~1')).join('/');

// Checks one answer against the document and records it.
function check(r, expected) {
  const where = `${r.method} ${r.path} -> ${r.status}: ${r.text.slice(0, 300)}`;
  if (expected !== undefined) assert.equal(r.status, expected, where);
  assert.ok(!/handler stub/i.test(r.text), `${where}: a fixed stub answer`);
  const t = templateOf(r.path);
  assert.ok(t, `${where}: path not in the document`);
  const op = doc.paths[t][r.method.toLowerCase()];
  assert.ok(op, `${where}: method not in the document`);
  const answer = op.responses[String(r.status)];
  assert.ok(answer, `${where}: status not in the document`);
  const [type] = Object.keys(answer.content || {});
  if (type === 'application/json') {
    assert.equal(r.type, 'application/json; charset=utf-8', where);
    const validate = ajv.getSchema('openapi#/' + pointer('paths', t, r.method.toLowerCase(), 'responses', r.status, 'content', type, 'schema'))
      || ajv.compile({ $ref: 'openapi#/' + pointer('paths', t, r.method.toLowerCase(), 'responses', r.status, 'content', type, 'schema') });
    assert.ok(validate(r.json), `${where}\n${JSON.stringify(validate.errors, null, 2)}`);
  } else if (type) {
    assert.ok(r.type.startsWith(type), where);
  }
  seen.push({ template: t, method: r.method.toLowerCase(), status: r.status });
  return r;
}

test('the document is valid OpenAPI 3.1', async () => {
  const validator = new Validator();
  const result = await validator.validate(doc);
  assert.equal(doc.openapi, '3.1.0');
  assert.ok(result.valid, JSON.stringify(result.errors, null, 2));
});

test('every route answers as the document says', async () => {
  const anon = apiClient(server.url);
  check(await anon.post('/api/login', { email: ADMIN_EMAIL, password: 'wrong' }), 401);
  check(await anon.call('POST', '/api/login', undefined, { raw: '{' }), 400);
  const login = check(await anon.post('/api/login', { email: ADMIN_EMAIL, password: ADMIN_PASSWORD }), 200);
  const admin = apiClient(server.url, login.json.token);
  check(await anon.get('/api/openapi.json'), 200);
  check(await anon.get('/api/docs'), 200);
  check(await anon.get('/api/jobs'), 401);

  // Accounts: a second one, without administrator rights.
  check(await admin.post('/api/admin/users', { Email: 'weak@example.test', Password: 'short' }), 400);
  const made = check(await admin.post('/api/admin/users', { Email: 'user@example.test', Password: 'Us3r!Strong#Pass' }), 201);
  const userId = made.json.user.ID;
  check(await admin.get('/api/admin/users'), 200);
  check(await admin.get(`/api/admin/users/${userId}`), 200);
  check(await admin.get('/api/admin/users/999999'), 404);
  check(await admin.put(`/api/admin/users/${userId}`, { Email: 'user2@example.test' }), 200);
  check(await admin.put(`/api/admin/users/${login.json.user.id}`, { IsAdmin: false }), 400);
  check(await admin.post(`/api/admin/users/${userId}/unlock`), 200);
  check(await admin.post('/api/admin/users/999999/unlock'), 404);
  const userLogin = check(await anon.post('/api/login', { email: 'user2@example.test', password: 'Us3r!Strong#Pass' }), 200);
  const user = apiClient(server.url, userLogin.json.token);
  check(await user.get('/api/admin/users'), 403);

  // Worker hosts: nothing answers on the discard port, so this one is down.
  check(await admin.post('/api/admin/workers', { Name: 'w', URL: 'http://dmz.example.test:5572' }), 400);
  const worker = check(await admin.post('/api/admin/workers', { Name: 'edge', URL: 'http://127.0.0.1:9', User: 'u', Password: 'p', Tags: ['dmz'] }), 201);
  const workerId = worker.json.worker.ID;
  check(await admin.post('/api/admin/workers', { Name: 'edge', URL: 'http://127.0.0.1:9' }), 409);
  check(await admin.get('/api/admin/workers'), 200);
  check(await admin.get(`/api/admin/workers/${workerId}`), 200);
  check(await admin.get('/api/admin/workers/999999'), 404);
  check(await admin.put(`/api/admin/workers/${workerId}`, { MaxRuns: 3 }), 200);
  check(await admin.put(`/api/admin/workers/${workerId}`, { MaxRuns: 0 }), 400);
  check(await admin.put('/api/admin/workers/999999', { MaxRuns: 3 }), 404);
  check(await user.get('/api/admin/workers'), 403);
  check(await admin.delete(`/api/admin/workers/${workerId}`), 200);
  check(await admin.delete(`/api/admin/workers/${workerId}`), 404);

  // Keys.
  check(await user.post('/api/keys', { Name: '' }), 400);
  const key = check(await user.post('/api/keys', { Name: 'script' }), 201);
  const keyed = apiClient(server.url, key.json.key);
  check(await keyed.get('/api/keys'), 200);
  check(await admin.get('/api/keys?all=true'), 200);
  const adminKey = check(await admin.post('/api/keys', { Name: 'admin script', ExpiresAt: '2999-01-01T00:00:00Z' }), 201);
  check(await user.delete(`/api/keys/${adminKey.json.api_key.ID}`), 403);
  check(await user.delete('/api/keys/999999'), 404);

  // Configurations and jobs, local to local in the server's folder.
  const src = join(server.dir, 'xfer', 'in');
  const dst = join(server.dir, 'xfer', 'out');
  mkdirSync(src, { recursive: true });
  mkdirSync(dst, { recursive: true });
  writeFileSync(join(src, 'a.txt'), 'alpha');
  const config = { Name: 'docs check', SourceType: 'local', SourcePath: src, DestinationType: 'local', DestinationPath: dst };
  check(await admin.post('/api/configs', { Name: 7 }), 400);
  const cfg = check(await admin.post('/api/configs', config), 201).json.config;
  const spare = check(await admin.post('/api/configs', { ...config, Name: 'spare' }), 201).json.config;
  check(await admin.get('/api/configs'), 200);
  check(await admin.get(`/api/configs/${cfg.ID}`), 200);
  check(await user.get(`/api/configs/${cfg.ID}`), 403);
  check(await admin.get('/api/configs/abc'), 404);
  check(await admin.put(`/api/configs/${cfg.ID}`, { Name: 'docs check 2' }), 200);

  check(await admin.post('/api/jobs', { ConfigID: cfg.ID, Schedule: 'every day' }), 400);
  check(await keyed.post('/api/jobs', { ConfigID: cfg.ID, Schedule: '0 0 0 1 1 *' }), 403);
  const job = check(await admin.post('/api/jobs', { ConfigID: cfg.ID, Schedule: '0 0 0 1 1 *', Enabled: false }), 201).json.job;
  check(await admin.get('/api/jobs'), 200);
  check(await admin.get('/api/jobs?all=true'), 200);
  check(await admin.get(`/api/jobs/${job.ID}`), 200);
  check(await keyed.get(`/api/jobs/${job.ID}`), 403);
  check(await admin.get('/api/jobs/999999'), 404);
  check(await admin.put(`/api/jobs/${job.ID}`, { Retries: 2, RetryDelaySeconds: 5 }), 200);
  check(await admin.put(`/api/jobs/${job.ID}`, { TimeLimitSeconds: 0 }), 400);
  check(await admin.delete(`/api/configs/${cfg.ID}`), 400);
  check(await admin.delete(`/api/configs/${spare.ID}`), 200);

  // A real run, followed to its end.
  check(await keyed.post(`/api/jobs/${job.ID}/run`), 403);
  const started = check(await admin.post(`/api/jobs/${job.ID}/run`), 202);
  const runId = started.json.run_id;
  assert.ok(runId > 0);
  const done = await waitFor(async () => {
    const r = await admin.get(`/api/job-runs/${runId}`);
    return r.json.run.EndTime ? r : null;
  }, { timeoutMs: 60000, what: 'the run to end' });
  check(done, 200);
  check(await admin.get(`/api/job-runs/${runId}?files_limit=0`), 400);
  check(await keyed.get(`/api/job-runs/${runId}`), 403);
  check(await admin.get('/api/job-runs/999999'), 404);
  check(await admin.post(`/api/job-runs/${runId}/cancel`), 409);
  check(await keyed.post(`/api/job-runs/${runId}/cancel`), 403);
  check(await admin.post('/api/job-runs/999999/cancel'), 404);
  check(await admin.get(`/api/history?job_id=${job.ID}&status=completed&since=2000-01-01T00:00:00Z`), 200);
  check(await admin.get('/api/history?page_size=0'), 400);
  check(await admin.get('/api/history?job_id=999999'), 404);
  check(await keyed.get(`/api/history?job_id=${job.ID}`), 403);
  check(await admin.get('/api/dashboard'), 200);
  check(await keyed.get('/api/dashboard'), 200);

  // A slow run (the tool held to 20 KiB/s) is cancelled while under way.
  writeFileSync(join(src, 'big.bin'), Buffer.alloc(4 << 20, 7));
  const slow = check(await admin.post('/api/configs', { ...config, Name: 'slow', RcloneFlags: '--bwlimit 20k' }), 201).json.config;
  const slowJob = check(await admin.post('/api/jobs', { ConfigID: slow.ID, Schedule: '0 0 0 1 1 *', Enabled: false }), 201).json.job;
  const slowRun = check(await admin.post(`/api/jobs/${slowJob.ID}/run`), 202).json.run_id;
  await waitFor(async () => (await admin.get(`/api/job-runs/${slowRun}`)).json.progress, { what: 'progress of the slow run' });
  check(await admin.get(`/api/job-runs/${slowRun}`), 200);
  check(await admin.get('/api/dashboard'), 200);
  check(await admin.post(`/api/jobs/${slowJob.ID}/run`), 409);
  check(await admin.post(`/api/job-runs/${slowRun}/cancel`), 200);
  const cancelled = await waitFor(async () => {
    const r = await admin.get(`/api/job-runs/${slowRun}`);
    return r.json.run.EndTime ? r : null;
  }, { timeoutMs: 30000, what: 'the cancelled run to end' });
  check(cancelled, 200);
  assert.equal(cancelled.json.run.Status, 'failed');
  assert.match(cancelled.json.run.ErrorMessage, /cancelled by admin@ferrix\.test/);

  check(await keyed.delete(`/api/jobs/${job.ID}`), 403);
  check(await admin.delete(`/api/jobs/${job.ID}`), 200);
  check(await admin.delete(`/api/jobs/${job.ID}`), 404);

  check(await keyed.delete(`/api/keys/${key.json.api_key.ID}`), 200);
  check(await keyed.get('/api/keys'), 401);
  check(await admin.delete(`/api/admin/users/${login.json.user.id}`), 400);
  check(await admin.delete(`/api/admin/users/${userId}`), 200);

  // Every operation of the document was reached with a success.
  const missing = [];
  for (const [t, item] of Object.entries(doc.paths)) {
    for (const method of Object.keys(item)) {
      if (!seen.some((s) => s.template === t && s.method === method && s.status < 300)) missing.push(`${method} ${t}`);
    }
  }
  assert.deepEqual(missing, []);
});
