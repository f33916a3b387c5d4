// The real binary in an empty working directory: files, schema, first
// administrator, the 404 answer and the start-up log.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, statSync, writeFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { startFerrix, tempDir, freePort, waitFor, BIN } from '../lib/harness.mjs';

const sql = (db, q) => execFileSync('sqlite3', [db, q], { encoding: 'utf8' }).trim();

test('a fresh working directory gets its files, schema and one administrator', async () => {
  const srv = await startFerrix({ env: { FERRIX_ADMIN_PASSWORD: '' } });
  try {
    for (const d of ['data/ferrix', 'data/ferrix/backups', 'static', 'static/css', 'static/js']) {
      assert.ok(statSync(join(srv.dir, d)).isDirectory(), d);
    }
    const db = join(srv.dir, 'data/ferrix/ferrix.db');
    const tables = sql(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
    assert.deepEqual(tables.split('\n'), [
      'api_keys', 'audit_events', 'job_histories', 'job_history_counts', 'job_run_files', 'jobs',
      'notification_deliveries', 'password_histories', 'password_reset_tokens', 'sqlite_sequence',
      'transfer_configs', 'users', 'workers',
    ]);
    assert.equal(sql(db, 'SELECT count(*) || ":" || is_admin || ":" || email FROM users'), '1:1:admin@ferrix.test');

    // The generated password sits in an owner-only file and nowhere in the logs.
    const pwFile = join(srv.dir, 'data/ferrix/initial-admin-password');
    assert.equal(statSync(pwFile).mode & 0o777, 0o600);
    const password = readFileSync(pwFile, 'utf8').trim();
    assert.ok(password.length >= 20);
    assert.ok(!srv.stderr().includes(password) && !srv.stdout().includes(password));
    const c = await srv.login('admin@ferrix.test', password);
    assert.ok(c.cookies.get('jwt_token'));

    const res = await fetch(srv.url + '/no/such/page?x=1');
    assert.equal(res.status, 404);
    assert.equal(await res.text(), '404 page not found');
    assert.equal(res.headers.get('x-frame-options'), 'DENY');
    assert.equal(res.headers.get('x-content-type-options'), 'nosniff');
    assert.equal(res.headers.get('x-xss-protection'), '1; mode=block');
    // The line is written once the answer is out, so it may trail the response.
    await waitFor(() => srv.stdout().includes('/no/such/page?x=1'), { what: 'the request log line' });
    assert.match(srv.stdout(), /\[FERRIX\] \d{4}\/\d\d\/\d\d - \d\d:\d\d:\d\d \| 404 \| +\S+ \| +127\.0\.0\.1 \| GET     \/no\/such\/page\?x=1\n/);

    const lines = srv.stderr().split('\n').filter(Boolean).map((l) => l.replace(/^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d main\.cpp:\d+: /, ''));
    const expected = [
      'Starting Ferrix server...', 'Configuration loaded successfully', 'Required directories created',
      'Database initialized successfully', 'No users found, creating default admin user',
      'Default admin user created successfully', 'Scheduler initialized successfully',
      'Static file serving configured', 'Web handlers initialized successfully',
      `Starting server on 127.0.0.1:${srv.port}`,
    ];
    let at = 0;
    for (const l of lines) if (l === expected[at]) at++;
    assert.equal(at, expected.length, `start-up lines out of order:\n${srv.stderr()}`);
  } finally {
    await srv.stop();
  }
});

test('a second start keeps the users and the schema', async () => {
  const dir = tempDir();
  const port = await freePort();
  const first = await startFerrix({ dir, port });
  const db = join(dir, 'data/ferrix/ferrix.db');
  const schema = sql(db, 'SELECT sql FROM sqlite_master ORDER BY name');
  await first.stop();
  const second = await startFerrix({ dir, port, env: { FERRIX_ADMIN_EMAIL: 'other@ferrix.test' } });
  try {
    assert.equal(sql(db, 'SELECT count(*) FROM users'), '1');
    assert.equal(sql(db, 'SELECT sql FROM sqlite_master ORDER BY name'), schema);
    assert.ok(!second.stderr().includes('No users found'));
  } finally {
    await second.stop();
  }
});

test('bad start-up input is one fatal line and exit status 1', async (t) => {
  const cases = [
    ['corrupt configuration', (dir) => {
      mkdirSync(join(dir, 'data/ferrix'), { recursive: true });
      writeFileSync(join(dir, 'data/ferrix/config.json'), '{"server_address": ');
    }, /Failed to load configuration: /],
    ['wrongly typed e-mail port', (dir) => {
      mkdirSync(join(dir, 'data/ferrix'), { recursive: true });
      writeFileSync(join(dir, 'data/ferrix/config.json'), '{"server_address": "127.0.0.1:1", "email": {"port": "25"}}');
    }, /Failed to load configuration: /],
    ['unknown transfer engine', (dir) => {
      mkdirSync(join(dir, 'data/ferrix'), { recursive: true });
      writeFileSync(join(dir, 'data/ferrix/config.json'), '{"server_address": "127.0.0.1:1", "transfer": {"engine": "threads"}}');
    }, /Failed to load configuration: .*"transfer\.engine": "threads" is not "daemon" or "process"/],
    ['database path that is not SQLite', (dir, port) => {
      mkdirSync(join(dir, 'data/ferrix'), { recursive: true });
      writeFileSync(join(dir, 'data/ferrix/config.json'), JSON.stringify({ server_address: `127.0.0.1:${port}` }));
      writeFileSync(join(dir, 'data/ferrix/ferrix.db'), 'this is not a database, just text\n'.repeat(100));
    }, /Failed to initialize database: /],
    ['data directory that cannot be created', (dir, port) => {
      mkdirSync(join(dir, 'data/ferrix'), { recursive: true });
      writeFileSync(join(dir, 'blocker'), 'a file');
      writeFileSync(join(dir, 'data/ferrix/config.json'), JSON.stringify({ server_address: `127.0.0.1:${port}`, data_dir: 'blocker/sub' }));
    }, /Failed to load configuration: /],
  ];
  for (const [name, prepare, want] of cases) {
    await t.test(name, async () => {
      const dir = tempDir();
      const port = await freePort();
      prepare(dir, port);
      const before = existsSync(join(dir, 'data/ferrix/ferrix.db')) ? readFileSync(join(dir, 'data/ferrix/ferrix.db')) : null;
      const cfgBefore = readFileSync(join(dir, 'data/ferrix/config.json'));
      const srv = await startFerrix({ dir, port, writeConfig: false, expectExit: true });
      const { code } = await srv.exited;
      assert.equal(code, 1);
      const fatal = srv.stderr().split('\n').filter((l) => want.test(l));
      assert.equal(fatal.length, 1, srv.stderr());
      assert.deepEqual(readFileSync(join(dir, 'data/ferrix/config.json')), cfgBefore);
      if (before) assert.deepEqual(readFileSync(join(dir, 'data/ferrix/ferrix.db')), before);
    });
  }
});

test('an address in use fails to start', async () => {
  const blocker = await startFerrix();
  try {
    const dir = tempDir();
    mkdirSync(join(dir, 'data/ferrix'), { recursive: true });
    writeFileSync(join(dir, 'data/ferrix/config.json'), JSON.stringify({ server_address: `127.0.0.1:${blocker.port}` }));
    const srv = await startFerrix({ dir, writeConfig: false, expectExit: true });
    assert.equal((await srv.exited).code, 1);
    assert.match(srv.stderr(), /Failed to start server: /);
  } finally {
    await blocker.stop();
  }
});

test('the binary exists', () => assert.ok(existsSync(BIN), BIN));
