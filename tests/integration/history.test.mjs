// The run history and the run details over HTTP against the real server: a
// real run of a real job beside seeded runs of several owners.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startFerrix } from '../lib/harness.mjs';
import { seedJob, runRealJob, linkedRuns, textOf, sql } from '../lib/runs.mjs';

let server;
let admin;
let real;
let mine;
let other;
let adminId;
const STATUSES = ['completed', 'failed', 'completed_with_errors', 'running', 'completed_with_archive_error'];

before(async () => {
  server = await startFerrix();
  admin = await server.login();
  real = await runRealJob(server, admin, { name: 'Real Local Copy' });
  adminId = Number(sql(server, "SELECT id FROM users WHERE email = 'admin@ferrix.test'"));
  const t0 = Date.now() - 3 * 24 * 3600 * 1000;
  // 23 seeded runs of the administrator's second job, all older than the real one.
  mine = seedJob(server, {
    owner: adminId, configName: 'Seeded "Quote" Config', jobName: 'Seeded job',
    runs: Array.from({ length: 23 }, (_, i) => {
      const status = STATUSES[i % STATUSES.length];
      const start = new Date(t0 + i * 60000);
      return {
        status, start, end: status === 'running' ? null : new Date(start.getTime() + 65000),
        bytes: i * 1000, files: i, error: status === 'failed' ? `boom <${i}>` : '',
      };
    }),
  });
  // Another owner's runs never show in the administrator's history.
  other = seedJob(server, {
    owner: adminId + 1000, configName: 'Someone Else', runs: [
      { status: 'failed', start: new Date(), end: new Date() },
      { status: 'completed', start: new Date(), end: new Date() },
    ],
  });
});

after(async () => server?.stop());

test('a real run is the newest row, with its details', async () => {
  assert.equal(real.run.Status, 'completed');
  assert.equal(real.run.FilesTransferred, 2);
  assert.deepEqual(real.moved, ['a.txt', 'b.txt']);

  const res = await admin.get('/history');
  assert.equal(res.status, 200);
  const html = await res.text();
  assert.equal(linkedRuns(html)[0], real.run.ID);
  const text = textOf(html);
  assert.match(text, /Total: 24 transfers/);
  // The job's name, the configuration's under it, durations for people.
  assert.match(text, /Real Local Copy job Completed Config: Real Local Copy View Details Started: [A-Z][a-z]{2} \d\d, \d{4} \d\d:\d\d:\d\d Duration: [\d.]+ (ms|s)/);

  const details = await admin.get(`/job-runs/${real.run.ID}`);
  assert.equal(details.status, 200);
  const dt = textOf(await details.text());
  // Bytes are the files' own: "alpha" and "bravo!".
  for (const want of ['Job Run Details', 'Real Local Copy job Config: Real Local Copy', 'Files Transferred 2',
    // The bytes of the files moved (a.txt and b.txt).
    'Data Transferred 11 B', 'Job Schedule 0 0 0 1 1 *', 'Source Type local', `Source Path ${server.dir}/real/Real Local Copy/in`]) {
    assert.ok(dt.includes(want), `${want} in ${dt}`);
  }
  assert.ok(!dt.includes('Still running...'));
  assert.ok(!dt.includes('Error Details'));
});

