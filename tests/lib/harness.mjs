// Starts the real ferrix binary in a fresh working directory on a free loopback
// port and talks HTTP to it. Every integration and browser test builds on this.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, symlinkSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { createServer } from 'node:net';
import { fileURLToPath } from 'node:url';

export const REPO = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const BIN = process.env.FERRIX_BIN || join(REPO, 'build-test', 'ferrix');
export const ADMIN_EMAIL = 'admin@ferrix.test';
export const ADMIN_PASSWORD = 'Adm1n!Strong#Pass';

export function freePort() {
  return new Promise((ok, fail) => {
    const s = createServer();
    s.unref();
    s.on('error', fail);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}

// Folders from tempDir go when the test process ends, whatever its tests did
// with them; the files of a server still running then go with them.
const madeDirs = new Set();
process.on('exit', () => {
  for (const dir of madeDirs) {
    try {
      rmSync(dir, { recursive: true, force: true, maxRetries: 3 });
    } catch {
      // Left for the system's clean-up; nothing else to do at exit.
    }
  }
});

export function tempDir(prefix = 'ferrix-test-') {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  madeDirs.add(dir);
  return dir;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Options:
//   config: object merged into data/ferrix/config.json (server_address is always set)
//   writeConfig: false to let the server write its own default file (then it listens on :8080)
//   env: extra environment; admin: false to start without the admin settings
//   dir: reuse a working directory (a second start on the same files)
//   staticDir: link ./static to the repository's static folder (default true)
export async function startFerrix(opts = {}) {
  const dir = opts.dir || tempDir();
  const port = opts.port || (await freePort());
  if (opts.writeConfig !== false) {
    mkdirSync(join(dir, 'data', 'ferrix'), { recursive: true });
    const cfgPath = join(dir, 'data', 'ferrix', 'config.json');
    if (!existsSync(cfgPath) || opts.config || opts.retryPort) {
      const cfg = {
        server_address: `127.0.0.1:${port}`,
        jwt_secret: 'test-secret-' + port,
        base_url: `http://127.0.0.1:${port}`,
        ...(opts.config || {}),
      };
      writeFileSync(cfgPath, JSON.stringify(cfg, null, 2));
    }
  }
  if (opts.staticDir !== false && !existsSync(join(dir, 'static'))) {
    symlinkSync(join(REPO, 'static'), join(dir, 'static'));
  }
  const env = { ...process.env, ...(opts.env || {}) };
  delete env.AWS_CA_BUNDLE;
  if (opts.admin !== false) {
    env.FERRIX_ADMIN_EMAIL ??= ADMIN_EMAIL;
    env.FERRIX_ADMIN_PASSWORD ??= ADMIN_PASSWORD;
  }
  const child = spawn(opts.bin || BIN, [], { cwd: dir, env, stdio: ['ignore', 'pipe', 'pipe'] });
  const out = { stdout: '', stderr: '' };
  child.stdout.on('data', (d) => (out.stdout += d));
  child.stderr.on('data', (d) => (out.stderr += d));
  const exited = new Promise((r) => child.on('exit', (code, signal) => r({ code, signal })));

  liveServers.set(`http://127.0.0.1:${port}`, child);
  exited.then(() => liveServers.delete(`http://127.0.0.1:${port}`));
  const server = {
    dir, port, child, exited,
    url: `http://127.0.0.1:${port}`,
    stdout: () => out.stdout,
    stderr: () => out.stderr,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        const t = setTimeout(() => child.kill('SIGKILL'), 5000);
        await exited;
        clearTimeout(t);
      }
      if (!opts.keep && !opts.dir) rmSync(dir, { recursive: true, force: true });
    },
    client(base) { return new Client(base || server.url); },
    async login(email = ADMIN_EMAIL, password = ADMIN_PASSWORD) {
      const c = server.client();
      const res = await c.post('/login', { email, password });
      if (res.status !== 302 || !c.cookies.has('jwt_token')) {
        throw new Error(`login as ${email} failed: ${res.status} ${await res.text()}`);
      }
      return c;
    },
  };
  if (opts.expectExit) return server;

  // The port was free when picked, but another process of a parallel test
  // (a tool daemon, a peer, another server) may have taken it since: then
  // this server cannot listen, and what answered must not pass for it.
  const portTaken = () => /address already in use/.test(out.stderr);
  const retry = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    await exited;
    const attempt = (opts.retryPort || 0) + 1;
    if (opts.port || attempt > 3) throw new Error(`port ${port} was taken\n${out.stderr}`);
    return startFerrix({ ...opts, dir, retryPort: attempt });
  };
  const deadline = Date.now() + (opts.timeoutMs || 20000);
  for (;;) {
    if (child.exitCode !== null || child.signalCode !== null) {
      if (portTaken() && opts.writeConfig !== false) return retry();
      throw new Error(`ferrix exited early (${child.exitCode ?? child.signalCode})\n${out.stderr}\n${out.stdout}`);
    }
    let answered = null;
    try {
      const res = await fetch(server.url + '/static/', { redirect: 'manual', signal: AbortSignal.timeout(5000) });
      await res.arrayBuffer();
      answered = res;
    } catch {
      if (Date.now() > deadline) {
        child.kill('SIGKILL');
        throw new Error(`ferrix did not listen on ${port}\n${out.stderr}`);
      }
      await sleep(50);
      continue;
    }
    if (answered.headers.get('x-frame-options') === 'DENY') break;
    // Someone else's server answered: ours is about to give up listening.
    await Promise.race([exited, sleep(5000)]);
    if (opts.writeConfig !== false) return retry();
    throw new Error(`another server answers on ${port}\n${out.stderr}`);
  }
  return server;
}

