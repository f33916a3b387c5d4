// Attacks on the HTTP layer against the real binary: oversized headers,
// half-sent requests, connection floods from one address, forged log lines,
// secrets in logged paths, spoofed client addresses, and TLS end to end.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import https from 'node:https';
import tls from 'node:tls';
import { execFileSync } from 'node:child_process';
import { readFileSync, renameSync } from 'node:fs';
import { join } from 'node:path';
import { startFerrix, tempDir, waitFor, ADMIN_EMAIL, ADMIN_PASSWORD } from '../lib/harness.mjs';
import { rmSync } from 'node:fs';

// Sends raw bytes on a fresh connection (optionally from another loopback
// address) and collects everything until the server closes.
function raw(port, bytes, { localAddress, halfClose = true } = {}) {
  return new Promise((resolve) => {
    const sock = net.connect({ port, host: '127.0.0.1', localAddress });
    let out = '';
    sock.on('data', (d) => (out += d.toString('latin1')));
    sock.on('error', () => {});
    sock.on('close', () => resolve(out));
    sock.on('connect', () => {
      sock.write(bytes);
      if (halfClose) sock.end();
    });
  });
}

// An open connection that has had one full answer: the server holds it.
function heldConnection(port, localAddress) {
  return new Promise((resolve, reject) => {
    const sock = net.connect({ port, host: '127.0.0.1', localAddress });
    let out = '';
    sock.on('error', reject);
    sock.on('data', (d) => {
      out += d.toString('latin1');
      if (out.includes('\r\n\r\n')) resolve({ sock, head: out });
    });
    sock.on('connect', () => sock.write('GET /static/js/app.js HTTP/1.1\r\nHost: t\r\nRange: bytes=0-0\r\n\r\n'));
  });
}

const statusOf = (answer) => Number(answer.slice(9, 12));

async function serving(server) {
  const r = await fetch(server.url + '/login');
  await r.text();
  assert.equal(r.status, 200);
}

test('oversized header fields get 431 and the server keeps answering', { timeout: 60000 }, async () => {
  const server = await startFerrix();
  try {
    const cases = [
      ['X-Pad', 'a'.repeat(66000)],
      ['Cookie', 'jwt_token=' + 'a'.repeat(65530)],
      ['X-Block', 'b'.repeat(17 * 1024)],
    ];
    for (const [name, value] of cases) {
      const answer = await raw(server.port, `GET /login HTTP/1.1\r\nHost: t\r\n${name}: ${value}\r\n\r\n`);
      assert.equal(statusOf(answer), 431, `${name}: ${answer.slice(0, 80)}`);
      await serving(server);
    }
    // A long name, too.
    const answer = await raw(server.port, `GET /login HTTP/1.1\r\nHost: t\r\n${'N'.repeat(66000)}: 1\r\n\r\n`);
    assert.equal(statusOf(answer), 431);
    await serving(server);
    assert.equal(server.child.exitCode, null);
  } finally {
    await server.stop();
  }
});

test('a half-sent request is closed after the header time limit', { timeout: 60000 }, async () => {
  const server = await startFerrix({ env: { FERRIX_HTTP_HEADER_TIMEOUT_MS: '1000' } });
  try {
    const answer = await raw(server.port, 'GET /login HTTP/1.1\r\nHost: t\r\nX-Slow: ', { halfClose: false });
    assert.equal(answer, '', 'closed without an answer');
    await serving(server);
  } finally {
    await server.stop();
  }
});

test('connections beyond the per-client cap are refused', { timeout: 60000 }, async () => {
  const server = await startFerrix({ config: { max_connections_per_client: 3 } });
  const held = [];
  // From an address of its own: the harness's probe may still hold a
  // kept-alive connection from 127.0.0.1.
  const client = '127.0.0.3';
  const send = (localAddress) =>
    raw(server.port, 'GET /login HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n', { localAddress, halfClose: false });
  try {
    for (let i = 0; i < 3; i++) {
      const c = await heldConnection(server.port, client);
      assert.match(c.head, /^HTTP\/1\.1 206/);
      held.push(c.sock);
    }
    assert.equal(await send(client), '', 'connection 4 closed unanswered');
    // Another address is not affected.
    assert.equal(statusOf(await send('127.0.0.2')), 200);
    held.pop().destroy();
    await waitFor(async () => statusOf(await send(client)) === 200, { what: 'a free slot after one connection closed' });
  } finally {
    for (const s of held) s.destroy();
    await server.stop();
  }
});

