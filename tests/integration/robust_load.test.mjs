// Under a 64-connection load, 1000 idle keep-alive connections and clients that
// send their request one byte a second hold up nobody: fresh requests are
// answered at once, the load sees no error, every held connection still works
// afterwards and the server's memory stays bounded. Loopback only.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startFerrix, ADMIN_EMAIL, ADMIN_PASSWORD } from '../lib/harness.mjs';
import { RawConnection, rssKiB, openFileLimit, have, runWrk, sleep } from '../robustness/lib.mjs';

const IDLE = 1000;
const SLOW = 40;
const LOAD_SECONDS = 8;
// One byte a second: this request takes 18 seconds to arrive.
const SLOW_REQUEST = 'GET / HTTP/1.0\r\n\r\n';
const STATIC = '/static/css/app.css';

test('idle and byte-a-second clients do not hold up a 64-connection load', { timeout: 180000 }, async (t) => {
  if (!have('wrk')) return t.skip('wrk is not installed (Debian wrk; scripts/setup)');
  // Both ends hold every connection: 1000 idle + slow + load + probes, twice over.
  if (openFileLimit() < 2 * (IDLE + SLOW + 200)) {
    return t.skip(`open-file limit ${openFileLimit()} is too low; raise it with ulimit -n 4096`);
  }
  // A small quarantine keeps the sanitizer's own hold on freed memory out of the figure.
  const asan = `${process.env.ASAN_OPTIONS ? process.env.ASAN_OPTIONS + ':' : ''}quarantine_size_mb=16`;
  // All of them come from one address, and a slow request takes 18 s: above
  // the default per-client cap and header time limit, which have tests of
  // their own (security_http); here they are raised so that what is measured
  // is whether held connections hold up anybody else.
  const srv = await startFerrix({
    env: { ASAN_OPTIONS: asan, FERRIX_HTTP_HEADER_TIMEOUT_MS: '60000' },
    config: { max_connections_per_client: 4096 },
  });
  const conns = [];
  try {
    const pid = srv.child.pid;
    const login = await fetch(srv.url + '/api/login', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ email: ADMIN_EMAIL, password: ADMIN_PASSWORD }),
    });
    assert.equal(login.status, 200);
    const { token } = await login.json();
    for (let i = 0; i < 20; i++) {
      const r = await fetch(srv.url + '/api/configs', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
        body: JSON.stringify({ Name: `load ${i}`, SourceType: 'local', SourcePath: '/in',
                               DestinationType: 'local', DestinationPath: '/out' }),
      });
      assert.equal(r.status, 201, await r.text());
    }
    const rssStart = rssKiB(pid);

    // Half of the idle connections made one request and keep the connection;
    // the other half never sent a byte.
    for (let i = 0; i < IDLE; i++) conns.push(new RawConnection(srv.port));
    await Promise.all(conns.map((c) => c.ready));
    await Promise.all(conns.slice(0, IDLE / 2).map(async (c) => {
      const r = await c.request(`GET ${STATIC} HTTP/1.1\r\nHost: l\r\n\r\n`);
      assert.equal(r.status, 200);
    }));
    const rssIdle = rssKiB(pid);

    const slow = [];
    for (let i = 0; i < SLOW; i++) slow.push(new RawConnection(srv.port));
    await Promise.all(slow.map((c) => c.ready));
    const slowDone = Promise.all(slow.map(async (c, i) => {
      await sleep((i * 1000) / SLOW);  // spread over the second
      for (const ch of SLOW_REQUEST) {
        await c.write(ch);
        await sleep(1000);
      }
      return c.readResponse(15000);
    }));

    // The load: pages of the JSON interface (store reads) and a static file.
    // wrk's own 2 s time-out would count a slow answer of a loaded, sanitized
    // build as an error; the bound is the probes' one below.
    const base = srv.url;
    const wrk = ['-t2', '-c32', `-d${LOAD_SECONDS}s`, '--timeout', '5s'];
    const load = Promise.all([
      runWrk([...wrk, '-H', `Authorization: Bearer ${token}`, `${base}/api/configs`]),
      runWrk([...wrk, `${base}${STATIC}`]),
    ]);

    // Meanwhile a fresh connection every 200 ms: each must be answered, not queued
    // behind the held connections (a queued one would wait for the slow clients).
    const probes = [];
    let rssPeak = 0;
    const until = Date.now() + LOAD_SECONDS * 1000;
    while (Date.now() < until) {
      rssPeak = Math.max(rssPeak, rssKiB(pid));
      probes.push((async () => {
        const c = new RawConnection(srv.port);
        const t0 = Date.now();
        try {
          await c.ready;
          const r = await c.request(`GET ${STATIC} HTTP/1.1\r\nHost: l\r\nConnection: close\r\n\r\n`, 10000);
          return { status: r.status, ms: Date.now() - t0 };
        } finally {
          c.close();
        }
      })());
      await sleep(200);
    }
    const [api, files] = await load;
    const probed = await Promise.all(probes);
    rssPeak = Math.max(rssPeak, rssKiB(pid));

    t.diagnostic(`load: ${api.requests} API + ${files.requests} static requests in ${LOAD_SECONDS}s`);
    t.diagnostic(`probes: ${probed.length}, slowest ${Math.max(...probed.map((p) => p.ms))} ms`);
    t.diagnostic(`RSS KiB: start ${rssStart}, with ${IDLE} idle ${rssIdle}, peak under load ${rssPeak}`);
    for (const w of [api, files]) {
      assert.ok(w.requests > 0, w.text);
      assert.equal(w.socketErrors, 0, w.text);
      assert.equal(w.non2xx, 0, w.text);
    }
    for (const p of probed) {
      assert.equal(p.status, 200);
      // Generous on a loaded, sanitized build; a request queued behind the held
      // connections would take as long as the slow clients (18 s).
      assert.ok(p.ms < 5000, `a fresh request waited ${p.ms} ms`);
    }

    // The slow clients get their answer once their last byte is in.
    for (const r of await slowDone) assert.ok(r.status >= 200 && r.status < 500, `slow client got ${r.status}`);

    // Every held connection still answers, on the same socket.
    await Promise.all(conns.map(async (c) => {
      const r = await c.request(`GET ${STATIC} HTTP/1.1\r\nHost: l\r\n\r\n`, 20000);
      assert.equal(r.status, 200);
    }));

    // Memory: the idle connections cost a bounded amount each and the load adds
    // a bounded amount on top (sanitizer build: shadow memory and redzones count;
    // so do the store's read-only connections, up to 16 with a page cache each,
    // and every pool thread's allocator cache: about 135 MiB here).
    assert.ok(rssIdle - rssStart < IDLE * 64, `idle connections cost ${rssIdle - rssStart} KiB`);
    assert.ok(rssPeak - rssIdle < 192 * 1024, `load added ${rssPeak - rssIdle} KiB`);

    assert.equal(srv.child.exitCode, null, 'the server is still running');
    assert.doesNotMatch(srv.stdout() + srv.stderr(), /\[Recovery\]|ERROR: AddressSanitizer|runtime error/);
  } finally {
    for (const c of conns) c.close();
    await srv.stop();
  }
});
