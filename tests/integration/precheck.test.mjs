// Checks before the first run, against the real binary, the real tool and real
// peers on loopback: connection tests of both sides for every kind, the folder
// listing, the preview, and the field and schedule checks of the form and the
// API (nothing refused is saved).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync, readFileSync, readdirSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { startFerrix, tempDir, freePort } from '../lib/harness.mjs';
import { startPeers } from '../lib/peers.mjs';

let peers, srv, admin, work;
// B2 has no peer on loopback: its calls go to a closed proxy port, so that
// nothing leaves the machine and the tool still says why it failed.
let closedProxyPort;

before(async () => {
  peers = await startPeers({ sftp: [], ftp: [], s3: ['ferrix', 'other'], smb: ['share'] });
  closedProxyPort = await freePort();
  srv = await startFerrix({ env: { HTTPS_PROXY: `http://127.0.0.1:${closedProxyPort}`, https_proxy: `http://127.0.0.1:${closedProxyPort}` } });
  admin = await srv.login();
  work = tempDir('ferrix-precheck-');
  for (const d of ['local/in', 'local/in/sub', 'local/out']) mkdirSync(join(work, d), { recursive: true });
  writeFileSync(join(work, 'local/in/a.txt'), 'a');
  writeFileSync(join(work, 'local/in/b.txt'), 'bb');
  // Two folders on each remote peer to list.
  mkdirSync(join(peers.sftp.SFTP_ROOT, 'drop/inner'), { recursive: true });
  writeFileSync(join(peers.sftp.SFTP_ROOT, 'drop/x.csv'), 'x');
  mkdirSync(join(peers.ftp.FTP_ROOT, 'drop'), { recursive: true });
  writeFileSync(join(peers.ftp.FTP_ROOT, 'drop/x.csv'), 'x');
  execFileSync('chown', ['-R', 'nobody:nogroup', peers.ftp.FTP_ROOT]);
  mkdirSync(join(peers.smb.SMB_ROOT, 'drop'), { recursive: true });
  writeFileSync(join(peers.smb.SMB_ROOT, 'drop/x.csv'), 'x');
  execFileSync('chmod', ['-R', 'a+rwX', peers.smb.SMB_ROOT]);
});

after(async () => {
  await srv?.stop();
  await peers?.stop();
});

const sideKeys = (side) => side === 'source'
  ? { type: 'source_type', path: 'source_path', host: 'source_host', port: 'source_port', user: 'source_user',
    password: 'source_password', bucket: 'source_bucket', region: 'source_region', access: 'source_access_key',
    secret: 'source_secret_key', endpoint: 'source_endpoint', share: 'source_share' }
  : { type: 'destination_type', path: 'destination_path', host: 'dest_host', port: 'dest_port', user: 'dest_user',
    password: 'dest_password', bucket: 'dest_bucket', region: 'dest_region', access: 'dest_access_key',
    secret: 'dest_secret_key', endpoint: 'dest_endpoint', share: 'dest_share' };