test('a submitted e-mail cannot forge a log line', { timeout: 60000 }, async () => {
  const server = await startFerrix();
  try {
    const forged = 'nobody@example.com\n2025/01/01 00:00:00 fake line\r\n[FERRIX] fake request';
    const r = await server.client().post('/forgot-password', { email: forged });
    await r.text();
    await waitFor(() => server.stderr().includes('fake line'), { what: 'the reset request in the log' });
    const lines = (server.stderr() + server.stdout()).split('\n');
    assert.ok(!lines.some((l) => l.startsWith('2025/01/01 00:00:00 fake line')), 'forged process log line');
    assert.ok(!lines.some((l) => l.startsWith('[FERRIX] fake request')), 'forged request log line');
    assert.ok(server.stderr().includes('nobody@example.com\\n2025/01/01 00:00:00 fake line\\r\\n[FERRIX]'));
  } finally {
    await server.stop();
  }
});

test('secrets in a logged query are redacted', { timeout: 60000 }, async () => {
  const server = await startFerrix();
  try {
    const r = await fetch(server.url + '/reset-password?token=abc123secret&x=1', { redirect: 'manual' });
    await r.text();
    await waitFor(() => server.stdout().includes('/reset-password?'), { what: 'the request log line' });
    assert.match(server.stdout(), /GET +\/reset-password\?token=REDACTED&x=1\n/);
    assert.ok(!(server.stdout() + server.stderr()).includes('abc123secret'));
  } finally {
    await server.stop();
  }
});

test('forwarding headers are believed only from a trusted proxy', { timeout: 60000 }, async () => {
  const server = await startFerrix({ config: { trusted_proxies: ['127.0.0.2/32'] } });
  try {
    const request = (path) =>
      `GET ${path} HTTP/1.1\r\nHost: t\r\nX-Forwarded-For: 203.0.113.50\r\nConnection: close\r\n\r\n`;
    await raw(server.port, request('/login?from=untrusted'), { halfClose: false });
    await raw(server.port, request('/login?from=trusted'), { localAddress: '127.0.0.2', halfClose: false });
    await waitFor(() => server.stdout().includes('from=trusted'), { what: 'both request lines' });
    const line = (tag) => server.stdout().split('\n').find((l) => l.includes(`from=${tag}`));
    assert.match(line('untrusted'), /\| +127\.0\.0\.1 \| GET/);
    assert.match(line('trusted'), /\| +203\.0\.113\.50 \| GET/);
  } finally {
    await server.stop();
  }
});

function makeCert(dir, name, cn) {
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', `/CN=${cn}`,
    '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', join(dir, `${name}.key`), '-out', join(dir, `${name}.pem`),
  ], { stdio: 'ignore' });
  return { cert: join(dir, `${name}.pem`), key: join(dir, `${name}.key`), ca: readFileSync(join(dir, `${name}.pem`)) };
}

