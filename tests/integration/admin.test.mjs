// The administration tools over HTTP against the real server: backups in a
// backup directory given relative to the working directory, downloads, the
// restore upload (the one route without the default body limit), restores by
// upload and by name while the server keeps running, and the two exports.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { join } from 'node:path';
import { execFileSync } from 'node:child_process';
import { startFerrix } from '../lib/harness.mjs';

let server;
let admin;
let backupDir;
let dbPath;

const sha = (buf) => createHash('sha256').update(buf).digest('hex');
const backups = (prefix = 'ferrix_backup_') =>
  readdirSync(backupDir).filter((n) => n.startsWith(prefix)).sort();

async function json(res) {
  const text = await res.text();
  assert.equal(res.headers.get('content-type'), 'application/json; charset=utf-8', text);
  return JSON.parse(text);
}

async function addConfig(name) {
  const res = await admin.request('POST', '/api/configs', {
    json: { Name: name, SourceType: 'local', SourcePath: '/in', DestinationType: 'local', DestinationPath: '/out' },
    headers: { Authorization: `Bearer ${admin.cookies.get('jwt_token')}` },
  });
  assert.equal(res.status, 201, await res.text());
}

const configNames = () =>
  execFileSync('sqlite3', ['-cmd', '.timeout 5000', dbPath, 'SELECT name FROM transfer_configs ORDER BY id'], {
    encoding: 'utf8',
  }).trim().split('\n').filter(Boolean);

async function backup() {
  const res = await admin.htmx('POST', '/admin/backup-database');
  const body = await json(res);
  assert.equal(res.status, 200, JSON.stringify(body));
  assert.equal(body.message, 'Database backup created successfully');
  return body.filename;
}

function upload(content, name = 'upload.db') {
  const form = new FormData();
  form.append('backup_file', new Blob([content]), name);
  return admin.htmx('POST', '/admin/restore-database', { form });
}

before(async () => {
  server = await startFerrix({ config: { backup_dir: './backups' } });
  backupDir = join(server.dir, 'backups');
  dbPath = join(server.dir, 'data', 'ferrix', 'ferrix.db');
  admin = await server.login();
});

after(async () => {
  await server?.stop();
});

test('backup, list, download with a byte range, delete', async () => {
  const filename = await backup();
  const name = filename.split('/').pop();
  assert.match(name, /^ferrix_backup_\d{8}_\d{6}\.db$/);
  assert.equal(filename, 'backups/' + name, 'the full path, in the directory as configured');
  assert.deepEqual(backups(), [name]);

  const list = await admin.htmx('GET', '/admin/refresh-backups');
  const html = await list.text();
  assert.equal(list.status, 200);
  assert.ok(!html.includes('<html'), 'a fragment, not a page');
  assert.ok(html.includes(`>${name}</td>`), html);

  const file = readFileSync(join(backupDir, name));
  const whole = await admin.get('/admin/download-backup/' + name);
  assert.equal(whole.status, 200);
  assert.equal(whole.headers.get('content-disposition'), `attachment; filename=${name}`);
  assert.equal(whole.headers.get('content-type'), 'application/octet-stream');
  assert.equal(whole.headers.get('content-transfer-encoding'), 'binary');
  assert.equal(whole.headers.get('content-length'), String(file.length));
  assert.equal(sha(Buffer.from(await whole.arrayBuffer())), sha(file));

  const part = await admin.get('/admin/download-backup/' + name, { headers: { Range: 'bytes=0-15' } });
  assert.equal(part.status, 206);
  assert.equal(part.headers.get('content-range'), `bytes 0-15/${file.length}`);
  assert.equal(Buffer.from(await part.arrayBuffer()).toString('latin1'), 'SQLite format 3\0');

  for (const bad of ['notes.txt', 'pre_restore_backup_20250308_055103.db', '..%2Fdata%2Fferrix%2Fferrix.db']) {
    const r = await admin.get('/admin/download-backup/' + bad);
    assert.equal(r.status, 400, bad);
    assert.equal(await r.text(), 'Invalid backup filename');
  }
  const escape = await admin.get('/admin/download-backup/ferrix_backup_%2F..%2Fdata%2Fferrix%2Fferrix.db');
  assert.equal(escape.status, 400);
  assert.equal(await escape.text(), 'Invalid backup path');

  const del = await admin.htmx('DELETE', '/admin/delete-backup/' + name);
  assert.equal(del.status, 200);
  assert.deepEqual(await json(del), { message: 'Backup deleted successfully' });
  assert.deepEqual(backups(), []);
  const gone = await admin.get('/admin/download-backup/' + name);
  assert.equal(gone.status, 404);
  assert.equal(await gone.text(), 'Backup file not found');
});