// One side's fields for a kind; `fault` breaks it: 'password' (wrong
// credentials) or 'port' (nothing listens there).
function sideFields(kind, side, fault = '') {
  const k = sideKeys(side);
  const wrong = fault === 'password' ? '-wrong' : '';
  switch (kind) {
    case 'local':
      return { [k.type]: 'local', [k.path]: join(work, fault ? 'local/missing' : 'local/in') };
    case 'sftp':
      return { [k.type]: 'sftp', [k.host]: peers.sftp.SFTP_HOST,
        [k.port]: fault === 'port' ? String(closedProxyPort) : peers.sftp.SFTP_PORT,
        [k.user]: peers.sftp.SFTP_USER, [k.password]: peers.sftp.SFTP_PASS + wrong, [k.path]: 'drop' };
    case 'ftp':
      // FTP and SMB remotes carry no port: another loopback address has none open.
      return { [k.type]: 'ftp', [k.host]: fault === 'port' ? '127.0.0.254' : peers.ftp.FTP_HOST,
        [k.user]: peers.ftp.FTP_USER, [k.password]: peers.ftp.FTP_PASS + wrong, [k.path]: 'drop' };
    case 'smb':
      return { [k.type]: 'smb', [k.host]: fault === 'port' ? '127.0.0.254' : peers.smb.SMB_HOST,
        [k.user]: peers.smb.SMB_USER, [k.password]: peers.smb.SMB_PASS + wrong, [k.share]: peers.smb.SMB_SHARE,
        [k.path]: 'drop' };
    case 's3':
    case 'minio': {
      const endpoint = fault === 'port' ? `http://127.0.0.1:${closedProxyPort}` : peers.s3.S3_ENDPOINT;
      // The peer does not check signatures: a wrong key id is what it refuses.
      return { [k.type]: kind, [k.bucket]: 'ferrix', [k.region]: peers.s3.S3_REGION,
        [k.access]: peers.s3.S3_ACCESS_KEY + wrong, [k.secret]: peers.s3.S3_SECRET_KEY, [k.endpoint]: endpoint,
        [k.path]: 'drop' };
    }
    case 'b2':
      return { [k.type]: 'b2', [k.bucket]: 'ferrix', [k.access]: '0012345' + wrong, [k.secret]: 'K001secret',
        [k.path]: 'drop' };
  }
  throw new Error(kind);
}

const baseForm = { name: 'probe', file_pattern: '*', output_pattern: '', archive_enabled: 'false', archive_path: '',
  rclone_flags: '', source_type: 'local', source_path: join(tempDirOnce(), 'in'),
  destination_type: 'local', destination_path: join(tempDirOnce(), 'out') };
function tempDirOnce() {
  tempDirOnce.dir ??= tempDir('ferrix-precheck-base-');
  return tempDirOnce.dir;
}

async function testSide(kind, side, fault, extra = {}) {
  const form = { ...baseForm, ...sideFields(kind, side, fault), side, ...extra };
  const res = await admin.htmx('POST', '/test-connection', { form });
  assert.equal(res.status, 200);
  return res.json();
}

// Each kind's files are put in place once by the peers' roots above; S3 gets
// an object through the tool itself.
test('setup: an object in the S3 bucket', () => {
  const conf = join(work, 's3.conf');
  writeFileSync(conf, `[p]\ntype = s3\nprovider = Minio\nenv_auth = false\naccess_key_id = ${peers.s3.S3_ACCESS_KEY}\n` +
    `secret_access_key = ${peers.s3.S3_SECRET_KEY}\nendpoint = ${peers.s3.S3_ENDPOINT}\n`);
  const env = { ...process.env };
  delete env.AWS_CA_BUNDLE;
  execFileSync('rclone', ['--config', conf, 'copyto', join(work, 'local/in/a.txt'), 'p:ferrix/drop/x.csv'], { env });
  execFileSync('rclone', ['--config', conf, 'copyto', join(work, 'local/in/a.txt'), 'p:ferrix/drop/inner/y.csv'], { env });
});

const kinds = [
  // kind, entries in the tested folder, reason for a wrong password, for a closed port
  ['local', 3, null, /directory not found/],
  ['sftp', 2, /unable to authenticate|permission denied|auth/i, /connection refused/],
  ['ftp', 1, /530|login|auth/i, /connection refused/],
  ['smb', 1, /logon is invalid|logon failure|STATUS_LOGON_FAILURE/i, /connection refused/],
  ['s3', 2, /Forbidden|InvalidAccessKeyId|403/, /connection refused/],
  ['minio', 2, /Forbidden|InvalidAccessKeyId|403/, /connection refused/],
];

