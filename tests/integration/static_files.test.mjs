// Static files against the real binary: the exact bytes (small ones and the
// large ones sent straight from the page cache), precompressed variants,
// entity tags, fingerprinted names linked by the page shell, the security
// headers on every answer, and files answered while the store is locked and
// requests wait on it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { get } from 'node:http';
import { Agent as HttpsAgent, request as httpsRequest } from 'node:https';
import { readFileSync, statSync, mkdirSync, writeFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { join } from 'node:path';
import { availableParallelism } from 'node:os';
import { gunzipSync, brotliDecompressSync } from 'node:zlib';
import { startFerrix, tempDir, waitFor, REPO } from '../lib/harness.mjs';

let server;
before(async () => {
  server = await startFerrix();
});
after(async () => {
  await server?.stop();
});

const file = (rel) => readFileSync(join(REPO, 'static', rel));

// The answer's bytes as sent (fetch would ask for and undo compression).
function fetchBytes(path, headers = {}) {
  return new Promise((resolve, reject) => {
    get(server.url + path, { headers }, (r) => {
      const parts = [];
      r.on('data', (d) => parts.push(d));
      r.on('end', () => resolve({ res: r, body: Buffer.concat(parts) }));
    }).on('error', reject);
  });
}

function assertSecurityHeaders(res, what) {
  assert.equal(res.headers['x-frame-options'], 'DENY', what);
  assert.equal(res.headers['x-content-type-options'], 'nosniff', what);
  assert.match(res.headers['content-security-policy'] ?? '', /default-src 'self'/, what);
}

test('static files come with their exact bytes, variants, tags and security headers', async () => {
  // The style sheet is larger than one write; the icon smaller.
  assert.ok(statSync(join(REPO, 'static', 'css', 'tailwind.css')).size > 32 << 10);
  for (const rel of ['css/tailwind.css', 'favicon-32x32.png', 'css/app.css', 'js/app.js']) {
    const { res, body } = await fetchBytes('/static/' + rel);
    assert.equal(res.statusCode, 200, rel);
    assert.ok(body.equals(file(rel)), `${rel}: identical bytes`);
    assert.equal(res.headers['content-length'], String(body.length), rel);
    assert.equal(res.headers['content-encoding'], undefined, rel);
    assertSecurityHeaders(res, rel);
    const etag = res.headers.etag;
    assert.match(etag ?? '', /^"[^"]+"$/, rel);
    const again = await fetchBytes('/static/' + rel, { 'If-None-Match': etag });
    assert.equal(again.res.statusCode, 304, rel);
    assert.equal(again.body.length, 0, rel);
    assert.equal(again.res.headers.etag, etag, rel);
    assertSecurityHeaders(again.res, `${rel} (304)`);
  }
  const plain = file('css/tailwind.css');
  for (const [coding, decode] of [['gzip', gunzipSync], ['br', brotliDecompressSync]]) {
    const { res, body } = await fetchBytes('/static/css/tailwind.css', { 'Accept-Encoding': coding });
    assert.equal(res.statusCode, 200, coding);
    assert.equal(res.headers['content-encoding'], coding);
    assert.equal(res.headers.vary, 'Accept-Encoding');
    assert.ok(body.length < plain.length / 2, `${coding} is smaller`);
    assert.ok(decode(body).equals(plain), `${coding} decodes to the same bytes`);
  }
  // Ranges of a large file.
  const { res: part, body: partBody } = await fetchBytes('/static/css/tailwind.css', { Range: 'bytes=40000-40099' });
  assert.equal(part.statusCode, 206);
  assert.ok(partBody.equals(plain.subarray(40000, 40100)));
});

test('the page shell links fingerprinted library files, which are immutable', async () => {
  const html = await (await fetch(server.url + '/login')).text();
  const names = JSON.parse(file('vendor/fingerprints.json').toString());
  const linked = [...html.matchAll(/(?:src|href)="\/static\/(vendor\/[^"]+)"/g)].map((m) => m[1]);
  assert.deepEqual(linked.sort(), [
    names['vendor/alpinejs/cdn.min.js'], names['vendor/fontawesome/css/all.min.css'],
    names['vendor/htmx/htmx.min.js'], names['vendor/inter/inter.css'],
  ].sort());
  for (const rel of linked) {
    assert.match(rel, /\.[0-9a-f]{12}\.(js|css)$/);
    const { res, body } = await fetchBytes('/static/' + rel);
    assert.equal(res.statusCode, 200, rel);
    assert.equal(res.headers['cache-control'], 'public, max-age=31536000, immutable', rel);
    assert.ok(body.equals(file(rel)), rel);
    assertSecurityHeaders(res, rel);
  }
  // The fonts the fingerprinted style sheets name are fingerprinted too.
  const sheet = file(names['vendor/fontawesome/css/all.min.css']).toString();
  for (const [, font] of sheet.matchAll(/url\(\.\.\/webfonts\/([^)]+)\)/g)) {
    const { res } = await fetchBytes('/static/vendor/fontawesome/webfonts/' + font);
    assert.equal(res.statusCode, 200, font);
    assert.equal(res.headers['cache-control'], 'public, max-age=31536000, immutable', font);
  }
  // The plain names stay served, without the long lifetime.
  const { res: plain } = await fetchBytes('/static/vendor/htmx/htmx.min.js');
  assert.equal(plain.statusCode, 200);
  assert.equal(plain.headers['cache-control'], undefined);
});

