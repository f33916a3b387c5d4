// Watching and administering a running server: the health check, the
// metrics, the audit log, the command line and JSON log lines, against the
// real binary.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { chmodSync, existsSync, mkdirSync, writeFileSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import parsePrometheus from 'parse-prometheus-text-format';
import { startFerrix, tempDir, waitFor, freePort, BIN, ADMIN_EMAIL, ADMIN_PASSWORD } from '../lib/harness.mjs';
import { quote, dbTime, runRealJob } from '../lib/runs.mjs';
import { sql } from '../lib/jobs_support.mjs';

// The binary as a root process without the right to ignore file modes: only
// then does a file of mode 000 stay closed to it (tests run as root).
function boundWrapper(dir) {
  const path = join(dir, 'ferrix-bound.sh');
  writeFileSync(
    path,
    `#!/bin/sh\nexec setpriv --inh-caps=-dac_override,-dac_read_search ` +
      `--bounding-set=-dac_override,-dac_read_search -- ${JSON.stringify(BIN)} "$@"\n`,
    { mode: 0o755 },
  );
  return path;
}

function ferrix(args, { cwd, env = {} } = {}) {
  const e = { ...process.env, ...env };
  delete e.AWS_CA_BUNDLE;
  return spawnSync(BIN, args, { cwd, env: e, encoding: 'utf8' });
}

test('healthz answers 503 naming the store while its file is unreadable, then 200 again', async () => {
  const wrapDir = tempDir('ferrix-wrap-');
  const server = await startFerrix({ bin: boundWrapper(wrapDir) });
  try {
    const anon = server.client();
    let res = await anon.get('/healthz');
    const ok = await res.json();
    assert.equal(res.status, 200);
    assert.deepEqual(
      { status: ok.status, store: ok.store, scheduler: ok.scheduler },
      { status: 'ok', store: 'ok', scheduler: 'ok' },
    );
    assert.match(ok.version, /^\d+\.\d+\.\d+$/);

    const db = join(server.dir, 'data', 'ferrix', 'ferrix.db');
    chmodSync(db, 0o000);
    res = await anon.get('/healthz');
    const failing = await res.json();
    assert.equal(res.status, 503);
    assert.equal(failing.status, 'failing');
    assert.equal(failing.store, 'failing');
    assert.equal(failing.scheduler, 'ok');
    assert.match(failing.store_error, /permission denied/i);

    chmodSync(db, 0o600);
    res = await anon.get('/healthz');
    assert.equal(res.status, 200);
    assert.equal((await res.json()).store, 'ok');
  } finally {
    await server.stop();
  }
});

// One family by name from the parsed exposition.
function family(parsed, name) {
  const f = parsed.find((m) => m.name === name);
  assert.ok(f, `metric ${name} is exposed`);
  return f;
}
function sample(parsed, name, labels = {}) {
  const f = family(parsed, name);
  const m = f.metrics.find((s) => Object.entries(labels).every(([k, v]) => (s.labels || {})[k] === v));
  return m ? Number(m.value ?? m.count) : 0;
}