function httpsRequest(port, ca, { method = 'GET', path = '/', body, headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const req = https.request({ host: '127.0.0.1', port, method, path, ca, headers, agent: false }, (res) => {
      let text = '';
      res.on('data', (d) => (text += d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text, cert: res.socket.getPeerCertificate?.() }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

function peerCertificate(port, ca) {
  return new Promise((resolve, reject) => {
    const s = tls.connect({ host: '127.0.0.1', port, ca, servername: undefined }, () => {
      const c = s.getPeerCertificate();
      s.destroy();
      resolve(c);
    });
    s.on('error', reject);
  });
}

test('TLS end to end: Secure cookie, HSTS, reload on SIGHUP', { timeout: 60000 }, async () => {
  const certs = tempDir('ferrix-certs-');
  const first = makeCert(certs, 'first', 'ferrix first');
  const second = makeCert(certs, 'second', 'ferrix second');
  // The files the server reads; replaced below for the reload.
  const install = (c) => {
    execFileSync('cp', [c.cert, join(certs, 'live.pem.new')]);
    execFileSync('cp', [c.key, join(certs, 'live.key.new')]);
    renameSync(join(certs, 'live.key.new'), join(certs, 'live.key'));
    renameSync(join(certs, 'live.pem.new'), join(certs, 'live.pem'));
  };
  install(first);
  // expectExit: the harness's readiness probe speaks plain HTTP.
  const live = await startFerrix({
    config: { tls_cert_file: join(certs, 'live.pem'), tls_key_file: join(certs, 'live.key') },
    expectExit: true,
  });
  try {
    await waitFor(() => live.stderr().includes('TLS enabled'), { what: 'the TLS listener' });
    await waitFor(async () => {
      try { return (await httpsRequest(live.port, first.ca, { path: '/login' })).status === 200; } catch { return false; }
    }, { what: 'an answer over TLS' });
    const page = await httpsRequest(live.port, first.ca, { path: '/login' });
    assert.equal(page.headers['strict-transport-security'], 'max-age=31536000');
    assert.ok(page.headers['content-security-policy']);

    const form = new URLSearchParams({ email: ADMIN_EMAIL, password: ADMIN_PASSWORD }).toString();
    const login = await httpsRequest(live.port, first.ca, {
      method: 'POST', path: '/login', body: form,
      headers: { 'Content-Type': 'application/x-www-form-urlencoded', 'Content-Length': Buffer.byteLength(form) },
    });
    assert.equal(login.status, 302);
    const cookie = login.headers['set-cookie'].find((c) => c.startsWith('jwt_token='));
    assert.match(cookie, /; Secure/);

    // Plain HTTP on the TLS port gets nothing useful.
    const plain = await raw(live.port, 'GET /login HTTP/1.1\r\nHost: t\r\n\r\n');
    assert.ok(!plain.startsWith('HTTP/1.1 200'));

    assert.match((await peerCertificate(live.port, first.ca)).subject.CN, /ferrix first/);
    install(second);
    live.child.kill('SIGHUP');
    await waitFor(() => live.stderr().includes('TLS certificate reloaded'), { what: 'the reload' });
    assert.match((await peerCertificate(live.port, second.ca)).subject.CN, /ferrix second/);
    assert.equal((await httpsRequest(live.port, second.ca, { path: '/login' })).status, 200);

    // A broken pair keeps the one in use.
    execFileSync('cp', [first.key, join(certs, 'live.key')]);
    live.child.kill('SIGHUP');
    await waitFor(() => live.stderr().includes('not reloaded'), { what: 'the refused reload' });
    assert.match((await peerCertificate(live.port, second.ca)).subject.CN, /ferrix second/);
  } finally {
    await live.stop();
    rmSync(certs, { recursive: true, force: true });
  }
});

test('cookie_secure behind a TLS-terminating proxy', { timeout: 60000 }, async () => {
  const server = await startFerrix({ config: { cookie_secure: true } });
  try {
    const login = await server.client().post('/login', { email: ADMIN_EMAIL, password: ADMIN_PASSWORD });
    assert.equal(login.status, 302);
    const cookie = login.headers.getSetCookie().find((c) => c.startsWith('jwt_token='));
    assert.match(cookie, /; Secure/);
    assert.equal(login.headers.get('strict-transport-security'), 'max-age=31536000');
  } finally {
    await server.stop();
  }
  const plain = await startFerrix();
  try {
    const login = await plain.client().post('/login', { email: ADMIN_EMAIL, password: ADMIN_PASSWORD });
    assert.doesNotMatch(login.headers.getSetCookie().join('\n'), /Secure/);
    assert.equal(login.headers.get('strict-transport-security'), null);
  } finally {
    await plain.stop();
  }
});
