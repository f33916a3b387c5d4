// Alerts of ended runs against the real server, the real rclone, the test
// SMTP server and a webhook receiver on loopback: one mail per address and
// one signed webhook per run, retried deliveries recorded try by try, bad
// routes refused at save, the secret kept out of the store and shown once,
// the test button, the server-wide defaults, and a receiver that never
// answers holding up no run.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHmac } from 'node:crypto';
import { mkdirSync, readFileSync, statSync, writeFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { startFerrix, waitFor } from '../lib/harness.mjs';
import { startSmtp } from '../lib/smtp.mjs';
import { startReceiver } from '../lib/webhook_receiver.mjs';
import { createLocalConfig, sql } from '../lib/jobs_support.mjs';
import { textOf } from '../lib/runs.mjs';

const SECRET = 'test-secret-0123456789-abcdef';
let smtp, hook, server, admin, configId, brokenConfigId;

before(async () => {
  smtp = await startSmtp();
  hook = await startReceiver();
  server = await startFerrix({ config: { email: smtp.emailConfig() }, env: smtp.env });
  admin = await server.login();
  // A source folder that does not exist: every run of it fails.
  const missing = join(server.dir, 'alerts', 'missing');
  const out = join(server.dir, 'alerts', 'out');
  mkdirSync(out, { recursive: true });
  brokenConfigId = await createLocalConfig(admin, server, { name: 'broken', source: missing, dest: out });
  const src = join(server.dir, 'alerts', 'in');
  mkdirSync(src, { recursive: true });
  configId = await createLocalConfig(admin, server, { name: 'working', source: src, dest: out });
});

after(async () => {
  await server?.stop();
  await hook?.stop();
  await smtp?.stop();
});

function jobForm(fields) {
  return {
    name: 'Nightly', config_id: String(brokenConfigId), schedule: '0 0 0 1 1 *', enabled: 'false',
    time_limit_seconds: '600', retries: '0', retry_delay_seconds: '30',
    notify_on_failure: 'true', notify_on_success: 'false', notify_on_no_files: 'false',
    notify_owner: 'true', notify_emails: '', webhook_url: '', webhook_secret: '',
    ...fields,
  };
}

async function runAndWait(jobId) {
  const last = Number(sql(server, `SELECT COALESCE(max(id), 0) FROM job_histories WHERE job_id = ${jobId}`)[0][0]);
  const res = await admin.post(`/jobs/${jobId}/run`);
  assert.equal(res.status, 200, await res.text());
  return waitFor(() => {
    const rows = sql(server, `SELECT id, status FROM job_histories WHERE job_id = ${jobId} AND id > ${last} AND end_time IS NOT NULL ORDER BY id DESC`);
    return rows.length ? { id: Number(rows[0][0]), status: rows[0][1] } : null;
  }, { timeoutMs: 60000, what: `a run of job ${jobId}` });
}

function deliveries(runId) {
  return sql(server, `SELECT channel, target, status_code, error, attempt FROM notification_deliveries WHERE job_history_id = ${runId} ORDER BY id`)
    .map(([channel, target, code, error, attempt]) => ({ channel, target, code: Number(code), error, attempt: Number(attempt) }));
}

let jobId;

test('a failing run sends one mail per address and one signed webhook', async () => {
  const res = await admin.htmx('POST', '/jobs', {
    form: jobForm({ notify_emails: 'ops@example.org, OPS@example.org', webhook_url: hook.url('/ferrix'), webhook_secret: SECRET }),
  });
  const page = await res.text();
  assert.equal(res.status, 200, page);
  // The secret is shown this once, then never again.
  assert.match(page, new RegExp(SECRET));
  assert.equal(res.headers.get('cache-control'), 'no-store');
  jobId = Number(sql(server, "SELECT max(id) FROM jobs WHERE name = 'Nightly'")[0][0]);
  const edit = await (await admin.get(`/jobs/${jobId}`)).text();
  assert.doesNotMatch(edit, new RegExp(SECRET));
  assert.match(edit, /A secret is saved/);
  const file = join(server.dir, 'data', 'ferrix', 'keys', `job_${jobId}_webhook.secret`);
  assert.equal(readFileSync(file, 'utf8'), SECRET);
  assert.equal(statSync(file).mode & 0o777, 0o600);
  assert.deepEqual(sql(server, `SELECT notify_emails, webhook_url FROM jobs WHERE id = ${jobId}`),
    [['["ops@example.org"]', hook.url('/ferrix')]]);

  const run = await runAndWait(jobId);
  assert.equal(run.status, 'failed');
  const [req] = await hook.waitForRequests(1);
  const mails = await smtp.waitForMessages(2);
  assert.equal(req.method, 'POST');
  assert.equal(req.headers['content-type'], 'application/json');
  const expected = 'sha256=' + createHmac('sha256', SECRET).update(req.body).digest('hex');
  assert.equal(req.headers['x-ferrix-signature'], expected);
  const doc = JSON.parse(req.body);
  assert.equal(doc.event, 'run.failed');
  assert.deepEqual(doc.job, { id: jobId, name: 'Nightly' });
  assert.equal(doc.run.id, run.id);
  assert.equal(doc.run.status, 'failed');
  assert.equal(doc.link, `${server.url}/job-runs/${run.id}`);
  assert.match(doc.text, /^Job Nightly failed: status failed/);
  assert.ok(doc.run.errors.length >= 1, req.body);

  const to = mails.map((m) => m.headers.to).sort();
  assert.deepEqual(to, ['admin@ferrix.test', 'ops@example.org']);
  for (const m of mails) {
    assert.equal(m.headers.subject, '[Ferrix] Job Nightly failed');
    assert.match(m.headers['content-type'], /^multipart\/alternative; boundary="/);
    assert.match(m.body, /Content-Type: text\/plain; charset=UTF-8/);
    assert.match(m.body, /Content-Type: text\/html; charset=UTF-8/);
    assert.match(m.body, new RegExp(`Run details: ${server.url}/job-runs/${run.id}`));
    assert.match(m.body, /Status: failed/);
  }
  await waitFor(() => deliveries(run.id).length === 3, { what: 'three deliveries recorded' });
  const got = deliveries(run.id);
  assert.deepEqual(got.map((d) => [d.channel, d.code, d.error, d.attempt]), [
    ['email', 250, '', 1], ['email', 250, '', 1], ['webhook', 200, '', 1],
  ]);
  assert.equal(got[2].target, `http://127.0.0.1:${hook.port}/...`);
  // Nothing of the secret in the store, the backup it makes or the export.
  assert.ok(!readFileSync(join(server.dir, 'data', 'ferrix', 'ferrix.db')).includes(SECRET));
  const exported = await (await admin.get('/admin/export-jobs')).text();
  assert.ok(!exported.includes(SECRET));
  const details = textOf(await (await admin.get(`/job-runs/${run.id}`)).text());
  assert.match(details, /Notifications/);
  assert.match(details, /ops@example\.org/);
});

test('a failing receiver is tried three times, each try recorded, the run unchanged', async () => {
  hook.failNext(2, 503);
  const seen = hook.requests.length;
  const run = await runAndWait(jobId);
  await hook.waitForRequests(seen + 3);
  await waitFor(() => deliveries(run.id).filter((d) => d.channel === 'webhook').length === 3,
    { what: 'three webhook deliveries' });
  const tries = deliveries(run.id).filter((d) => d.channel === 'webhook');
  assert.deepEqual(tries.map((d) => [d.attempt, d.code, d.error]), [
    [1, 503, 'the receiver answered HTTP 503'],
    [2, 503, 'the receiver answered HTTP 503'],
    [3, 200, ''],
  ]);
  // The same document each time, signed alike.
  const bodies = new Set(hook.requests.slice(seen).map((r) => r.body));
  assert.equal(bodies.size, 1);
  assert.equal(sql(server, `SELECT status FROM job_histories WHERE id = ${run.id}`)[0][0], 'failed');
  const details = textOf(await (await admin.get(`/job-runs/${run.id}`)).text());
  assert.match(details, /notification failed: the receiver answered HTTP 503/);
});

test('a receiver that never answers holds up no run', async () => {
  hook.hangNext(1);
  const first = await runAndWait(jobId);
  // The next run may start at once: the webhook waits on its own thread. (The
  // job's turn is given back just after its row closes: a 409 in between is
  // tried again, for a few seconds only — well under the webhook's 10 s.)
  const res = await waitFor(async () => {
    const r = await admin.post(`/jobs/${jobId}/run`);
    const text = await r.text();
    return r.status === 409 ? null : { status: r.status, text };
  }, { timeoutMs: 3000, what: 'the next run to be accepted' });
  assert.equal(res.status, 200, res.text);
  const second = await waitFor(() => {
    const rows = sql(server, `SELECT id FROM job_histories WHERE job_id = ${jobId} AND id > ${first.id} AND end_time IS NOT NULL`);
    return rows.length ? Number(rows[0][0]) : null;
  }, { timeoutMs: 8000, what: 'the second run to end while the webhook hangs' });
  assert.ok(second > first.id);
  assert.equal(deliveries(first.id).filter((d) => d.channel === 'webhook' && d.error === '').length, 0);
  // The hanging try times out after 10 s and the next one gets through.
  await waitFor(() => deliveries(first.id).filter((d) => d.channel === 'webhook').length === 2,
    { timeoutMs: 30000, what: 'the try after the time-out' });
  const tries = deliveries(first.id).filter((d) => d.channel === 'webhook');
  assert.match(tries[0].error, /timed out/i);
  assert.equal(tries[1].code, 200);
});

test('bad routes are refused at save with a clear message, nothing saved', async () => {
  const before = sql(server, `SELECT * FROM jobs WHERE id = ${jobId}`);
  const cases = [
    [{ webhook_url: 'ftp://files.example.org/x' }, /only http and https/],
    [{ webhook_url: 'file:///etc/passwd' }, /only http and https/],
    [{ webhook_url: `http://127.0.0.1:${server.port}/api/jobs` }, /points at this server itself/],
    [{ webhook_url: `http://localhost:${server.port}/` }, /points at this server itself/],
    [{ webhook_url: `${server.url}/x` }, /points at this server itself/],
    [{ notify_emails: 'ops@example.org, not-an-address' }, /invalid e-mail address "not-an-address"/],
    [{ notify_emails: 'a@b.c\r\nBcc: x@evil.test' }, /invalid e-mail address/],
    [{ retries: '11' }, /Retries must be a whole number from 0 to 10/],
    [{ retry_delay_seconds: '0' }, /Retry delay must be/],
    [{ webhook_url: hook.url(), webhook_secret: 'short' }, /Webhook secret must be 16 to 256/],
  ];
  for (const [fields, message] of cases) {
    const res = await admin.htmx('POST', `/jobs/${jobId}`, { form: jobForm(fields) });
    const text = await res.text();
    assert.equal(res.status, 400, `${JSON.stringify(fields)}: ${text}`);
    assert.match(text, message);
  }
  assert.deepEqual(sql(server, `SELECT * FROM jobs WHERE id = ${jobId}`), before);
});

test('the test button sends a sample by each route and shows the outcome', async () => {
  const mailsBefore = (await smtp.messages()).length;
  const seen = hook.requests.length;
  const res = await admin.htmx('POST', '/notifications/test', {
    form: jobForm({ job_id: String(jobId), notify_emails: 'ops@example.org', webhook_url: hook.url('/test') }),
  });
  const html = await res.text();
  assert.equal(res.status, 200, html);
  const text = textOf(html);
  assert.match(text, /E-mail to admin@ferrix\.test \(250\) sent/);
  assert.match(text, /E-mail to ops@example\.org \(250\) sent/);
  assert.match(text, /Webhook http:\/\/127\.0\.0\.1:\d+\/\.\.\. \(200\) sent/);
  // Deliveries of earlier runs may still be arriving: the sample is the one sent to /test.
  const req = await waitFor(() => hook.requests.slice(seen).find((r) => r.path === '/test'),
    { what: 'the sample webhook' });
  assert.equal(JSON.parse(req.body).test, true);
  // Signed with the saved secret, which the form left empty.
  assert.equal(req.headers['x-ferrix-signature'], 'sha256=' + createHmac('sha256', SECRET).update(req.body).digest('hex'));
  const mails = (await smtp.waitForMessages(mailsBefore + 2)).slice(mailsBefore);
  assert.ok(mails.every((m) => m.headers.subject === '[Ferrix] Test: Job Nightly failed'));
  // Nothing recorded: no run took place.
  assert.equal(sql(server, 'SELECT count(*) FROM notification_deliveries WHERE job_history_id = 0')[0][0], '0');

  hook.failNext(1, 500);
  const failing = textOf(await (await admin.htmx('POST', '/notifications/test', {
    form: jobForm({ job_id: String(jobId), notify_owner: 'false', webhook_url: hook.url('/test') }),
  })).text());
  assert.match(failing, /notification failed: the receiver answered HTTP 500/);

  const none = await admin.htmx('POST', '/notifications/test', { form: jobForm({ notify_owner: 'false' }) });
  assert.equal(none.status, 400);
  assert.match(await none.text(), /Nothing to test/);
});

test('jobs that name no route use the server-wide defaults', async () => {
  let res = await admin.htmx('POST', '/admin/notifications', {
    form: { default_emails: 'team@example.org', default_webhook_url: 'gopher://x', default_webhook_secret: '' },
  });
  assert.equal(res.status, 400);
  assert.match(await res.text(), /only http and https/);
  res = await admin.htmx('POST', '/admin/notifications', {
    form: { default_emails: 'team@example.org', default_webhook_url: hook.url('/default'), default_webhook_secret: '' },
  });
  const saved = await res.text();
  assert.equal(res.status, 200, saved);
  const secret = saved.match(/id="default-webhook-secret"[^>]*>([0-9a-f]{64})</)[1];
  const cfg = JSON.parse(readFileSync(join(server.dir, 'data', 'ferrix', 'config.json'), 'utf8'));
  assert.deepEqual(cfg.notifications.default_emails, ['team@example.org']);
  assert.equal(cfg.jwt_secret, 'test-secret-' + server.port);  // the rest of the file kept
  const page = await (await admin.get('/admin/tools')).text();
  assert.ok(!page.includes(secret));
  assert.match(page, /team@example\.org/);

  res = await admin.htmx('POST', '/jobs', { form: jobForm({ name: 'Plain', notify_owner: 'false' }) });
  assert.equal(res.status, 302, await res.text());
  const plainId = Number(sql(server, "SELECT max(id) FROM jobs WHERE name = 'Plain'")[0][0]);
  const seen = hook.requests.length;
  const mailsBefore = (await smtp.messages()).length;
  const run = await runAndWait(plainId);
  const req = (await hook.waitForRequests(seen + 1)).find((r, i) => i >= seen && r.path === '/default');
  assert.ok(req);
  assert.equal(req.headers['x-ferrix-signature'], 'sha256=' + createHmac('sha256', secret).update(req.body).digest('hex'));
  const mails = (await smtp.waitForMessages(mailsBefore + 1)).slice(mailsBefore);
  assert.deepEqual(mails.map((m) => m.headers.to), ['team@example.org']);
  await waitFor(() => deliveries(run.id).length === 2, { what: 'two deliveries' });

  // A non-administrator cannot change them.
  const other = server.client();
  res = await other.post('/admin/notifications', { default_emails: 'x@example.org' });
  assert.notEqual(res.status, 200);
});

test('success and no-files alerts only when asked for', async () => {
  const src = join(server.dir, 'alerts', 'in');
  let res = await admin.htmx('POST', '/jobs', {
    form: jobForm({ name: 'Quiet', config_id: String(configId), notify_owner: 'false', notify_emails: 'ops@example.org' }),
  });
  assert.equal(res.status, 302, await res.text());
  const quietId = Number(sql(server, "SELECT max(id) FROM jobs WHERE name = 'Quiet'")[0][0]);
  const empty = await runAndWait(quietId);
  assert.equal(empty.status, 'completed');
  writeFileSync(join(src, 'a.txt'), 'alpha');
  const moved = await runAndWait(quietId);
  assert.equal(moved.status, 'completed');
  await new Promise((r) => setTimeout(r, 1500));
  assert.equal(deliveries(empty.id).length + deliveries(moved.id).length, 0);

  res = await admin.htmx('POST', `/jobs/${quietId}`, {
    form: jobForm({ name: 'Quiet', config_id: String(configId), notify_owner: 'false', notify_emails: 'ops@example.org', notify_on_success: 'true', notify_on_no_files: 'true' }),
  });
  assert.equal(res.status, 302, await res.text());
  const mailsBefore = (await smtp.messages()).length;
  await runAndWait(quietId);  // nothing left to move: "no files"
  writeFileSync(join(src, 'b.txt'), 'bravo');
  await runAndWait(quietId);
  const mails = (await smtp.waitForMessages(mailsBefore + 2)).slice(mailsBefore);
  assert.deepEqual(mails.map((m) => m.headers.subject).sort(),
    ['[Ferrix] Job Quiet found no files', '[Ferrix] Job Quiet succeeded']);
  assert.ok(existsSync(join(server.dir, 'alerts', 'out', 'b.txt')));
});

test('a run whose files fail quotes them and counts them', async () => {
  const src = join(server.dir, 'alerts', 'fails-in');
  mkdirSync(src, { recursive: true });
  writeFileSync(join(src, 'a.txt'), 'alpha');
  // A plain file where the destination folder should be: every move fails.
  const blocker = join(server.dir, 'alerts', 'blocker');
  writeFileSync(blocker, 'not a folder');
  const failsId = await createLocalConfig(admin, server, { name: 'fails', source: src, dest: join(blocker, 'sub') });
  const res = await admin.htmx('POST', '/jobs', {
    form: jobForm({ name: 'Files', config_id: String(failsId), notify_owner: 'false', webhook_url: hook.url('/files'), webhook_secret: SECRET }),
  });
  assert.equal(res.status, 200, await res.text());
  const id = Number(sql(server, "SELECT max(id) FROM jobs WHERE name = 'Files'")[0][0]);
  const seen = hook.requests.length;
  const run = await runAndWait(id);
  assert.notEqual(run.status, 'completed');
  const req = (await hook.waitForRequests(seen + 1)).slice(seen).find((r) => r.path === '/files');
  const doc = JSON.parse(req.body);
  assert.equal(doc.event, 'run.failed');
  assert.equal(doc.run.files_failed, 1);
  assert.equal(doc.run.files_moved, 0);
  assert.match(doc.run.errors[0], /^a\.txt: /);
});
