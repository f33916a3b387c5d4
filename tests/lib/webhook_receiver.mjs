// A webhook receiver on loopback for node:test files: records every request
// and answers 200, or fails the next few on request.
//
//   const hook = await startReceiver();
//   hook.failNext(2, 500);                 // the next two get 500, then 200 again
//   hook.hangNext(1);                      // the next one is never answered
//   const [req] = await hook.waitForRequests(1);   // req.method, req.path, req.headers, req.body
//   await hook.stop();
import { createServer } from 'node:http';
import { waitFor } from './harness.mjs';

export async function startReceiver() {
  const requests = [];
  let failures = [];
  let hangs = 0;
  const held = [];
  const server = createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8');
      requests.push({ method: req.method, path: req.url, headers: req.headers, body, at: Date.now() });
      if (hangs > 0) {
        hangs--;
        held.push(res);  // never answered: the sender's time-out ends it
        return;
      }
      const status = failures.length ? failures.shift() : 200;
      res.writeHead(status, { 'Content-Type': 'text/plain' });
      res.end(status === 200 ? 'ok' : 'failing on purpose');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    port,
    requests,
    url(path = '/hook') {
      return `http://127.0.0.1:${port}${path}`;
    },
    // The next n requests are answered with status.
    failNext(n, status = 500) {
      failures = Array(n).fill(status);
    },
    // The next n requests get no answer at all.
    hangNext(n) {
      hangs = n;
    },
    async waitForRequests(n, { timeoutMs = 30000 } = {}) {
      await waitFor(() => requests.length >= n, { timeoutMs, what: `${n} webhook requests` });
      return requests.slice(0, n);
    },
    async stop() {
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
