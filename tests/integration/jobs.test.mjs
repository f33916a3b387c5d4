// The job routes over HTTP against the real server: answers and statuses as
// a browser and other callers see them, ownership between two accounts, and
// real runs (the schedule firing, and the immediate run) through rclone.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync, existsSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { startFerrix, waitFor, tempDir } from '../lib/harness.mjs';
import {
  USER_EMAIL, USER_PASSWORD, addUser, createLocalConfig, createJob, jobRow, sql,
} from '../lib/jobs_support.mjs';

let server;
let admin;
let user;
let files;

before(async () => {
  files = tempDir('ferrix-jobs-files-');
  // The non-administrator's local paths lie under the files folder.
  server = await startFerrix({ config: { transfer: { local_roots: [files] } } });
  admin = await server.login();
  await addUser(server, admin);
  user = await server.login(USER_EMAIL, USER_PASSWORD);
});

after(async () => {
  await server?.stop();
  if (files) rmSync(files, { recursive: true, force: true });
});

function dirs(name) {
  const source = join(files, name, 'in');
  const dest = join(files, name, 'out');
  mkdirSync(source, { recursive: true });
  mkdirSync(dest, { recursive: true });
  return { source, dest };
}

const runsOf = (id) => sql(server, `SELECT status, files_transferred FROM job_histories WHERE job_id = ${id}`);
const activeRuns = () => Number(sql(server, "SELECT COUNT(*) FROM job_histories WHERE status = 'running'")[0][0]);

test('a six-field schedule fires, moves the file under its output name and the list shows the run', async () => {
  const { source, dest } = dirs('scheduled');
  writeFileSync(join(source, 'report.csv'), 'a,b\n1,2\n');
  const configId = await createLocalConfig(admin, server, {
    name: 'Scheduled local copy', source, dest, pattern: '*.csv', output: '${filename}_moved${ext}',
  });
  const job = await createJob(admin, server, { name: 'Every two seconds', configId, schedule: '*/2 * * * * *' });
  assert.equal(job.status, 302, job.text);
  assert.equal(job.location, '/jobs');

  const moved = join(dest, 'report_moved.csv');
  await waitFor(() => existsSync(moved), { what: 'the scheduled run to move the file', timeoutMs: 20000 });
  assert.equal(readFileSync(moved, 'utf8'), 'a,b\n1,2\n');
  assert.equal(existsSync(join(source, 'report.csv')), false);
  await waitFor(() => runsOf(job.id).some(([status]) => status === 'completed'), { what: 'a completed run' });
  await waitFor(() => jobRow(server, job.id).next_run !== '', { what: 'next_run to be stored' });

  const list = await (await admin.get('/jobs')).text();
  // The last run's badge with its start time.
  assert.match(list, /class="job-last-run[^"]*"><span class="badge[^"]*"[^>]*data-status="completed"><i[^>]*><\/i>Completed<\/span><a[^>]*>\d{4}-\d\d-\d\d \d\d:\d\d:\d\d<\/a>/);
  assert.match(list, /Next Run: <\/span><span[^>]*>\d{4}-\d\d-\d\d \d\d:\d\d:\d\d<\/span>/);

  // Disabled through the form (PUT): the entry goes, and no later file is touched.
  const res = await admin.htmx('PUT', `/jobs/${job.id}`, {
    form: { name: 'Every two seconds', config_id: String(configId), schedule: '*/2 * * * * *', enabled: 'false' },
  });
  assert.equal(res.status, 302, await res.text());
  assert.equal(jobRow(server, job.id).enabled, false);
  await waitFor(() => activeRuns() === 0, { what: 'runs under way to end' });
  const runs = runsOf(job.id).length;
  writeFileSync(join(source, 'later.csv'), 'x\n');
  await new Promise((r) => setTimeout(r, 3500));
  assert.equal(runsOf(job.id).length, runs, 'a disabled job does not fire');
  assert.equal(existsSync(join(source, 'later.csv')), true);
  assert.match(server.stdout(), new RegExp(`Job ${job.id} is disabled, skipping scheduling`));
});

test('an immediate run of a disabled job moves the file and answers with the job id', async () => {
  const { source, dest } = dirs('manual');
  writeFileSync(join(source, 'data.txt'), 'hello');
  const configId = await createLocalConfig(user, server, { name: 'Manual copy', source, dest });
  const job = await createJob(user, server, { name: '', configId, schedule: '0 0 4 * * *', enabled: false });
  assert.equal(job.status, 302, job.text);
  const row = jobRow(server, job.id);
  assert.equal(row.name, 'Manual copy', 'an empty name takes the configuration name');
  assert.equal(row.enabled, false);

  const res = await user.htmx('POST', `/jobs/${job.id}/run`);
  assert.equal(res.status, 200);
  assert.equal(res.headers.get('content-type'), 'application/json; charset=utf-8');
  assert.equal(await res.text(), `{"jobId":${job.id},"message":"Job started successfully"}`);
  await waitFor(() => existsSync(join(dest, 'data.txt')), { what: 'the run to move the file' });
  await waitFor(() => runsOf(job.id).some(([s, n]) => s === 'completed' && n === '1'), { what: 'the run row' });
  assert.notEqual(jobRow(server, job.id).last_run, '');
  // Run only on demand: no entry, so next_run stays empty.
  assert.equal(jobRow(server, job.id).next_run, '');
});

