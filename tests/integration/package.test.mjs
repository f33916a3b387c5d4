// The Debian package: built by scripts/package, installed by dpkg with its
// maintainer scripts into a scratch root, its unit checked by
// systemd-analyze, and the installed binary started from the installed
// paths as the service account it created, telling the service manager
// when it is ready.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { REPO, BIN, tempDir, freePort, waitFor } from '../lib/harness.mjs';

// The build the tests run is packaged (the release build is scripts/package's default).
const BUILD_DIR = dirname(BIN);

function run(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', ...opts });
  assert.equal(r.status, 0, `${cmd} ${args.join(' ')}\n${r.stdout}\n${r.stderr}`);
  return r.stdout;
}

// A private mount namespace in which the scratch root's /usr, /etc and
// /var/lib/ferrix are where the package put them (over the host's own files,
// which the binary's libraries and the transfer tool still come from).
function inInstalledLayout(root, script) {
  return [
    'unshare', ['-m', 'sh', '-ec', `
      mount --make-rprivate /
      mount -t overlay overlay -o lowerdir=${root}/usr:/usr /usr
      mount -t overlay overlay -o lowerdir=${root}/etc:/etc /etc
      mount -t tmpfs tmpfs /var/lib
      mkdir /var/lib/ferrix
      mount --bind ${root}/var/lib/ferrix /var/lib/ferrix
      ${script}`],
  ];
}