test('a large upload that is no database is refused and changes nothing', async () => {
  await addConfig('live');
  const before = sha(readFileSync(dbPath));
  const big = Buffer.alloc(3 << 20, 'x'); // beyond the default 1 MiB body limit
  const res = await upload(big, 'big.db');
  assert.equal(res.status, 400);
  assert.deepEqual(await json(res), { error: 'Invalid backup file: file is not a database' });
  assert.equal(sha(readFileSync(dbPath)), before);
  assert.deepEqual(backups('pre_restore_backup_'), []);

  // Other routes keep the limit.
  const other = await admin.request('POST', '/admin/vacuum-database', {
    body: big,
    headers: { 'Content-Type': 'application/octet-stream' },
  });
  assert.equal(other.status, 413);

  const none = await admin.htmx('POST', '/admin/restore-database', { form: new FormData() });
  assert.equal(none.status, 400);
  assert.deepEqual(await json(none), { error: 'No backup file provided' });
  assert.deepEqual(configNames(), ['live']);
});

test('restore by upload and by name while the server keeps serving', async () => {
  const baseline = configNames();
  await addConfig('kept');
  const name = (await backup()).split('/').pop();
  await addConfig('dropped');

  const res = await upload(readFileSync(join(backupDir, name)));
  assert.equal(res.status, 200);
  assert.deepEqual(await json(res), { message: 'Database restored successfully. The application will restart.' });
  // The next request waits for the reopened store; a restore ends every
  // session, so the old cookie goes to the sign-in page.
  const gone = await admin.get('/admin/tools');
  assert.equal(gone.status, 302);
  assert.equal(gone.headers.get('location'), '/login');
  admin = await server.login();
  const page = await admin.get('/admin/tools');
  assert.equal(page.status, 200);
  const exported = JSON.parse(await (await admin.get('/admin/export-configs')).text());
  assert.deepEqual(exported.map((c) => c.Name), [...baseline, 'kept']);
  const pre = backups('pre_restore_backup_');
  assert.equal(pre.length, 1);
  assert.match(pre[0], /^pre_restore_backup_\d{8}_\d{6}\.db$/);
  // Nothing staged is left beside the live file (its own log and index are
  // there while it is open).
  const beside = readdirSync(join(server.dir, 'data', 'ferrix')).filter((n) => n.startsWith('ferrix.db'));
  assert.deepEqual(beside.filter((n) => !/^ferrix\.db-(wal|shm)$/.test(n)), ['ferrix.db']);

  await addConfig('dropped again');
  await new Promise((r) => setTimeout(r, 1100)); // a pre-restore copy of its own
  const byName = await admin.htmx('POST', '/admin/restore-database/' + name);
  assert.equal(byName.status, 200);
  assert.deepEqual(await json(byName), { message: 'Database restored successfully. The application will restart.' });
  admin = await server.login();
  const again = JSON.parse(await (await admin.get('/admin/export-configs')).text());
  assert.deepEqual(again.map((c) => c.Name), [...baseline, 'kept']);
  assert.equal(backups('pre_restore_backup_').length, 2);
  assert.ok(statSync(join(backupDir, name)).isFile(), 'the chosen backup stays');
  assert.ok(server.stderr().includes('Database restored; store reopened and scheduler restarted'));
});

test('exports are attachments with quoted names and Go-style escapes', async () => {
  await addConfig('a<b&c');
  for (const kind of ['configs', 'jobs']) {
    const res = await admin.get(`/admin/export-${kind}`);
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-type'), 'application/json');
    assert.equal(res.headers.get('content-description'), 'File Transfer');
    assert.match(res.headers.get('content-disposition'), new RegExp(`^attachment; filename="ferrix_${kind}_\\d{8}_\\d{6}\\.json"$`));
    const text = await res.text();
    assert.ok(text.endsWith('\n'));
    assert.ok(text.startsWith('[\n  {\n    "ID": ') || text === '[]\n', text.slice(0, 40));
    if (kind === 'configs') {
      assert.ok(text.includes('"Name": "a\\u003cb\\u0026c"'));
      assert.ok(!text.includes('a<b'));
      for (const c of JSON.parse(text)) {
        assert.equal(c.SourcePassword, '');
        assert.equal(c.User.Email, '');
        assert.equal(c.User.LastPasswordChange, '0001-01-01T00:00:00Z');
      }
    }
  }
});