test('route shapes: the new-job page, PUT and POST updates, plain-text and JSON failures', async () => {
  const { source, dest } = dirs('routes');
  const configId = await createLocalConfig(admin, server, { name: 'Routes config', source, dest });

  let res = await admin.get('/jobs/new');
  let body = await res.text();
  assert.equal(res.status, 200);
  assert.match(body, /<title>New Job - Ferrix<\/title>/);
  assert.match(body, new RegExp(`<option value="${configId}">Routes config</option>`));

  // An expression the scheduler refuses: 400 with the parser's message, nothing is saved.
  const bad = await createJob(admin, server, { name: 'Daily descriptor', configId, schedule: '@daily' });
  assert.equal(bad.status, 400);
  assert.equal(bad.text, 'Invalid schedule: parser does not accept descriptors: @daily');
  assert.equal(bad.id, 0);
  assert.doesNotMatch(await (await admin.get('/jobs')).text(), /Daily descriptor/);

  // No htmx headers in the answers; both methods update.
  const good = await createJob(admin, server, { name: 'Five fields', configId, schedule: '*/15 * * * *' });
  assert.equal(good.status, 302, good.text);
  for (const [method, schedule] of [['POST', '0 */20 * * * *'], ['PUT', '*/30 * * * *']]) {
    res = await admin.htmx(method, `/jobs/${good.id}`, { form: { schedule } });
    assert.equal(res.status, 302, `${method}: ${await res.text()}`);
    assert.equal([...res.headers.keys()].filter((k) => k.startsWith('hx-')).length, 0);
    assert.equal(jobRow(server, good.id).schedule, schedule);
    assert.equal(jobRow(server, good.id).name, 'Five fields');
  }

  res = await admin.htmx('POST', '/jobs', { form: { name: 'x', config_id: '', schedule: '* * * * *', enabled: 'true' } });
  assert.equal(res.status, 400);
  assert.equal(res.headers.get('content-type'), 'text/plain; charset=utf-8');
  assert.equal(await res.text(), 'Invalid configuration selected');

  res = await admin.htmx('POST', '/jobs', { form: { config_id: 'abc', schedule: '* * * * *' } });
  assert.equal(res.status, 400);
  assert.equal(await res.text(), 'Invalid form data');

  for (const path of ['/jobs/999999', '/jobs/new', "/jobs/1'%20OR%20'1'='1"]) {
    res = await admin.htmx('DELETE', path);
    assert.equal(res.status, 404, path);
    assert.equal(await res.text(), '{"error":"Job not found"}');
  }
  // An edit page of no job says so.
  res = await admin.get('/jobs/abc');
  assert.equal(res.status, 404);
  assert.match(await res.text(), />Job not found<\/h1>/);

  res = await admin.htmx('DELETE', `/jobs/${good.id}`);
  assert.equal(res.status, 200);
  assert.equal(await res.text(), '{"message":"Job deleted successfully"}');
  assert.equal(jobRow(server, good.id), null);
});

test('ownership: a user cannot see, change, delete or run an administrator job, nor use their configuration', async () => {
  const { source, dest } = dirs('owned');
  const adminConfig = await createLocalConfig(admin, server, { name: 'Admin only config', source, dest });
  const adminJob = await createJob(admin, server, { name: 'Admin private job', configId: adminConfig, schedule: '0 0 5 * * *' });
  assert.equal(adminJob.status, 302, adminJob.text);

  const list = await (await user.get('/jobs')).text();
  assert.doesNotMatch(list, /Admin private job/);
  const form = await (await user.get('/jobs/new')).text();
  assert.doesNotMatch(form, /Admin only config/);

  // Someone else's job reads as missing.
  let res = await user.get(`/jobs/${adminJob.id}`);
  assert.equal(res.status, 404);
  assert.doesNotMatch(await res.text(), /Admin only/);

  res = await user.htmx('POST', `/jobs/${adminJob.id}`, { form: { name: 'hijacked' } });
  assert.equal(res.status, 403);
  assert.equal(await res.text(), 'You do not have permission to update this job');
  res = await user.htmx('DELETE', `/jobs/${adminJob.id}`);
  assert.equal(res.status, 403);
  assert.equal(await res.text(), '{"error":"You do not have permission to delete this job"}');
  res = await user.htmx('POST', `/jobs/${adminJob.id}/run`);
  assert.equal(res.status, 403);
  assert.equal(await res.text(), '{"error":"You do not have permission to run this job"}');
  const taken = await createJob(user, server, { name: 'On admin config', configId: adminConfig, schedule: '0 0 5 * * *' });
  assert.equal(taken.status, 403);
  assert.equal(taken.text, 'You do not have permission to use this configuration');
  assert.equal(taken.id, 0);
  assert.equal(jobRow(server, adminJob.id).name, 'Admin private job');

  // The administrator may edit the user's job and it stays the user's.
  const userConfig = await createLocalConfig(user, server, { name: 'User config', source, dest });
  const userJob = await createJob(user, server, { name: 'User job', configId: userConfig, schedule: '0 0 6 * * *' });
  assert.equal((await admin.get(`/jobs/${userJob.id}`)).status, 200);
  res = await admin.htmx('POST', `/jobs/${userJob.id}`, { form: { name: 'User job, renamed' } });
  assert.equal(res.status, 302, await res.text());
  const row = jobRow(server, userJob.id);
  assert.equal(row.name, 'User job, renamed');
  assert.equal(row.created_by, Number(sql(server, `SELECT id FROM users WHERE email = '${USER_EMAIL}'`)[0][0]));
});

test('without a sign-in every job route sends the browser to the sign-in page', async () => {
  const anon = server.client();
  for (const [method, path] of [['GET', '/jobs'], ['GET', '/jobs/new'], ['POST', '/jobs'], ['DELETE', '/jobs/1'], ['POST', '/jobs/1/run']]) {
    const res = await anon.request(method, path);
    assert.equal(res.status, 302, `${method} ${path}`);
    assert.equal(res.headers.get('location'), '/login');
  }
});