for (const [kind, entries, badPassword, closedPort] of kinds) {
  test(`connection test, ${kind}: both sides succeed with the entry count; the tool's reason otherwise`, async () => {
    for (const side of ['source', 'destination']) {
      const ok = await testSide(kind, side, '');
      assert.equal(ok.success, true, `${kind} ${side}: ${ok.message}`);
      assert.equal(ok.entries, entries, `${kind} ${side}: ${ok.message}`);
      assert.match(ok.message, new RegExp(`^Connected \\(.*\\): ${entries} entr`));
    }
    if (badPassword) {
      const bad = await testSide(kind, 'source', 'password');
      assert.equal(bad.success, false);
      assert.match(bad.message, /^Connection failed: /);
      assert.match(bad.message, badPassword);
      assert.ok(!bad.message.includes('-wrong'), `no secret in the answer: ${bad.message}`);
    }
    const closed = await testSide(kind, 'destination', 'port');
    assert.equal(closed.success, false, closed.message);
    assert.match(closed.message, closedPort);
  });
}

test('connection test, b2: the tool is run and its reason answered (no B2 peer: a closed proxy)', async () => {
  const res = await testSide('b2', 'source', '');
  assert.equal(res.success, false);
  // The tool's own reason, its secret-looking tail redacted.
  assert.match(res.message, /^Connection failed: .*(failed to authorize account|proxyconnect|connection refused)/s);
  assert.ok(!res.message.includes('K001secret'));
});