// Servers started here and still running, by base URL: a request that gets
// no answer reports where the server's threads are.
const liveServers = new Map();
const REQUEST_TIMEOUT_MS = Number(process.env.FERRIX_TEST_REQUEST_TIMEOUT_MS || 60000);

function serverStacks(base) {
  const child = liveServers.get(base);
  if (!child?.pid) return '';
  try {
    const out = execFileSync('gdb', ['-p', String(child.pid), '-batch', '-nx', '-ex', 'thread apply all bt'], {
      encoding: 'utf8', timeout: 60000, stdio: ['ignore', 'pipe', 'pipe'],
    });
    return `\nthe server's threads:\n${out}`;
  } catch (e) {
    return `\n(no stacks: ${e.message})`;
  }
}

// A small HTTP client with a cookie jar; redirects are never followed.
export class Client {
  constructor(base) {
    this.base = base;
    this.cookies = new Map();
  }
  cookieHeader() {
    return [...this.cookies].map(([k, v]) => `${k}=${v}`).join('; ');
  }
  // The CSRF token our pages publish for the session in the jar, read once
  // per session the way a browser gets it: from the page shell's meta tag.
  async csrfToken() {
    const session = this.cookies.get('jwt_token');
    if (!session) return '';
    if (this.csrf?.session === session) return this.csrf.token;
    const res = await fetch(this.base + '/profile', {
      headers: { Cookie: this.cookieHeader() }, redirect: 'manual',
    });
    const html = await res.text();
    const m = res.status === 200 ? html.match(/<meta name="csrf-token" content="([^"]*)">/) : null;
    this.csrf = { session, token: m ? m[1] : '' };
    return this.csrf.token;
  }
  // State-changing requests carry the token as htmx does (X-CSRF-Token),
  // unless the caller sets its own Cookie or X-CSRF-Token header or passes
  // csrf: false to act as a page that does not know it.
  async request(method, path, { body, headers = {}, form, json, csrf = true } = {}) {
    const h = { ...headers };
    const jar = this.cookies.size && !h.Cookie;
    if (jar) h.Cookie = this.cookieHeader();
    if (jar && csrf && !['GET', 'HEAD', 'OPTIONS'].includes(method) && !('X-CSRF-Token' in h)) {
      const token = await this.csrfToken();
      if (token) h['X-CSRF-Token'] = token;
    }
    if (form !== undefined) {
      body = form instanceof FormData ? form : new URLSearchParams(form).toString();
      if (!(form instanceof FormData)) h['Content-Type'] = 'application/x-www-form-urlencoded';
    } else if (json !== undefined) {
      body = typeof json === 'string' ? json : JSON.stringify(json);
      h['Content-Type'] = 'application/json';
    }
    let res;
    try {
      res = await fetch(this.base + path, {
        method, body, headers: h, redirect: 'manual', signal: AbortSignal.timeout(REQUEST_TIMEOUT_MS),
      });
    } catch (e) {
      if (e.name !== 'TimeoutError') throw e;
      throw new Error(`${method} ${path}: no answer within ${REQUEST_TIMEOUT_MS / 1000} s${serverStacks(this.base)}`);
    }
    for (const c of res.headers.getSetCookie()) {
      const [pair, ...attrs] = c.split(';');
      const eq = pair.indexOf('=');
      const name = pair.slice(0, eq).trim();
      const value = pair.slice(eq + 1).trim();
      const maxAge = attrs.map((a) => a.trim().toLowerCase()).find((a) => a.startsWith('max-age='));
      if (value === '' || (maxAge && Number(maxAge.slice(8)) <= 0)) this.cookies.delete(name);
      else this.cookies.set(name, value);
    }
    return res;
  }
  get(path, opts) { return this.request('GET', path, opts); }
  head(path, opts) { return this.request('HEAD', path, opts); }
  delete(path, opts) { return this.request('DELETE', path, opts); }
  put(path, opts) { return this.request('PUT', path, opts); }
  // post(path, formObject) sends a URL-encoded form; post(path, {json}) etc. via request().
  post(path, form, opts = {}) {
    return this.request('POST', path, form === undefined ? opts : { ...opts, form });
  }
  htmx(method, path, opts = {}) {
    return this.request(method, path, { ...opts, headers: { 'HX-Request': 'true', ...(opts.headers || {}) } });
  }
}

// Waits until fn() returns a truthy value (polling), or throws after timeoutMs.
export async function waitFor(fn, { timeoutMs = 15000, intervalMs = 100, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(intervalMs);
  }
}