// Holds an exclusive transaction on the store from another process until
// release() is called.
async function lockStore(dbPath) {
  const child = spawn('sqlite3', [dbPath], { stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  child.stdin.write("BEGIN EXCLUSIVE;\nSELECT 'locked';\n");
  const deadline = Date.now() + 10000;
  while (!out.includes('locked')) {
    if (Date.now() > deadline || child.exitCode !== null) throw new Error('could not lock the store');
    await new Promise((r) => setTimeout(r, 20));
  }
  const exited = new Promise((r) => child.on('exit', r));
  return {
    async release() {
      child.stdin.end('COMMIT;\n');
      await exited;
    },
  };
}

// At least 20, and more than the handler pool has threads (a hashing slot and
// a queue place per core, and eight more), so that an answer that needed a
// pool thread would wait for the lock too.
const WAITING = Math.max(20, 2 * availableParallelism() + 12);

test('a static file and the sign-in page are answered while requests wait on a locked store', async () => {
  const user = await server.login();
  await user.csrfToken(); // read before the store is locked
  const lock = await lockStore(join(server.dir, 'data', 'ferrix', 'ferrix.db'));
  let settled = 0;
  const waiting = [];
  try {
    for (let i = 0; i < WAITING; i++) {
      waiting.push(user.post('/profile/theme', { theme: i % 2 ? 'dark' : 'light' })
        .then(async (res) => { await res.arrayBuffer(); settled++; return res.status; }));
    }
    // Let the requests reach the store and wait there.
    await new Promise((r) => setTimeout(r, 300));
    const { res, body } = await fetchBytes('/static/favicon-32x32.png');
    assert.equal(res.statusCode, 200);
    assert.ok(body.equals(file('favicon-32x32.png')));
    const login = await fetch(server.url + '/login');
    assert.equal(login.status, 200);
    assert.match(await login.text(), /<form/);
    assert.equal(settled, 0, 'the store requests were still waiting when both were answered');
  } finally {
    await lock.release();
  }
  // Once the lock is gone the waiting requests finish (or give up) cleanly.
  const statuses = await Promise.all(waiting);
  for (const s of statuses) assert.ok(s === 200 || s === 500, `status ${s}`);
});

// A client that hangs up in the middle of a large file must cost its own
// connection only: the send from the page cache then meets a closed socket,
// which without care ends the whole process by SIGPIPE.
test('clients that hang up in the middle of a large file do not end the server', async () => {
  const { connect } = await import('node:net');
  const big = '/static/vendor/swagger-ui/swagger-ui-bundle.js';
  assert.ok(statSync(join(REPO, 'static', big.slice('/static/'.length))).size > 1 << 20);
  const port = Number(new URL(server.url).port);
  for (let i = 0; i < 30; i++) {
    await new Promise((resolve) => {
      const s = connect(port, '127.0.0.1', () => s.write(`GET ${big} HTTP/1.1\r\nHost: l\r\n\r\n`));
      s.once('data', () => s.resetAndDestroy());
      s.on('close', resolve);
      s.on('error', () => {});
    });
  }
  const { res, body } = await fetchBytes(big);
  assert.equal(res.statusCode, 200);
  assert.equal(server.child.exitCode, null, 'the server is still running');
  assert.equal(body.length, statSync(join(REPO, 'static', big.slice('/static/'.length))).size);
});

// A TLS record holds at most 16 KiB, so answers around that size take other
// paths through the TLS stream than small ones; each must arrive whole, on a
// kept-alive connection, whether sent from memory or from the file, plain or
// as its precompressed variant.
test('over TLS, answers on either side of the 16 KiB record size arrive whole', async () => {
  const dir = tempDir();
  mkdirSync(join(dir, 'static'));
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=127.0.0.1',
    '-keyout', join(dir, 'key.pem'), '-out', join(dir, 'cert.pem'),
  ], { stdio: 'ignore' });
  const sizes = [1, 16000, 16383, 16384, 16385, 18830, 32767, 32768, 32769, 70000, 300000];
  const files = {};
  for (const n of sizes) {
    files[`/static/b${n}.txt`] = randomBytes(n);
    files[`/static/b${n}.txt.gz`] = randomBytes(n);
  }
  for (const [path, bytes] of Object.entries(files)) writeFileSync(join(dir, path), bytes);
  const secure = await startFerrix({
    dir,
    config: { tls_cert_file: join(dir, 'cert.pem'), tls_key_file: join(dir, 'key.pem') },
    expectExit: true,
  });
  await waitFor(() => secure.stderr().includes('TLS enabled'), { what: 'the TLS listener' });
  const agent = new HttpsAgent({ keepAlive: true, maxSockets: 1, rejectUnauthorized: false });
  const fetchTls = (path, headers) =>
    new Promise((resolve, reject) => {
      const req = httpsRequest(`https://127.0.0.1:${secure.port}${path}`, { agent, headers }, (r) => {
        const parts = [];
        r.on('data', (d) => parts.push(d));
        r.on('end', () => resolve({ res: r, body: Buffer.concat(parts) }));
      });
      req.setTimeout(10000, () => req.destroy(new Error(`no whole answer for ${path} ${JSON.stringify(headers)}`)));
      req.on('error', reject).end();
    });
  try {
    for (let round = 0; round < 2; round++) {
      for (const n of sizes) {
        const path = `/static/b${n}.txt`;
        for (const [headers, want] of [[{}, path], [{ 'accept-encoding': 'gzip' }, path + '.gz']]) {
          const { res, body } = await fetchTls(path, headers);
          assert.equal(res.statusCode, 200, path);
          assert.ok(body.equals(files[want]), `${want}: ${body.length} of ${files[want].length} bytes`);
        }
      }
    }
  } finally {
    agent.destroy();
    await secure.stop();
  }
});