test('the package builds, installs with its scripts, its unit verifies and the installed server starts', async () => {
  const out = tempDir('ferrix-pkg-');
  const deb = run(join(REPO, 'scripts', 'package'), [BUILD_DIR], {
    env: { ...process.env, FERRIX_PACKAGE_OUT: out },
  }).trim().split('\n').pop();
  const version = run(BIN, ['--version']).trim().split(' ')[1];
  assert.equal(deb, join(out, `ferrix_${version}_amd64.deb`));

  const control = run('dpkg-deb', ['-f', deb]);
  assert.match(control, /^Package: ferrix$/m);
  assert.match(control, /^Depends: .*\brclone\b/m);
  assert.match(control, /^Depends: .*\blibsqlite3-0\b/m);
  const files = run('dpkg-deb', ['-c', deb]);
  for (const path of ['./usr/bin/ferrix', './usr/lib/systemd/system/ferrix.service', './usr/share/ferrix/config.json',
    './usr/share/ferrix/static/js/app.js', './usr/share/ferrix/static/vendor/htmx/htmx.min.js']) {
    assert.match(files, new RegExp(` ${path.replaceAll('.', '\\.')}\\n`), path);
  }

  // dpkg's own install into another root: the maintainer scripts run with
  // DPKG_ROOT set, the dependencies are the host's (not in the scratch
  // database), and the host's accounts stay as they are.
  const root = tempDir('ferrix-root-');
  for (const d of ['var/lib/dpkg/info', 'var/lib/dpkg/updates', 'var/log', 'etc']) mkdirSync(join(root, d), { recursive: true });
  writeFileSync(join(root, 'var/lib/dpkg/status'), '');
  for (const f of ['passwd', 'group', 'shadow', 'gshadow']) writeFileSync(join(root, 'etc', f), readFileSync(`/etc/${f}`));
  const hostPasswd = readFileSync('/etc/passwd', 'utf8');
  run('dpkg', [`--root=${root}`, `--log=${root}/var/log/dpkg.log`, '--force-script-chrootless', '--force-depends', '-i', deb]);
  assert.equal(readFileSync('/etc/passwd', 'utf8'), hostPasswd);

  const account = readFileSync(join(root, 'etc/passwd'), 'utf8').split('\n').find((l) => l.startsWith('ferrix:'));
  assert.ok(account, 'the service account was created');
  const [, , uid, gid, , home, shell] = account.split(':');
  assert.equal(home, '/var/lib/ferrix');
  assert.equal(shell, '/usr/sbin/nologin');
  const cfgPath = join(root, 'etc/ferrix/config.json');
  const cfg = JSON.parse(readFileSync(cfgPath, 'utf8'));
  assert.match(cfg.jwt_secret, /^[0-9a-f]{64}$/);
  assert.equal(cfg.data_dir, '/var/lib/ferrix/data');
  assert.equal(statSync(cfgPath).mode & 0o777, 0o640);
  assert.equal(statSync(cfgPath).gid, Number(gid));
  assert.equal(statSync(join(root, 'var/lib/ferrix')).uid, Number(uid));

  // A second configure keeps the configuration (and its secret) as it is.
  run('dpkg', [`--root=${root}`, `--log=${root}/var/log/dpkg.log`, '--force-script-chrootless', '--force-depends', '-i', deb]);
  assert.equal(JSON.parse(readFileSync(cfgPath, 'utf8')).jwt_secret, cfg.jwt_secret);

  const unit = readFileSync(join(root, 'usr/lib/systemd/system/ferrix.service'), 'utf8');
  for (const line of ['Type=notify', 'User=ferrix', 'StateDirectory=ferrix', 'ProtectSystem=strict',
    'NoNewPrivileges=yes', 'PrivateTmp=yes', 'Restart=on-failure', 'ExecStart=/usr/bin/ferrix --config /etc/ferrix/config.json']) {
    assert.match(unit, new RegExp(`^${line}$`, 'm'), line);
  }
  const [vcmd, vargs] = inInstalledLayout(root, 'systemd-analyze verify /usr/lib/systemd/system/ferrix.service');
  const verify = spawnSync(vcmd, vargs, { encoding: 'utf8' });
  assert.equal(verify.status, 0, verify.stdout + verify.stderr);
  assert.equal(verify.stderr.trim(), '', verify.stderr);

  // The installed server, as its account, in its working directory, with
  // the installed configuration; the readiness datagram goes to a socket
  // standing in for the service manager.
  const sockDir = tempDir('ferrix-notify-');
  chmodSync(sockDir, 0o755);
  const sock = join(sockDir, 'notify');
  const listener = spawn('/usr/bin/python3', ['-c', `
import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1]); os.chmod(sys.argv[1], 0o777)
print("listening", flush=True)
print(s.recv(4096).decode(), flush=True)
`, sock], { stdio: ['ignore', 'pipe', 'inherit'] });
  let notified = '';
  listener.stdout.on('data', (d) => (notified += d));
  await waitFor(() => notified.includes('listening'));

  const port = await freePort();
  const [cmd, args] = inInstalledLayout(root, `
    cd /var/lib/ferrix
    exec setpriv --reuid=${uid} --regid=${gid} --clear-groups --no-new-privs \\
      env NOTIFY_SOCKET=${sock} /usr/bin/ferrix --config /etc/ferrix/config.json --listen 127.0.0.1:${port}`);
  const env = { ...process.env };
  delete env.AWS_CA_BUNDLE;
  delete env.FERRIX_ADMIN_PASSWORD;
  delete env.FERRIX_ADMIN_EMAIL;
  const server = spawn(cmd, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  server.stdout.on('data', (d) => (log += d));
  server.stderr.on('data', (d) => (log += d));
  try {
    await waitFor(() => notified.includes('READY=1'), { timeoutMs: 30000, what: `READY=1\n${log}` });
    const health = await fetch(`http://127.0.0.1:${port}/healthz`);
    assert.equal(health.status, 200, log);
    const css = await fetch(`http://127.0.0.1:${port}/static/js/app.js`);
    assert.equal(css.status, 200);
    await css.arrayBuffer();

    // The first administrator's password went to the state directory, for
    // the service account only; it signs in.
    const pwFile = join(root, 'var/lib/ferrix/data/initial-admin-password');
    assert.ok(existsSync(pwFile), log);
    assert.equal(statSync(pwFile).uid, Number(uid));
    assert.equal(statSync(pwFile).mode & 0o777, 0o600);
    assert.equal(statSync(join(root, 'var/lib/ferrix/data/ferrix.db')).uid, Number(uid));
    const login = await fetch(`http://127.0.0.1:${port}/login`, {
      method: 'POST', redirect: 'manual',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams({ email: 'admin@localhost', password: readFileSync(pwFile, 'utf8').trim() }),
    });
    assert.equal(login.status, 302, log);
    assert.equal(login.headers.get('location'), '/dashboard');
  } finally {
    server.kill('SIGTERM');
    listener.kill();
    await new Promise((r) => (server.exitCode !== null ? r() : server.on('exit', r)));
  }
  assert.ok(!existsSync('/var/lib/ferrix') || !existsSync('/var/lib/ferrix/data/ferrix.db'), 'nothing was written to the host');
});
