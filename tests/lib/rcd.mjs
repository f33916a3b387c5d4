// Remote-control daemons of the tool (`rclone rcd`) on loopback for the
// worker tests, plain or behind TLS under a CA made by the openssl command
// line. Every daemon started here is killed by stopAllRcd().
import { spawn, execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { connect } from 'node:net';
import { join } from 'node:path';
import { tempDir, freePort, waitFor } from './harness.mjs';

const started = [];

const accepts = (port) => new Promise((resolve) => {
  const s = connect(port, '127.0.0.1');
  s.on('connect', () => { s.destroy(); resolve(true); });
  s.on('error', () => resolve(false));
});

// A CA and a certificate it signed for 127.0.0.1 and localhost.
export function makeCA() {
  const dir = tempDir('ferrix-ca-');
  const run = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  run('req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=Ferrix Test CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  run('req', ...ec, '-keyout', 'srv.key', '-out', 'srv.csr', '-subj', '/CN=localhost');
  writeFileSync(join(dir, 'ext.cnf'), 'subjectAltName=IP:127.0.0.1,DNS:localhost\n');
  run('x509', '-req', '-in', 'srv.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'srv.pem',
    '-days', '2', '-extfile', 'ext.cnf');
  return { pem: readFileSync(join(dir, 'ca.pem'), 'utf8'), cert: join(dir, 'srv.pem'), key: join(dir, 'srv.key') };
}

// A daemon on a free loopback port, https when tls (from makeCA) is given;
// resolves once it accepts connections.
export async function startRcd({ user, pass, tls } = {}) {
  const port = await freePort();
  const args = ['rcd', '--rc-addr', `127.0.0.1:${port}`, '--rc-user', user, '--rc-pass', pass, '--config', '/dev/null'];
  if (tls) args.push('--rc-cert', tls.cert, '--rc-key', tls.key);
  const child = spawn('rclone', args, { stdio: 'ignore' });
  const d = { child, port, url: `${tls ? 'https' : 'http'}://127.0.0.1:${port}`, kill: () => child.kill('SIGKILL') };
  started.push(d);
  await waitFor(() => accepts(port), { what: `rclone rcd on ${port}` });
  return d;
}

export function stopAllRcd() {
  for (const d of started.splice(0)) d.kill();
}