test('metrics are off without a token, refuse a wrong one, parse and move with a real run', async () => {
  const off = await startFerrix();
  try {
    const res = await off.client().get('/metrics');
    await res.arrayBuffer();
    assert.equal(res.status, 404);
  } finally {
    await off.stop();
  }

  const token = 'scrape-token-0123456789';
  // Mail to a port nobody listens on: every reset mail fails.
  const mailPort = await freePort();
  const server = await startFerrix({
    config: {
      metrics_token: token,
      email: { enabled: true, host: '127.0.0.1', port: mailPort, enable_tls: false, require_auth: false },
    },
  });
  try {
    const anon = server.client();
    for (const headers of [{}, { Authorization: 'Bearer wrong' }, { Authorization: `Basic ${token}` }]) {
      const res = await anon.get('/metrics', { headers });
      await res.arrayBuffer();
      assert.equal(res.status, 401, JSON.stringify(headers));
    }
    const scrape = async () => {
      const res = await anon.get('/metrics', { headers: { Authorization: `Bearer ${token}` } });
      assert.equal(res.status, 200);
      assert.equal(res.headers.get('content-type'), 'text/plain; version=0.0.4; charset=utf-8');
      const text = await res.text();
      // Every sample belongs to a family announced with HELP and TYPE first.
      const announced = new Set();
      for (const line of text.split('\n')) {
        const m = line.match(/^# TYPE (\S+) (counter|gauge|histogram)$/);
        if (m) announced.add(m[1]);
        if (line && !line.startsWith('#')) {
          const name = line.match(/^[a-zA-Z_:][a-zA-Z0-9_:]*/)[0].replace(/_(bucket|sum|count)$/, '');
          assert.ok(announced.has(name) || announced.has(line.match(/^\S+?(?=[{ ])/)[0]), `TYPE before ${line}`);
        }
      }
      return parsePrometheus(text);
    };

    const before = await scrape();
    for (const name of [
      'ferrix_runs_total', 'ferrix_runs_running', 'ferrix_files_transferred_total', 'ferrix_files_failed_total',
      'ferrix_bytes_transferred_total', 'ferrix_run_duration_seconds', 'ferrix_scheduler_lateness_seconds',
      'ferrix_http_requests_total', 'ferrix_http_request_duration_seconds', 'ferrix_jobs',
      'ferrix_store_size_bytes', 'ferrix_notifications_failed_total', 'process_resident_memory_bytes',
      'process_open_fds', 'process_start_time_seconds',
    ]) {
      const f = family(before, name);
      assert.ok(f.help, `${name} has HELP`);
    }
    assert.equal(family(before, 'ferrix_run_duration_seconds').type, 'HISTOGRAM');
    assert.ok(sample(before, 'process_resident_memory_bytes') > 1e6);
    assert.ok(sample(before, 'process_open_fds') > 3);
    const start = sample(before, 'process_start_time_seconds');
    assert.ok(Math.abs(start - Date.now() / 1000) < 600, `start time ${start}`);
    assert.ok(sample(before, 'ferrix_store_size_bytes') > 0);

    const admin = await server.login();
    const { run } = await runRealJob(server, admin, { name: 'metrics', files: { 'a.txt': 'alpha', 'b.txt': 'bravo!' } });
    assert.equal(run.Status, 'completed');
    // The run's end is counted just after its row is closed.
    const after = await waitFor(async () => {
      const p = await scrape();
      return sample(p, 'ferrix_runs_total', { status: 'completed' }) >= 1 ? p : null;
    }, { what: 'the run in the metrics' });

    assert.equal(sample(after, 'ferrix_runs_total', { status: 'completed' }) - sample(before, 'ferrix_runs_total', { status: 'completed' }), 1);
    assert.equal(sample(after, 'ferrix_files_transferred_total') - sample(before, 'ferrix_files_transferred_total'), 2);
    assert.equal(sample(after, 'ferrix_bytes_transferred_total') - sample(before, 'ferrix_bytes_transferred_total'), run.BytesTransferred);
    assert.equal(sample(after, 'ferrix_files_failed_total'), 0);
    const duration = family(after, 'ferrix_run_duration_seconds').metrics[0];
    assert.equal(Number(duration.count), 1);
    assert.equal(sample(after, 'ferrix_jobs', { enabled: 'false' }), 1);
    assert.equal(sample(after, 'ferrix_runs_running'), 0);
    // The sign-in's redirect and the run's POST were counted by method and code.
    assert.ok(sample(after, 'ferrix_http_requests_total', { method: 'POST', code: '302' }) >= 3);
    assert.ok(sample(after, 'ferrix_http_requests_total', { method: 'GET', code: '200' }) >
      sample(before, 'ferrix_http_requests_total', { method: 'GET', code: '200' }));
    assert.ok(Number(family(after, 'ferrix_http_request_duration_seconds').metrics[0].count) > 5);

    assert.equal(sample(after, 'ferrix_notifications_failed_total'), 0);
    await (await anon.post('/forgot-password', { email: ADMIN_EMAIL })).arrayBuffer();
    await waitFor(async () => sample(await scrape(), 'ferrix_notifications_failed_total') === 1, { what: 'the failed mail counted' });
  } finally {
    await server.stop();
  }
});

// The actions of the audit log, each done once through the routes people
// use; after each, exactly one new event, of that action, must be there.
test('every audited action leaves exactly one event', async () => {
  const server = await startFerrix();
  try {
    const events = (since) =>
      sql(server, `SELECT id, action, email, object_kind, object_id, details, client_ip FROM audit_events WHERE id > ${since} ORDER BY id`)
        .map(([id, action, email, kind, objectId, details, ip]) => ({ id: Number(id), action, email, kind, objectId, details, ip }));
    const lastId = () => Number(sql(server, 'SELECT COALESCE(MAX(id), 0) FROM audit_events')[0][0]);

    let admin;
    const ids = {};
    const expect200 = async (resPromise, status = 200) => {
      const res = await resPromise;
      const body = await res.text();
      assert.equal(res.status, status, body);
      return body;
    };
    const src = join(server.dir, 'in');
    const dst = join(server.dir, 'out');
    mkdirSync(src, { recursive: true });
    mkdirSync(dst, { recursive: true });
    const resetToken = 'audit-reset-token-abcdefghijklmnopqrstuvwxyz012';

    const steps = [
      ['signin.failure', async () => {
        await expect200(server.client().post('/login', { email: ADMIN_EMAIL, password: 'wrong-password' }));
      }],
      ['signin.success', async () => { admin = await server.login(); }],
      ['settings.update', async () => { await expect200(admin.post('/profile/theme', { theme: 'dark' })); }],
      ['config.create', async () => {
        await expect200(admin.post('/configs', {
          name: 'audited', source_type: 'local', source_path: src, destination_type: 'local',
          destination_path: dst, file_pattern: '*', archive_enabled: 'false',
        }), 302);
        ids.config = Number(sql(server, "SELECT id FROM transfer_configs WHERE name = 'audited'")[0][0]);
      }],
      ['config.update', async () => {
        await expect200(admin.post(`/configs/${ids.config}`, {
          name: 'audited again', source_type: 'local', source_path: src, destination_type: 'local',
          destination_path: dst, file_pattern: '*.txt', archive_enabled: 'false',
        }), 302);
      }],
      ['job.create', async () => {
        await expect200(admin.post('/jobs', { name: 'audited job', config_id: String(ids.config), schedule: '0 0 0 1 1 *', enabled: 'false' }), 302);
        ids.job = Number(sql(server, 'SELECT max(id) FROM jobs')[0][0]);
      }],
      ['job.update', async () => {
        await expect200(admin.post(`/jobs/${ids.job}`, { name: 'audited job 2', config_id: String(ids.config), schedule: '0 0 0 1 1 *', enabled: 'false' }), 302);
      }],
      ['run.start', async () => {
        await expect200(admin.post(`/jobs/${ids.job}/run`));
        await waitFor(() => sql(server, `SELECT count(*) FROM job_histories WHERE job_id = ${ids.job} AND end_time IS NOT NULL`)[0][0] === '1');
      }],
      ['history.clear', async () => { await expect200(admin.post('/admin/clear-job-history')); }],
      ['job.delete', async () => { await expect200(admin.delete(`/jobs/${ids.job}`)); }],
      ['config.delete', async () => { await expect200(admin.delete(`/configs/${ids.config}`)); }],
      ['user.create', async () => {
        await expect200(admin.post('/admin/users', { email: 'second@ferrix.test', password: 'Sec0nd!Strong#Pass' }), 303);
        ids.user = Number(sql(server, "SELECT id FROM users WHERE email = 'second@ferrix.test'")[0][0]);
      }],
      ['user.unlock', async () => { await expect200(admin.post(`/admin/users/${ids.user}/unlock`), 303); }],
      ['password.reset', async () => {
        const digest = createHash('sha256').update(resetToken).digest('hex');
        sql(server, `INSERT INTO password_reset_tokens (user_id, token, expires_at, used, created_at, updated_at)
          VALUES (${ids.user}, ${quote(digest)}, ${quote(dbTime(new Date(Date.now() + 3600e3)))}, 0,
          ${quote(dbTime(new Date()))}, ${quote(dbTime(new Date()))})`);
        await expect200(server.client().post('/reset-password', { token: resetToken, password: 'Res3t!Strong#Pass', 'confirm-password': 'Res3t!Strong#Pass' }), 302);
      }],
      ['user.delete', async () => { await expect200(admin.delete(`/admin/users/${ids.user}`), 303); }],
      ['export', async () => { await expect200(admin.get('/admin/export-configs')); }],
      ['export', async () => { await expect200(admin.get('/admin/export-jobs')); }],
      // Backups are named by the second: the spare goes before the kept one is made.
      ['backup.create', async () => {
        ids.spare = JSON.parse(await expect200(admin.post('/admin/backup-database'))).filename.split('/').pop();
      }],
      ['backup.delete', async () => { await expect200(admin.delete(`/admin/delete-backup/${ids.spare}`)); }],
      ['vacuum', async () => { await expect200(admin.post('/admin/vacuum-database')); }],
      ['backup.create', async () => {
        ids.backup = JSON.parse(await expect200(admin.post('/admin/backup-database'))).filename.split('/').pop();
      }],
      ['password.change', async () => {
        const body = await expect200(admin.htmx('POST', '/change-password', {
          form: { current_password: ADMIN_PASSWORD, new_password: 'N3w!Strong#Admin', confirm_password: 'N3w!Strong#Admin' },
        }));
        assert.match(body, /Password updated successfully/);
      }],
      ['signout', async () => { await expect200(admin.post('/logout'), 302); }],
    ];

    for (const [action, step] of steps) {
      const since = lastId();
      await step();
      const got = events(since);
      assert.deepEqual(got.map((e) => e.action), [action], `events of ${action}`);
      const [e] = got;
      assert.equal(e.ip, '127.0.0.1', action);
      assert.ok(JSON.parse(e.details), action);
      if (!['signin.failure', 'password.reset'].includes(action)) assert.equal(e.email, ADMIN_EMAIL, action);
    }
    const all = events(0);
    // What changed is kept; what is secret is not.
    const update = all.find((e) => e.action === 'config.update');
    assert.deepEqual(JSON.parse(update.details).Name, { from: 'audited', to: 'audited again' }, update.details);
    assert.deepEqual(Object.keys(JSON.parse(update.details)).sort(), ['FilePattern', 'Name']);
    assert.equal(all.find((e) => e.action === 'password.reset').email, 'second@ferrix.test');
    assert.match(all.find((e) => e.action === 'signin.failure').details, /invalid credentials/);
    for (const e of all) assert.doesNotMatch(e.details, /Strong#|wrong-password|password"/, e.action);

    // The restore replaces the table with the backup's; its own event is
    // written into the store that is in service afterwards.
    admin = await server.login(ADMIN_EMAIL, 'N3w!Strong#Admin');
    await expect200(admin.post(`/admin/restore-database/${ids.backup}`));
    await waitFor(async () => (await server.client().get('/healthz')).status === 200);
    const restored = events(0);
    assert.equal(restored.at(-1).action, 'restore');
    assert.equal(restored.at(-1).email, ADMIN_EMAIL);
  } finally {
    await server.stop();
  }
});

test('the audit log is shown to administrators only, filtered, paged and exported', async () => {
  const server = await startFerrix();
  try {
    const admin = await server.login();
    for (let i = 0; i < 3; i++) await (await admin.post('/admin/vacuum-database')).arrayBuffer();
    const login = await server.client().request('POST', '/api/login', { json: { email: ADMIN_EMAIL, password: ADMIN_PASSWORD } });
    const { token } = await login.json();
    const api = (q) => server.client().get(`/api/admin/audit${q}`, { headers: { Authorization: `Bearer ${token}` } });

    let res = await api('?action=vacuum');
    let body = await res.json();
    assert.equal(res.status, 200);
    assert.equal(body.total, 3);
    assert.equal(body.events[0].email, ADMIN_EMAIL);
    assert.match(body.events[0].time, /^\d{4}-\d\d-\d\dT/);
    res = await api('?action=vacuum&limit=2&offset=2');
    body = await res.json();
    assert.equal(body.events.length, 1);
    assert.equal((await (await api('?email=nobody')).json()).total, 0);
    assert.ok((await (await api('?email=ADMIN@FERRIX')).json()).total >= 4);
    assert.equal((await (await api('?to=2000-01-01')).json()).total, 0);
    const today = new Date();
    const day = `${today.getFullYear()}-${String(today.getMonth() + 1).padStart(2, '0')}-${String(today.getDate()).padStart(2, '0')}`;
    assert.equal((await (await api(`?action=vacuum&from=${day}&to=${day}`)).json()).total, 3);
    res = await api('?from=yesterday');
    assert.equal(res.status, 400);
    assert.match((await res.json()).error, /from/);

    const page = await admin.get('/admin/audit?action=vacuum');
    const html = await page.text();
    assert.equal(page.status, 200);
    assert.equal((html.match(/class="audit-event"/g) || []).length, 3);
    assert.match(html, /id="audit-total"[^>]*>3</);
    const csv = await admin.get('/admin/audit?action=vacuum&format=csv');
    const text = await csv.text();
    assert.equal(csv.status, 200);
    assert.match(csv.headers.get('content-type'), /^text\/csv/);
    const lines = text.trim().split('\r\n');
    assert.equal(lines[0], 'time,user_id,email,client_ip,action,object_kind,object_id,details');
    assert.equal(lines.length, 4);
    assert.match(lines[1], /,admin@ferrix\.test,127\.0\.0\.1,vacuum,/);

    // Someone without administrator rights sees none of it.
    await (await admin.post('/admin/users', { email: 'plain@ferrix.test', password: 'Pla1n!Strong#Pass' })).arrayBuffer();
    const plain = await server.login('plain@ferrix.test', 'Pla1n!Strong#Pass');
    res = await plain.get('/admin/audit');
    await res.arrayBuffer();
    assert.notEqual(res.status, 200);
    const plainToken = (await (await server.client().request('POST', '/api/login', { json: { email: 'plain@ferrix.test', password: 'Pla1n!Strong#Pass' } })).json()).token;
    res = await server.client().get('/api/admin/audit', { headers: { Authorization: `Bearer ${plainToken}` } });
    assert.equal(res.status, 403);
  } finally {
    await server.stop();
  }
});

test('an audit write that fails leaves the action done; old events are pruned at start', async () => {
  const server = await startFerrix({ keep: true, config: { audit_retention_days: 30 } });
  const dir = server.dir;
  try {
    const admin = await server.login();
    sql(server, 'ALTER TABLE audit_events RENAME TO audit_events_away');
    const res = await admin.post('/admin/vacuum-database');
    assert.equal(res.status, 200, await res.text());
    await waitFor(() => server.stderr().includes('audit: could not record vacuum'));
    sql(server, 'ALTER TABLE audit_events_away RENAME TO audit_events');

    const old = dbTime(new Date(Date.now() - 40 * 86400e3));
    const recent = dbTime(new Date(Date.now() - 20 * 86400e3));
    sql(server, `INSERT INTO audit_events (created_at, user_id, email, client_ip, action, object_kind, object_id, details)
      VALUES (${quote(old)}, 1, 'a', 'x', 'vacuum', '', '', '{}'), (${quote(recent)}, 1, 'b', 'x', 'vacuum', '', '', '{}')`);
  } finally {
    await server.stop();
  }
  const again = await startFerrix({ dir, config: { audit_retention_days: 30 } });
  try {
    await waitFor(() => again.stderr().includes('audit: pruned 1 event(s) older than 30 days'));
    assert.deepEqual(sql(again, "SELECT email FROM audit_events WHERE client_ip = 'x'"), [['b']]);
  } finally {
    await again.stop();
  }
});

test('reset-password on the command line lets a locked-out administrator back in', async () => {
  const server = await startFerrix({ keep: true });
  const dir = server.dir;
  try {
    // While the server runs, the command changes the store under it.
    const out = ferrix(['user', 'create-admin', 'helper@ferrix.test'], { cwd: dir });
    assert.equal(out.status, 0, out.stderr);
    const helperPassword = out.stdout.match(/One-time password for helper@ferrix\.test: (\S+)/)[1];
    const helper = await server.login('helper@ferrix.test', helperPassword);
    // A one-time password leads to the password change and nowhere else.
    const elsewhere = await helper.get('/dashboard');
    await elsewhere.arrayBuffer();
    assert.equal(elsewhere.status, 302);
    assert.match(elsewhere.headers.get('location'), /^\/profile/);
    assert.equal(ferrix(['user', 'create-admin', 'helper@ferrix.test'], { cwd: dir }).status, 1);

    for (let i = 0; i < 6; i++) {
      await (await server.client().post('/login', { email: ADMIN_EMAIL, password: `guess-${i}` })).arrayBuffer();
    }
    const locked = await server.client().post('/login', { email: ADMIN_EMAIL, password: ADMIN_PASSWORD });
    assert.match(await locked.text(), /locked/);
  } finally {
    await server.stop();
  }

  const out = ferrix(['user', 'reset-password', ADMIN_EMAIL], { cwd: dir });
  assert.equal(out.status, 0, out.stderr);
  const oneTime = out.stdout.match(/One-time password for admin@ferrix\.test: (\S+)/)[1];
  assert.doesNotMatch(out.stderr, new RegExp(oneTime.replace(/[^\w]/g, '.')));
  assert.equal(ferrix(['user', 'reset-password', 'nobody@ferrix.test'], { cwd: dir }).status, 1);

  const again = await startFerrix({ dir, port: server.port });
  try {
    // The old password is gone, the lock with it.
    const old = await again.client().post('/login', { email: ADMIN_EMAIL, password: ADMIN_PASSWORD });
    assert.equal(old.status, 200);
    await old.arrayBuffer();
    const admin = await again.login(ADMIN_EMAIL, oneTime);
    const api = await again.client().request('POST', '/api/login', { json: { email: ADMIN_EMAIL, password: oneTime } });
    const { token } = await api.json();
    const refused = await again.client().get('/api/configs', { headers: { Authorization: `Bearer ${token}` } });
    assert.equal(refused.status, 403);
    assert.match((await refused.json()).error, /Password change required/);
    // Any page leads to the profile, which says why.
    const sent = await admin.get('/dashboard');
    await sent.arrayBuffer();
    assert.equal(sent.status, 302);
    assert.match(sent.headers.get('location'), /^\/profile/);
    const profile = await admin.get('/profile');
    assert.match(await profile.text(), /Your password was reset by an administrator\. Choose a new password below/);

    const changed = await admin.htmx('POST', '/change-password', {
      form: { current_password: oneTime, new_password: 'Back1n!Strong#Pass', confirm_password: 'Back1n!Strong#Pass' },
    });
    assert.match(await changed.text(), /Password updated successfully/);
    const dash = await admin.get('/dashboard');
    await dash.arrayBuffer();
    assert.equal(dash.status, 200);
    await again.login(ADMIN_EMAIL, 'Back1n!Strong#Pass');
    const reset = sql(again, "SELECT action, details FROM audit_events WHERE action = 'password.reset'");
    assert.equal(reset.length, 1);
    assert.match(reset[0][1], /command line/);
  } finally {
    await again.stop();
  }
});

test('the command line: version, help, check, online backup, --config and --listen, JSON logs', async () => {
  let r = ferrix(['--version']);
  assert.equal(r.status, 0);
  assert.match(r.stdout, /^ferrix \d+\.\d+\.\d+\n$/);
  r = ferrix(['--help']);
  assert.equal(r.status, 0);
  for (const word of ['--config', '--listen', 'reset-password', 'create-admin', 'backup', 'check']) assert.match(r.stdout, new RegExp(word));
  r = ferrix(['--frobnicate']);
  assert.equal(r.status, 2);
  assert.match(r.stderr, /unknown option --frobnicate/);

  const etc = tempDir('ferrix-etc-');
  const work = tempDir('ferrix-work-');
  const cfgPath = join(etc, 'ferrix.json');
  const dataDir = join(work, 'state');
  writeFileSync(cfgPath, JSON.stringify({
    server_address: '127.0.0.1:1', data_dir: dataDir, backup_dir: join(dataDir, 'backups'),
    jwt_secret: 'cli-secret', log_format: 'json',
  }));
  r = ferrix(['--config', cfgPath, 'check'], { cwd: work });
  assert.equal(r.status, 1);
  assert.match(r.stdout, /configuration: ok/);
  assert.match(r.stdout, /No such file/);

  const port = await freePort();
  const wrapper = join(etc, 'run.sh');
  writeFileSync(wrapper, `#!/bin/sh\nexec ${JSON.stringify(BIN)} --config ${JSON.stringify(cfgPath)} --listen 127.0.0.1:${port}\n`, { mode: 0o755 });
  const server = await startFerrix({ dir: work, port, writeConfig: false, bin: wrapper });
  try {
    assert.equal((await server.client().get('/healthz')).status, 200);
    assert.ok(existsSync(join(dataDir, 'ferrix.db')));
    assert.ok(!existsSync(join(work, 'data', 'ferrix', 'config.json')));
    await server.login();
    // Every line of both logs is one JSON object.
    const lines = (server.stderr() + server.stdout()).split('\n').filter(Boolean);
    assert.ok(lines.length > 5);
    for (const line of lines) JSON.parse(line);
    const request = await waitFor(() =>
      server.stdout().split('\n').filter(Boolean).map((l) => JSON.parse(l)).find((l) => l.path === '/login'));
    assert.equal(request.method, 'POST');
    assert.equal(request.status, 302);
    assert.ok(server.stderr().split('\n').filter(Boolean).some((l) => JSON.parse(l).msg === 'Database initialized successfully'));

    const backup = join(etc, 'copy.db');
    r = ferrix(['--config', cfgPath, 'backup', backup], { cwd: work });
    assert.equal(r.status, 0, r.stderr);
    assert.equal(execFileSync('sqlite3', [backup, 'PRAGMA quick_check; SELECT email FROM users;'], { encoding: 'utf8' }), `ok\n${ADMIN_EMAIL}\n`);
    r = ferrix(['--config', cfgPath, 'backup', backup], { cwd: work });
    assert.equal(r.status, 1);
    assert.match(r.stderr, /exists already/);
    r = ferrix(['--config', cfgPath, 'check'], { cwd: work });
    assert.equal(r.status, 0, r.stdout + r.stderr);
    assert.match(r.stdout, /store .*: ok/);
  } finally {
    await server.stop();
  }
  writeFileSync(join(dataDir, 'ferrix.db'), 'not a database, just text, long enough to be read as one'.repeat(100));
  r = ferrix(['--config', cfgPath, 'check'], { cwd: work });
  assert.equal(r.status, 1);
  assert.match(r.stdout, /store .*: .+/);
  assert.doesNotMatch(r.stdout, /store .*: ok/);
  writeFileSync(cfgPath, '{"log_format": "yaml"}');
  r = ferrix(['--config', cfgPath, 'check'], { cwd: work });
  assert.equal(r.status, 1);
  assert.match(r.stderr, /log_format/);
  assert.ok(readFileSync(cfgPath, 'utf8').includes('yaml'));
});
