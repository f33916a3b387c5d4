// The dashboard and its JSON views over HTTP against the real server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startFerrix } from '../lib/harness.mjs';
import { seedJob, runRealJob, linkedRuns, sql } from '../lib/runs.mjs';

let server;
let admin;

before(async () => {
  server = await startFerrix();
  admin = await server.login();
});

after(async () => server?.stop());

const count = (html, id) => html.match(new RegExp(`id="${id}"[^>]*>(\\d+)<`))?.[1];
const RFC3339 = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?(Z|[+-]\d\d:\d\d)$/;

test('an empty store', async () => {
  const html = await (await admin.get('/dashboard')).text();
  assert.deepEqual(['active-transfers', 'completed-today', 'failed-transfers'].map((id) => count(html, id)), ['0', '0', '0']);
  assert.ok(html.includes('No recent jobs found'));
  assert.ok(html.includes('href="/jobs/new"'));
  assert.equal(await (await admin.get('/dashboard/data')).text(), '{"recent_runs":[]}');
  assert.equal(await (await admin.get('/dashboard/history')).text(), '{"failure_count":0,"pending_count":0,"success_count":0}');
});

test('counts, recent runs and the JSON views with a real run among seeded ones', async () => {
  const day = 24 * 3600 * 1000;
  const now = Date.now();
  const old = (min) => new Date(now - 2 * day + min * 60000);
  // Several owners; every status; an old completed run that does not count as today's.
  const seeded = seedJob(server, {
    owner: 500, configName: 'Other Owner', jobName: 'Other job', runs: [
      { status: 'completed', start: old(0), end: old(1) },
      { status: 'failed', start: old(2), end: old(3), error: 'nope' },
      { status: 'completed_with_errors', start: old(4), end: old(5) },
      { status: 'completed_with_archive_error', start: old(6), end: old(7) },
      { status: 'running', start: old(8), end: null },
      { status: 'running', start: old(9), end: old(10) },
    ],
  });
  const disabled = seedJob(server, { owner: 501, configName: 'Disabled', enabled: false });
  const real = await runRealJob(server, admin, { name: 'Dashboard Real' });
  assert.equal(real.run.Status, 'completed');

  const html = await (await admin.get('/dashboard')).text();
  assert.equal(count(html, 'active-transfers'), '1');
  assert.equal(count(html, 'completed-today'), '1');
  // Failed counts the runs that completed with errors too.
  assert.equal(count(html, 'failed-transfers'), '3');
  // Five latest starts, newest first: the real run, then the seeded ones.
  assert.deepEqual(linkedRuns(html), [real.run.ID, ...seeded.runIds.slice(2).reverse()]);
  // The job's name, the configuration's under it.
  assert.ok(html.includes('>Dashboard Real job</p>'));
  assert.ok(html.includes('>Config: Dashboard Real</p>'));
  assert.ok(html.includes('View all jobs'));

  const data = await admin.get('/dashboard/data');
  assert.equal(data.headers.get('content-type'), 'application/json; charset=utf-8');
  const body = await data.text();
  const { recent_runs: runs } = JSON.parse(body);
  assert.deepEqual(runs.map((r) => r.ID), [real.run.ID, ...seeded.runIds.slice(2).reverse()]);
  const first = runs[0];
  assert.deepEqual(Object.keys(first), ['ID', 'JobID', 'Job', 'StartTime', 'EndTime', 'Status',
    'BytesTransferred', 'FilesTransferred', 'ErrorMessage', 'Progress']);
  // Ended: no live figures.
  assert.equal(first.Progress, null);
  assert.match(first.StartTime, RFC3339);
  assert.match(first.EndTime, RFC3339);
  assert.ok(Date.parse(first.EndTime) >= Date.parse(first.StartTime));
  assert.equal(first.FilesTransferred, 2);
  assert.equal(first.Job.ID, real.jobId);
  assert.equal(first.Job.Name, 'Dashboard Real job');
  assert.match(first.Job.LastRun, RFC3339);
  assert.equal(first.Job.Config.ID, 0, 'the job\'s configuration is not loaded');
  assert.equal(first.Job.Config.CreatedAt, '0001-01-01T00:00:00Z');
  assert.equal(first.Job.User.LockoutUntil, null);
  // The running seeded run has no end.
  assert.equal(runs.find((r) => r.ID === seeded.runIds[4]).EndTime, null);
  assert.ok(!body.includes('$2a$'), 'no password hash ever');

  const jobs = await (await admin.get('/dashboard/jobs')).json();
  const jobIds = jobs.active_jobs.map((j) => j.ID);
  assert.ok(jobIds.includes(seeded.jobId), 'enabled jobs of every user');
  assert.ok(!jobIds.includes(disabled.jobId));
  assert.ok(!jobIds.includes(real.jobId), 'the real job was created disabled');
  assert.deepEqual(Object.keys(jobs.active_jobs[0]), ['ID', 'Name', 'ConfigID', 'Config', 'Schedule',
    'Enabled', 'TimeLimitSeconds', 'LastRun', 'NextRun', 'CreatedBy', 'User', 'CreatedAt', 'UpdatedAt']);

  assert.equal(await (await admin.get('/dashboard/history')).text(),
    '{"failure_count":3,"pending_count":1,"success_count":2}');

  // The run's details are one click away.
  const link = html.match(/href="(\/job-runs\/\d+)">View</)[1];
  assert.equal((await admin.get(link)).status, 200);
  assert.equal(sql(server, `SELECT status FROM job_histories WHERE id = ${real.run.ID}`), 'completed');
});