test('paging, clamping, page sizes and search', async () => {
  const cases = [
    { q: '', rows: 10, showing: 'Showing 1 to 10 of 24 results' },
    { q: '?page=3', rows: 4, showing: 'Showing 21 to 24 of 24 results' },
    { q: '?page=99', rows: 4, showing: 'Showing 21 to 24 of 24 results' },
    { q: '?page=0', rows: 10, showing: 'Showing 1 to 10 of 24 results' },
    { q: '?page=x', rows: 10, showing: 'Showing 1 to 10 of 24 results' },
    { q: '?pageSize=7', rows: 10, showing: 'Showing 1 to 10 of 24 results' },
    { q: '?pageSize=25', rows: 24, showing: null },
    { q: '?pageSize=25&search=%25', rows: 24, showing: null },
    { q: '?pageSize=25&search=FAIL', rows: 5, showing: null },
    { q: '?pageSize=25&search=error', rows: 9, showing: null },
    { q: '?pageSize=25&search=%22quote%22', rows: 23, showing: null },
    { q: '?pageSize=25&search=real+local', rows: 1, showing: null },
    { q: '?pageSize=25&search=Someone', rows: 0, showing: null },
  ];
  for (const c of cases) {
    const html = await (await admin.get('/history' + c.q)).text();
    const ids = linkedRuns(html);
    assert.equal(ids.length, c.rows, c.q);
    for (const id of other.runIds) assert.ok(!ids.includes(id), c.q);
    if (c.showing) assert.ok(textOf(html).includes(c.showing), `${c.q}: ${c.showing}`);
    else assert.ok(!html.includes('aria-label="Pagination"'), c.q);
  }
  // Newest first across pages.
  const p1 = linkedRuns(await (await admin.get('/history?pageSize=25')).text());
  assert.deepEqual(p1, [real.run.ID, ...[...mine.runIds].reverse()]);
});

test('the controls get the fragment, anything else the page', async () => {
  const frag = await admin.htmx('GET', '/history?page=2&search=seeded');
  assert.equal(frag.status, 200);
  const html = await frag.text();
  assert.ok(!html.includes('<html'));
  assert.ok(!html.includes('Total:'));
  assert.ok(!html.includes('id="history-page"'));
  assert.deepEqual(linkedRuns(html), [...mine.runIds].reverse().slice(10, 20));
  // The page buttons carry the search as valid JSON.
  const vals = [...html.matchAll(/hx-vals="([^"]*)"/g)].map((m) => JSON.parse(m[1].replaceAll('&#34;', '"')));
  assert.ok(vals.length > 0);
  for (const v of vals) assert.deepEqual(Object.keys(v), ['page', 'pageSize', 'search']);
  assert.ok(vals.every((v) => v.search === 'seeded' && v.pageSize === 10));

  const page = await admin.get('/history', { headers: { 'HX-Request': 'TRUE' } });
  assert.match(await page.text(), /<title>Transfer History - Ferrix<\/title>/);
});

test('details refusals', async () => {
  const cases = [
    ['/job-runs/abc', 404, 'Job not found'],
    ['/job-runs/0', 404, 'Job not found'],
  ];
  // A run whose job is gone, and one whose configuration is gone.
  const gone = seedJob(server, { owner: adminId, configName: 'Doomed', runs: [{ status: 'completed', start: new Date(), end: new Date() }] });
  const orphan = seedJob(server, { owner: adminId, configName: 'Orphaned', runs: [{ status: 'failed', start: new Date(), end: null }] });
  sql(server, `DELETE FROM jobs WHERE id = ${gone.jobId}; DELETE FROM transfer_configs WHERE id = ${orphan.configId};`);
  cases.push([`/job-runs/${gone.runIds[0]}`, 404, 'Job not found']);
  cases.push([`/job-runs/${orphan.runIds[0]}`, 404, 'Configuration not found']);
  for (const [path, status, body] of cases) {
    const res = await admin.get(path);
    assert.equal(res.status, status, path);
    assert.equal(res.headers.get('content-type'), 'text/plain; charset=utf-8');
    assert.equal(await res.text(), body, path);
  }
  // Administrators may open (and stop) another owner's run; the unit tests
  // hold the refusal of an account that is neither.
  assert.equal((await admin.get(`/job-runs/${other.runIds[0]}`)).status, 200);
  // Signed out: the guard sends the browser to sign in.
  const anon = await server.client().get(`/job-runs/${real.run.ID}`);
  assert.equal(anon.status, 302);
  assert.equal(anon.headers.get('location'), '/login');
});
