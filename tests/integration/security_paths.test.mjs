// Attacks on what a transfer configuration may name, replayed against the
// real server and the real rclone: the server's own files as local paths,
// ".." and symlink escapes, paths outside the allowed roots, tool options
// that run commands, and values that would write their own sections into the
// remote definitions. Each is refused when saved (form and JSON API) and again
// when a run starts, and nothing on disk changes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  mkdirSync, writeFileSync, readFileSync, existsSync, rmSync, symlinkSync, readdirSync, realpathSync,
} from 'node:fs';
import { join, relative } from 'node:path';
import { startFerrix, waitFor, tempDir, REPO } from '../lib/harness.mjs';
import { USER_EMAIL, USER_PASSWORD, addUser, createJob, sql } from '../lib/jobs_support.mjs';

let server;   // local roots: [roots]
let closed;   // no local roots
let admin, user, closedUser;
let roots, outside, marker, evil;
let userToken, adminToken;

const STOLEN = ['data/ferrix', 'config.json', 'static/loot'];

async function apiToken(srv, email, password) {
  const res = await fetch(srv.url + '/api/login', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ email, password }),
  });
  assert.equal(res.status, 200);
  return (await res.json()).token;
}

async function api(srv, token, method, path, body) {
  const res = await fetch(srv.url + path, {
    method, headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  return { status: res.status, text, json: text ? JSON.parse(text) : null };
}

function localForm(name, source, dest, extra = {}) {
  return {
    name, source_type: 'local', source_path: source, file_pattern: '*', output_pattern: '',
    destination_type: 'local', destination_path: dest, archive_enabled: 'false', archive_path: '',
    rclone_flags: '', ...extra,
  };
}

const configCount = (srv) => Number(sql(srv, 'SELECT COUNT(*) FROM transfer_configs')[0][0]);
const remoteFiles = (srv) => (existsSync(join(srv.dir, 'configs')) ? readdirSync(join(srv.dir, 'configs')) : []);

// Posts the form and the API body; both refused with `error`, nothing saved.
async function refusedBoth(srv, client, token, form, body, error) {
  const before = configCount(srv);
  const files = remoteFiles(srv).length;
  const res = await client.htmx('POST', '/configs', { form });
  const text = await res.text();
  assert.equal(res.status, 400, text);
  assert.match(text, error);
  const r = await api(srv, token, 'POST', '/api/configs', body);
  assert.equal(r.status, 400, r.text);
  assert.match(r.json.error, error);
  assert.equal(configCount(srv), before, 'nothing saved');
  assert.equal(remoteFiles(srv).length, files, 'no remote definitions written');
}

async function saved(client, srv, form) {
  const res = await client.htmx('POST', '/configs', { form });
  const text = await res.text();
  assert.equal(res.status, 302, text);
  return Number(sql(srv, 'SELECT MAX(id) FROM transfer_configs')[0][0]);
}

// Runs the configuration through a job now; the closed run's row.
async function runOnce(srv, client, configId) {
  const job = await createJob(client, srv, { name: `run ${configId}`, configId, schedule: '0 0 0 1 1 *', enabled: false });
  assert.equal(job.status, 302, job.text);
  const res = await client.htmx('POST', `/jobs/${job.id}/run`);
  assert.equal(res.status, 200, await res.text());
  return waitFor(() => {
    const rows = sql(srv, `SELECT status, files_transferred, replace(error_message, char(10), ' ')
                           FROM job_histories WHERE job_id = ${job.id} AND status != 'running'`);
    return rows.length ? { status: rows[0][0], files: Number(rows[0][1]), error: rows[0].slice(2).join('|') } : null;
  }, { timeoutMs: 30000, what: `run of config ${configId}` });
}

before(async () => {
  roots = realpathSync(tempDir('ferrix-roots-'));
  outside = realpathSync(tempDir('ferrix-outside-'));
  marker = join(outside, 'evil-ran');
  evil = join(outside, 'evil.sh');
  writeFileSync(evil, `#!/bin/sh\ntouch '${marker}'\necho secret\n`, { mode: 0o755 });
  // An encrypted-looking tool configuration: the tool would ask the password command.
  writeFileSync(join(outside, 'x.conf'), '# Encrypted rclone configuration File\n\nRCLONE_ENCRYPT_V0:\nAAAA\n');
  server = await startFerrix({ config: { transfer: { local_roots: [roots] } } });
  admin = await server.login();
  await addUser(server, admin);
  user = await server.login(USER_EMAIL, USER_PASSWORD);
  userToken = await apiToken(server, USER_EMAIL, USER_PASSWORD);
  adminToken = await apiToken(server, 'admin@ferrix.test', 'Adm1n!Strong#Pass');
  closed = await startFerrix();
  const closedAdmin = await closed.login();
  await addUser(closed, closedAdmin);
  closedUser = await closed.login(USER_EMAIL, USER_PASSWORD);
});

after(async () => {
  await server?.stop();
  await closed?.stop();
  for (const d of [roots, outside]) if (d) rmSync(d, { recursive: true, force: true });
  assert.equal(existsSync(join(REPO, 'static', 'loot')), false, 'nothing reached the static folder');
});

test('the server\'s own files are no source or destination, through the form and the API', async () => {
  const [source, pattern, dest] = STOLEN;
  const body = { Name: 'loot', SourceType: 'local', SourcePath: source, FilePattern: pattern, DestinationType: 'local', DestinationPath: dest };
  const form = localForm('loot', source, dest, { file_pattern: pattern });
  await refusedBoth(server, user, userToken, form, body, /source path "data\/ferrix" is not allowed: it lies in the server's data directory/);
  // Administrators neither.
  await refusedBoth(server, admin, adminToken, form, body, /source path "data\/ferrix" is not allowed/);
  for (const [path, why] of [
    ['static/loot', /it lies in the server's static folder/],
    ['configs', /it lies in the server's remote definitions folder/],
    ['data/ferrix/backups', /it lies in the server's data directory/],
    ['.', /it holds the server's data directory/],
    ['', /it holds the server's data directory/],
    ['/', /it holds the server's data directory/],
    [join(server.dir, '..'), /it holds the server's data directory/],
  ]) {
    await refusedBoth(server, admin, adminToken, localForm('x', join(outside, 'in'), path),
      { Name: 'x', SourceType: 'local', SourcePath: join(outside, 'in'), DestinationType: 'local', DestinationPath: path },
      new RegExp(`destination path "${path.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&')}" is not allowed: ${why.source}`));
  }
  // The archive copy goes to the source side: the same rules.
  await refusedBoth(server, admin, adminToken,
    localForm('arch', join(outside, 'in'), join(outside, 'out'), { archive_enabled: 'true', archive_path: 'data/ferrix' }),
    { Name: 'arch', SourceType: 'local', SourcePath: join(outside, 'in'), DestinationType: 'local',
      DestinationPath: join(outside, 'out'), ArchiveEnabled: true, ArchivePath: 'data/ferrix' },
    /archive path "data\/ferrix" is not allowed/);
});

test('".." and symlink escapes are resolved before the check', async () => {
  const back = relative(join(roots, 'in'), join(server.dir, 'data', 'ferrix'));
  mkdirSync(join(roots, 'in'), { recursive: true });
  symlinkSync(join(server.dir, 'data'), join(roots, 'link'));
  for (const [path, why] of [
    [join(roots, 'in', back), /lies in the server's data directory/],
    [join(roots, 'link', 'ferrix'), /lies in the server's data directory/],
    [join(roots, 'link', 'ferrix', 'not-yet', 'deeper'), /lies in the server's data directory/],
    [join(roots, '..', relative(join(roots, '..'), outside)), /lies outside the local roots/],
  ]) {
    await refusedBoth(server, user, userToken, localForm('escape', path, join(roots, 'out')),
      { Name: 'escape', SourceType: 'local', SourcePath: path, DestinationType: 'local', DestinationPath: join(roots, 'out') },
      why);
  }
});

test('a configuration edited in the store, or a symlink planted after saving, fails its run and touches nothing', async () => {
  const configJson = join(server.dir, 'data', 'ferrix', 'config.json');
  const before = readFileSync(configJson, 'utf8');
  mkdirSync(join(roots, 'a', 'in'), { recursive: true });
  mkdirSync(join(roots, 'a', 'out'), { recursive: true });
  const id = await saved(user, server, localForm('edited later', join(roots, 'a', 'in'), join(roots, 'a', 'out')));
  sql(server, `UPDATE transfer_configs SET source_path = 'data/ferrix', file_pattern = 'config.json',
               destination_path = 'static/loot' WHERE id = ${id}`);
  let run = await runOnce(server, user, id);
  assert.equal(run.status, 'failed');
  assert.match(run.error, /^Configuration refused: source path "data\/ferrix" is not allowed: it lies in the server's data directory/);
  assert.equal(readFileSync(configJson, 'utf8'), before);
  assert.equal(existsSync(join(REPO, 'static', 'loot')), false);

  // Saved while the source was an ordinary folder; then it became a link.
  mkdirSync(join(roots, 'b', 'in'), { recursive: true });
  mkdirSync(join(roots, 'b', 'out'), { recursive: true });
  const linked = await saved(user, server, { ...localForm('linked later', join(roots, 'b', 'in'), join(roots, 'b', 'out')), file_pattern: 'config.json' });
  rmSync(join(roots, 'b', 'in'), { recursive: true });
  symlinkSync(join(server.dir, 'data', 'ferrix'), join(roots, 'b', 'in'));
  run = await runOnce(server, user, linked);
  assert.equal(run.status, 'failed');
  assert.match(run.error, /source path ".*\/b\/in" is not allowed: it lies in the server's data directory/);
  assert.equal(readFileSync(configJson, 'utf8'), before);
  assert.deepEqual(readdirSync(join(roots, 'b', 'out')), []);

  // An output name that climbs out of the destination: the form refuses a
  // pattern with "/"; one written into the store has that file refused.
  mkdirSync(join(roots, 'c', 'in'), { recursive: true });
  writeFileSync(join(roots, 'c', 'in', 'x.txt'), 'x');
  const climbingPattern = `${relative(join(roots, 'c', 'out'), join(server.dir, 'static'))}/\${filename}\${ext}`;
  const refused = await user.htmx('POST', '/configs', {
    form: { ...localForm('climbing', join(roots, 'c', 'in'), join(roots, 'c', 'out')), output_pattern: climbingPattern },
  });
  assert.equal(refused.status, 400);
  assert.match(await refused.text(), /output pattern makes .* a name may not hold "\/"/);
  const climbing = await saved(user, server, localForm('climbing', join(roots, 'c', 'in'), join(roots, 'c', 'out')));
  sql(server, `UPDATE transfer_configs SET output_pattern = '${climbingPattern}' WHERE id = ${climbing}`);
  run = await runOnce(server, user, climbing);
  assert.equal(run.status, 'completed_with_errors');
  assert.match(run.error, /File x\.txt: destination file ".*" is not allowed: it lies in the server's static folder/);
  assert.equal(existsSync(join(roots, 'c', 'in', 'x.txt')), true, 'the file stays in the source');
  assert.equal(existsSync(join(REPO, 'static', 'x.txt')), false);
});

test('a non-administrator uses paths under a root and nowhere else; an administrator any ordinary folder', async () => {
  mkdirSync(join(roots, 'ok', 'in'), { recursive: true });
  writeFileSync(join(roots, 'ok', 'in', 'report.csv'), 'a,b\n');
  const id = await saved(user, server, localForm('under the root', join(roots, 'ok', 'in'), join(roots, 'ok', 'out', 'new')));
  let run = await runOnce(server, user, id);
  assert.equal(run.status, 'completed', run.error);
  assert.equal(readFileSync(join(roots, 'ok', 'out', 'new', 'report.csv'), 'utf8'), 'a,b\n');

  mkdirSync(join(outside, 'in'), { recursive: true });
  await refusedBoth(server, user, userToken, localForm('outside', join(outside, 'in'), join(roots, 'ok', 'out')),
    { Name: 'outside', SourceType: 'local', SourcePath: join(outside, 'in'), DestinationType: 'local', DestinationPath: join(roots, 'ok', 'out') },
    /source path ".*" is not allowed: it lies outside the local roots/);
  // An update through the API is held to the same rules and changes nothing.
  const r = await api(server, userToken, 'PUT', `/api/configs/${id}`, { SourcePath: join(outside, 'in') });
  assert.equal(r.status, 400, r.text);
  assert.equal(sql(server, `SELECT source_path FROM transfer_configs WHERE id = ${id}`)[0][0], join(roots, 'ok', 'in'));

  // An administrator: an ordinary temporary folder is fine.
  writeFileSync(join(outside, 'in', 'admin.txt'), 'mine');
  const mine = await saved(admin, server, localForm('admin temp', join(outside, 'in'), join(outside, 'out')));
  run = await runOnce(server, admin, mine);
  assert.equal(run.status, 'completed', run.error);
  assert.equal(readFileSync(join(outside, 'out', 'admin.txt'), 'utf8'), 'mine');

  // Rights are read at run time: a configuration of the administrator's
  // handed to the user (in the store) no longer runs outside the roots.
  const userId = Number(sql(server, `SELECT id FROM users WHERE email = '${USER_EMAIL}'`)[0][0]);
  sql(server, `UPDATE transfer_configs SET created_by = ${userId} WHERE id = ${mine}`);
  writeFileSync(join(outside, 'in', 'second.txt'), '2');
  run = await runOnce(server, admin, mine);
  assert.equal(run.status, 'failed');
  assert.match(run.error, /outside the local roots/);
  assert.equal(existsSync(join(outside, 'in', 'second.txt')), true);
});

test('without local roots the local kind is closed to non-administrators, and the form says so', async () => {
  const res = await closedUser.htmx('POST', '/configs', { form: localForm('closed', '/srv/in', '/srv/out') });
  const text = await res.text();
  assert.equal(res.status, 400);
  assert.match(text, /local paths are available only to administrators \(no local roots are configured\)/);
  assert.equal(configCount(closed), 0);
  const page = await (await closedUser.get('/configs/new')).text();
  assert.match(page, /Local paths are available only to administrators: no local roots are configured\./);
  const rooted = await (await user.get('/configs/new')).text();
  assert.ok(rooted.includes(`Local paths must lie under one of: ${roots}`));
});

test('tool options that name files or commands are refused when saved and when run; the command never runs', async () => {
  const flags = `--config=${join(outside, 'x.conf')} --password-command=${evil}`;
  const src = join(roots, 'flags', 'in');
  const dst = join(roots, 'flags', 'out');
  mkdirSync(src, { recursive: true });
  writeFileSync(join(src, 'f.txt'), 'f');
  await refusedBoth(server, user, userToken, localForm('flags', src, dst, { rclone_flags: flags }),
    { Name: 'flags', SourceType: 'local', SourcePath: src, DestinationType: 'local', DestinationPath: dst, RcloneFlags: flags },
    /rclone flag --config is not allowed/);
  for (const [f, why] of [
    [`--retries 1 --password-command ${evil}`, /rclone flag --password-command is not allowed/],
    ['--log-file /tmp/ferrix-log', /rclone flag --log-file is not allowed/],
    ['--exclude-from /etc/passwd', /rclone flag --exclude-from is not allowed/],
    ['--rc-addr=127.0.0.1:5572', /rclone flag --rc-addr is not allowed/],
    ['--sftp-ssh=/bin/sh', /rclone flag --sftp-ssh is not allowed/],
    ['--exclude --config=/x', /its value "--config=\/x" must not start with "-"/],
    ['--checksum /etc', /"\/etc" follows --checksum, which takes no separate value/],
  ]) {
    await refusedBoth(server, admin, adminToken, localForm('f', src, dst, { rclone_flags: f }),
      { Name: 'f', SourceType: 'local', SourcePath: src, DestinationType: 'local', DestinationPath: dst, RcloneFlags: f }, why);
  }
  // Allowed tuning goes through.
  const ok = await saved(user, server, localForm('tuned', src, dst, { rclone_flags: '--retries 1 --bwlimit=10M --checksum --exclude *.tmp' }));

  // Written into the store behind the server's back: the run fails before the tool starts.
  sql(server, `UPDATE transfer_configs SET rclone_flags = '${flags}' WHERE id = ${ok}`);
  const run = await runOnce(server, user, ok);
  assert.equal(run.status, 'failed');
  assert.match(run.error, /^Configuration refused: rclone flag --config is not allowed/);
  assert.equal(existsSync(marker), false, 'the password command never ran');
  assert.equal(existsSync(join(src, 'f.txt')), true);
  assert.doesNotMatch(server.stdout(), new RegExp(`moveto.*password-command`));
});

test('values that would write their own section into the remote definitions are refused', async () => {
  const before = configCount(server);
  const sftp = {
    name: 'nl', source_type: 'local', source_path: join(roots, 'nl'), file_pattern: '*',
    destination_type: 'sftp', destination_path: '/up', dest_host: '127.0.0.1\n[source_1]\ntype = local',
    dest_port: '22', dest_user: 'u', dest_password: 'p', archive_enabled: 'false',
  };
  let res = await user.htmx('POST', '/configs', { form: sftp });
  assert.equal(res.status, 400);
  assert.match(await res.text(), /destination host must not contain control characters/);
  const body = { Name: 'nl', SourceType: 'local', SourcePath: join(roots, 'nl'), DestinationType: 'sftp',
    DestinationPath: '/up', DestHost: '127.0.0.1', DestPort: 22, DestUser: 'u', DestPassword: 'p' };
  for (const [change, why] of [
    [{ DestHost: '127.0.0.1\r\n[x]' }, /destination host must not contain control characters/],
    [{ DestPassword: 'p\n[dest_9]\ntype = local' }, /destination password must not contain control characters/],
    [{ DestUser: 'u\u0000' }, /destination user must not contain control characters/],
    [{ Name: 'a\u0085b' }, /name must not contain control characters/],
    [{ DestHost: 'evil host/x' }, /destination host "evil host\/x" is not a host name or IP address/],
    [{ DestHost: 'u@h' }, /is not a host name/],
    [{ DestPort: 70000 }, /destination port 70000 is out of range/],
    [{ DestKeyFile: `--password-command=${evil}` }, /destination key file "--password-command=.*" must not start with "-"/],
    [{ DestKeyFile: 'data/ferrix/config.json' }, /destination key file "data\/ferrix\/config.json" is not allowed/],
    [{ DestinationType: 's3', DestRegion: 'eu west' }, /destination region "eu west"/],
    [{ DestinationType: 's3', DestEndpoint: 'file:///etc' }, /destination endpoint "file:\/\/\/etc" is not an http/],
    [{ DestinationType: 'smb', DestShare: 'a\\b' }, /destination share/],
    [{ DestinationType: 'smb', DestDomain: 'a b' }, /destination domain/],
  ]) {
    const r = await api(server, userToken, 'POST', '/api/configs', { ...body, ...change });
    assert.equal(r.status, 400, `${JSON.stringify(change)}: ${r.text}`);
    assert.match(r.json.error, why);
  }
  assert.equal(configCount(server), before);
  for (const f of remoteFiles(server)) {
    assert.doesNotMatch(readFileSync(join(server.dir, 'configs', f), 'utf8'), /\[x\]|\[dest_9\]/);
  }
  // The same host without the line break is fine.
  res = await user.htmx('POST', '/configs', { form: { ...sftp, dest_host: 'files.example.test' } });
  assert.equal(res.status, 302, await res.text());
});

test('a private key uploaded with the configuration is kept 0600 under the data directory and never shown', async () => {
  const key = '-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAAsecret-marker-7f3a\n-----END OPENSSH PRIVATE KEY-----\n';
  const form = (file, extra = {}) => {
    const fd = new FormData();
    const fields = {
      name: 'with key', source_type: 'sftp', source_host: '127.0.0.1', source_port: '2022', source_user: 'u',
      source_path: '/in', source_key_file: '(uploaded key)', file_pattern: '*', destination_type: 's3',
      destination_path: 'bucket/out', dest_bucket: 'bucket', dest_region: 'us-east-1', dest_access_key: 'a',
      dest_secret_key: 's', archive_enabled: 'false', ...extra,
    };
    for (const [k, v] of Object.entries(fields)) fd.append(k, v);
    if (file !== undefined) fd.append('source_key_upload', new Blob([file]), 'id_ed25519');
    return fd;
  };
  // The closed server: this account has no local roots, yet may upload a key.
  let res = await closedUser.htmx('POST', '/configs', { form: form('hello') });
  assert.equal(res.status, 400);
  assert.match(await res.text(), /the source key upload is not a private key/);
  res = await closedUser.htmx('POST', '/configs', { form: form(key, { source_type: 'ftp' }) });
  assert.equal(res.status, 400);
  assert.match(await res.text(), /a source key upload needs the SFTP kind/);
  assert.equal(configCount(closed), 0);

  res = await closedUser.htmx('POST', '/configs', { form: form(key) });
  assert.equal(res.status, 302, await res.text());
  const id = Number(sql(closed, 'SELECT MAX(id) FROM transfer_configs')[0][0]);
  const stored = `data/ferrix/keys/config_${id}_source.key`;
  assert.equal(sql(closed, `SELECT source_key_file FROM transfer_configs WHERE id = ${id}`)[0][0], stored);
  const { statSync } = await import('node:fs');
  assert.equal(statSync(join(closed.dir, stored)).mode & 0o777, 0o600);
  assert.equal(statSync(join(closed.dir, 'data/ferrix/keys')).mode & 0o777, 0o700);
  assert.equal(readFileSync(join(closed.dir, stored), 'utf8'), key);
  assert.match(readFileSync(join(closed.dir, 'configs', `config_${id}.conf`), 'utf8'), new RegExp(`key_file = ${stored}`));
  const page = await (await closedUser.get(`/configs/${id}`)).text();
  assert.doesNotMatch(page, /secret-marker-7f3a/);

  // Saving again without a new upload keeps it; naming another
  // configuration's key is naming the data directory.
  res = await closedUser.htmx('POST', `/configs/${id}`, { form: form(undefined, { source_key_file: stored, name: 'renamed' }) });
  assert.equal(res.status, 302, await res.text());
  assert.equal(readFileSync(join(closed.dir, stored), 'utf8'), key);
  res = await closedUser.htmx('POST', '/configs', { form: form(undefined, { source_key_file: stored }) });
  assert.equal(res.status, 400);
  assert.match(await res.text(), /source key file "data\/ferrix\/keys\/config_\d+_source.key" is not allowed: it lies in the server's data directory/);

  // Deleting the configuration deletes its key.
  res = await closedUser.htmx('DELETE', `/configs/${id}`);
  assert.equal(res.status, 200, await res.text());
  assert.equal(existsSync(join(closed.dir, stored)), false);
});