test('connection test: fields the kind needs are named before the tool runs; no file is left', async () => {
  const before = readdirSync(join(srv.dir, 'configs')).filter((n) => n.startsWith('.probe'));
  const res = await testSide('sftp', 'source', '', { source_host: '' });
  assert.deepEqual(res, { success: false, message: 'source host is required for SFTP', field: 'source_host' });
  // The local kind under the server's own directories is refused as in a save.
  const mine = await testSide('local', 'destination', '', { destination_path: join(srv.dir, 'data') });
  assert.equal(mine.success, false);
  assert.match(mine.message, /is not allowed: it holds the server's data directory/);
  assert.equal(mine.field, 'destination_path');
  const left = readdirSync(join(srv.dir, 'configs')).filter((n) => n.startsWith('.probe'));
  assert.deepEqual(left, before);
});

test('the older SFTP test address answers the real test', async () => {
  const form = { ...baseForm, ...sideFields('sftp', 'source', 'password'), side: 'source' };
  const res = await admin.htmx('POST', '/test-sftp-connection', { form });
  const body = await res.json();
  assert.equal(body.success, false);
  assert.match(body.message, /^Connection failed: /);
});

// A saved SFTP configuration whose form is posted with the password empty.
async function saveSftpConfig(name) {
  const form = { ...baseForm, name, ...sideFields('sftp', 'source', '') };
  const res = await admin.htmx('POST', '/configs', { form });
  assert.equal(res.status, 302, await res.text());
  const list = await (await admin.get('/configs')).text();
  const ids = [...list.matchAll(/href="\/configs\/(\d+)"/g)].map((m) => Number(m[1]));
  return Math.max(...ids);
}

test('a saved configuration: the test and the edit use its stored password when the field is empty', async () => {
  const id = await saveSftpConfig('saved sftp');
  const form = { ...baseForm, ...sideFields('sftp', 'source', ''), source_password: '', side: 'source',
    config_id: String(id) };
  const ok = await (await admin.htmx('POST', '/test-connection', { form })).json();
  assert.equal(ok.success, true, ok.message);
  // Without the saved configuration the empty password is refused.
  delete form.config_id;
  const refused = await (await admin.htmx('POST', '/test-connection', { form })).json();
  assert.equal(refused.field, 'source_password');

  // Saving the form with the password left empty keeps it in the remote definitions.
  const file = join(srv.dir, 'configs', `config_${id}.conf`);
  const pass = (text) => text.match(/\[source_\d+\][^[]*?\npass = (\S+)/)?.[1];
  const before = pass(readFileSync(file, 'utf8'));
  assert.ok(before);
  const edit = { ...baseForm, name: 'saved sftp renamed', ...sideFields('sftp', 'source', ''), source_password: '' };
  const res = await admin.htmx('POST', `/configs/${id}`, { form: edit });
  assert.equal(res.status, 302, await res.text());
  assert.equal(pass(readFileSync(file, 'utf8')), before);
  const page = await (await admin.get(`/configs/${id}`)).text();
  assert.match(page, /unchanged — type to replace/);
});

test('folder browser: lists the folders of a path on either side, refuses what a save refuses', async () => {
  for (const [kind, side, path, want] of [
    ['local', 'source', join(work, 'local/in'), ['sub']],
    ['sftp', 'destination', 'drop', ['inner']],
    ['s3', 'source', 'drop', ['inner']],
    ['sftp', 'source', '', ['drop']],
  ]) {
    const form = { ...baseForm, ...sideFields(kind, side, ''), side, browse_path: path };
    const res = await admin.htmx('POST', '/browse-directory', { form });
    const body = await res.json();
    assert.equal(res.status, 200, JSON.stringify(body));
    assert.deepEqual(body, { path, folders: want });
  }
  const form = { ...baseForm, ...sideFields('local', 'source', ''), side: 'source', browse_path: join(srv.dir, 'configs') };
  const res = await admin.htmx('POST', '/browse-directory', { form });
  assert.equal(res.status, 400);
  assert.match((await res.json()).error, /remote definitions folder/);
  const missing = await admin.htmx('POST', '/browse-directory', {
    form: { ...baseForm, ...sideFields('sftp', 'source', ''), side: 'source', browse_path: 'nowhere' } });
  assert.equal(missing.status, 502);
  assert.match((await missing.json()).error, /not found|no such file/i);
});

function tree(dir) {
  const out = {};
  for (const n of readdirSync(dir, { withFileTypes: true })) {
    out[n.name] = n.isDirectory() ? tree(join(dir, n.name)) : readFileSync(join(dir, n.name), 'utf8');
  }
  return out;
}

test('preview: every matching file with its output name, collisions and existing files marked; nothing changes', async () => {
  const src = join(work, 'preview/src');
  const dst = join(work, 'preview/dst');
  mkdirSync(src, { recursive: true });
  mkdirSync(dst, { recursive: true });
  writeFileSync(join(src, 'report.csv'), '12345');
  writeFileSync(join(src, 'report.txt'), '1');
  writeFileSync(join(src, 'other.csv'), '22');
  writeFileSync(join(src, 'skip.log'), 'x');
  writeFileSync(join(dst, 'other.out'), 'old');
  const form = { ...baseForm, source_type: 'local', source_path: src, destination_type: 'local', destination_path: dst,
    file_pattern: '*.{csv,txt}', output_pattern: '${filename}.out' };
  const before = JSON.stringify([tree(src), tree(dst), readdirSync(join(srv.dir, 'configs'))]);
  const res = await admin.htmx('POST', '/configs/preview', { form });
  const body = await res.json();
  assert.equal(res.status, 200, JSON.stringify(body));
  const byName = Object.fromEntries(body.files.map((f) => [f.name, f]));
  assert.equal(body.total, 3);
  assert.deepEqual(Object.keys(body).sort(), ['files', 'total']);
  assert.deepEqual(byName['report.csv'], { name: 'report.csv', output: 'report.out', size: 5, collision: true, exists_at_destination: false });
  assert.deepEqual(byName['report.txt'], { name: 'report.txt', output: 'report.out', size: 1, collision: true, exists_at_destination: false });
  assert.deepEqual(byName['other.csv'], { name: 'other.csv', output: 'other.out', size: 2, collision: false, exists_at_destination: true });
  assert.equal(JSON.stringify([tree(src), tree(dst), readdirSync(join(srv.dir, 'configs'))]), before);

  // A saved configuration by its id alone; a destination the run will make counts as empty.
  const id = await saveSftpConfig('preview by id');
  const byId = await admin.htmx('POST', '/configs/preview', { form: { config_id: String(id) } });
  const saved = await byId.json();
  assert.equal(byId.status, 200, JSON.stringify(saved));
  assert.deepEqual(saved.files.map((f) => f.name), ['x.csv']);

  // The first 200 of many, with the total.
  const many = join(work, 'preview/many');
  mkdirSync(many, { recursive: true });
  for (let i = 0; i < 230; i++) writeFileSync(join(many, `f${String(i).padStart(3, '0')}.dat`), '');
  const big = await (await admin.htmx('POST', '/configs/preview', {
    form: { ...form, source_path: many, file_pattern: '*.dat', output_pattern: '' } })).json();
  assert.equal(big.total, 230);
  assert.equal(big.files.length, 200);

  const bad = await admin.htmx('POST', '/configs/preview', { form: { ...form, output_pattern: '${date:2006/01}' } });
  assert.equal(bad.status, 400);
  assert.equal((await bad.json()).field, 'output_pattern');
});

function sql(statement) {
  return execFileSync('sqlite3', ['-cmd', '.timeout 5000', join(srv.dir, 'data/ferrix/ferrix.db'), statement],
    { encoding: 'utf8' }).trim();
}

test('invalid configurations are refused through the form and the API, with the field named; nothing is saved', async () => {
  const good = { ...baseForm, name: 'valid' };
  const cases = [
    [{ name: '' }, 'name', /name is required/],
    [{ source_type: 'ftps' }, 'source_type', /source type "ftps" is not a known kind/],
    [{ source_type: 'sftp', source_host: '', source_user: 'u', source_password: 'p', source_port: '22', source_path: 'x' }, 'source_host', /source host is required for SFTP/],
    [{ source_type: 'sftp', source_host: 'h', source_user: 'u', source_password: '', source_key_file: '', source_port: '22', source_path: 'x' }, 'source_password', /password or key file is required/],
    [{ source_type: 'sftp', source_host: 'h', source_user: 'u', source_password: 'p', source_port: '70000', source_path: 'x' }, 'source_port', /out of range/],
    [{ source_type: 'sftp', source_host: 'h', source_user: 'u', source_password: 'p', source_port: '-1', source_path: 'x' }, 'source_port', /out of range/],
    [{ destination_type: 's3', dest_bucket: 'b', dest_region: 'us-east-1', dest_access_key: '', dest_secret_key: 's' }, 'dest_access_key', /access key is required for S3/],
    [{ destination_type: 'minio', dest_bucket: 'b', dest_access_key: 'a', dest_secret_key: 's', dest_endpoint: '' }, 'dest_endpoint', /endpoint is required for MinIO/],
    [{ destination_type: 'b2', dest_bucket: 'b', dest_access_key: 'a', dest_secret_key: '' }, 'dest_secret_key', /secret key is required for B2/],
    [{ destination_type: 'smb', dest_host: 'h', dest_user: 'u', dest_password: 'p', dest_share: '' }, 'dest_share', /share is required for SMB/],
    [{ destination_type: 'ftp', dest_host: 'h', dest_user: 'u', dest_password: '' }, 'dest_password', /password is required for FTP/],
    [{ name: 'tab\there' }, 'name', /control characters/],
    [{ file_pattern: '*.{csv' }, 'file_pattern', /without its/],
    [{ file_pattern: 'report]' }, 'file_pattern', /"\]" without its "\["/],
    [{ output_pattern: '${name}.txt' }, 'output_pattern', /is not a placeholder/],
    [{ output_pattern: '${date:2006/01/02}' }, 'output_pattern', /may not hold "\/"/],
    [{ output_pattern: '${ext}' }, 'output_pattern', /empty file name/],
    [{ archive_enabled: 'true', archive_path: '' }, 'archive_path', /archive path is required/],
  ];
  const count = () => sql('SELECT COUNT(*) FROM transfer_configs');
  const before = count();
  const token = (await (await fetch(srv.url + '/api/login', { method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ email: 'admin@ferrix.test', password: 'Adm1n!Strong#Pass' }) })).json()).token;
  const api = (method, path, body) => fetch(srv.url + path, { method, body: JSON.stringify(body),
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` } });
  const toJson = (form) => {
    const out = {};
    const names = { file_pattern: 'FilePattern', output_pattern: 'OutputPattern', archive_enabled: 'ArchiveEnabled' };
    for (const [k, v] of Object.entries(form)) {
      const key = names[k] ?? k.split('_').map((w) => w[0].toUpperCase() + w.slice(1)).join('');
      out[key] = /_port$/.test(k) ? Number(v) : k === 'archive_enabled' ? v === 'true' : v;
    }
    return out;
  };
  for (const [change, field, message] of cases) {
    const res = await admin.htmx('POST', '/configs', { form: { ...good, ...change } });
    const text = await res.text();
    assert.equal(res.status, 400, `${JSON.stringify(change)}: ${text}`);
    assert.match(text, message);
    const errors = JSON.parse(res.headers.get('x-field-errors'));
    assert.match(errors[field] ?? '', message, JSON.stringify(errors));

    const viaApi = await api('POST', '/api/configs', toJson({ ...good, ...change }));
    const body = await viaApi.json();
    assert.equal(viaApi.status, 400, `API ${JSON.stringify(change)}: ${JSON.stringify(body)}`);
    assert.match(body.error, message);
  }
  assert.equal(count(), before);

  // An update that breaks a field is refused too, and the stored row stays.
  const id = await saveSftpConfig('stays');
  const row = sql(`SELECT * FROM transfer_configs WHERE id = ${id}`);
  const res = await admin.htmx('POST', `/configs/${id}`, { form: { source_host: '' } });
  assert.equal(res.status, 400);
  const viaApi = await api('PUT', `/api/configs/${id}`, { ...toJson({ ...good, ...sideFields('sftp', 'source', '') }), SourceHost: '' });
  assert.equal(viaApi.status, 400, await viaApi.text());
  assert.equal(sql(`SELECT * FROM transfer_configs WHERE id = ${id}`), row);
});

test('jobs: an invalid schedule is refused with the parser\'s message and nothing is saved', async () => {
  const id = await saveSftpConfig('for jobs');
  const jobs = () => sql('SELECT COUNT(*) FROM jobs');
  const before = jobs();
  for (const [schedule, message] of [
    ['@daily', /^Invalid schedule: parser does not accept descriptors: @daily$/],
    ['* * * *', /^Invalid schedule: expected exactly 6 fields, found 4: \[\* \* \* \*\]$/],
    ['0 0 25 * * *', /^Invalid schedule: end of range \(25\) above maximum \(23\): 25$/],
    ['', /^Invalid schedule: a schedule is required$/],
  ]) {
    const res = await admin.htmx('POST', '/jobs', { form: { name: 'bad', config_id: String(id), schedule, enabled: 'true' } });
    assert.equal(res.status, 400);
    assert.match(await res.text(), message);
  }
  assert.equal(jobs(), before);
  const ok = await admin.htmx('POST', '/jobs', { form: { name: 'good', config_id: String(id), schedule: '*/15 * * * *', enabled: 'true' } });
  assert.equal(ok.status, 302, await ok.text());
  const jobId = sql("SELECT id FROM jobs WHERE name = 'good'");
  const row = sql(`SELECT * FROM jobs WHERE id = ${jobId}`);
  const res = await admin.htmx('POST', `/jobs/${jobId}`, { form: { schedule: '61 * * * * *' } });
  assert.equal(res.status, 400);
  assert.match(await res.text(), /^Invalid schedule: end of range \(61\) above maximum \(59\): 61$/);
  assert.equal(sql(`SELECT * FROM jobs WHERE id = ${jobId}`), row);
});

test('jobs: the schedule read back in words with the next five firings', async () => {
  let res = await admin.get('/jobs/schedule-preview?schedule=' + encodeURIComponent('*/15 * * * *'));
  let html = await res.text();
  assert.equal(res.status, 200);
  assert.match(html, /Runs <strong[^>]*>every 15 minutes, at second 0<\/strong>/);
  assert.equal((html.match(/<li>/g) || []).length, 5);
  assert.match(html, /five\s+fields get a leading 0/i);
  res = await admin.get('/jobs/schedule-preview?schedule=' + encodeURIComponent('0 0 <b> * * *'));
  html = await res.text();
  assert.match(html, /Invalid schedule: failed to parse int from &lt;b&gt;/);
  assert.ok(!html.includes('<b>'));
});
