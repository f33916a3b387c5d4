// Helpers of the robustness tests: raw HTTP over sockets, process memory, wrk.
import { connect } from 'node:net';
import { readFileSync } from 'node:fs';
import { execFileSync, spawn } from 'node:child_process';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Resident set size of a process in KiB (0 once it is gone).
export function rssKiB(pid) {
  try {
    const m = readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+) kB/m);
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

// The soft limit on open files of a process.
export function openFileLimit(pid = 'self') {
  const line = readFileSync(`/proc/${pid}/limits`, 'utf8').split('\n').find((l) => l.startsWith('Max open files'));
  return Number(line.split(/\s+/)[3]);
}

export function have(cmd) {
  try {
    execFileSync('sh', ['-c', `command -v ${cmd}`], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

// One connection that reads answers as they come: headers up to the blank
// line, then Content-Length bytes (or everything until close without one).
export class RawConnection {
  constructor(port) {
    this.buf = Buffer.alloc(0);
    this.closed = false;
    this.waiters = [];
    this.sock = connect({ host: '127.0.0.1', port });
    this.sock.setNoDelay(true);
    this.ready = new Promise((ok, fail) => {
      this.sock.once('connect', ok);
      this.sock.once('error', fail);
    });
    this.sock.on('data', (d) => {
      this.buf = Buffer.concat([this.buf, d]);
      this.wake();
    });
    this.sock.on('error', (e) => {
      this.error = e;
      this.wake();
    });
    this.sock.on('close', () => {
      this.closed = true;
      this.wake();
    });
  }
  wake() {
    const w = this.waiters;
    this.waiters = [];
    for (const f of w) f();
  }
  write(text) {
    return new Promise((ok, fail) => this.sock.write(text, (e) => (e ? fail(e) : ok())));
  }
  // The next answer: { status, headers, body }. Rejects on close or timeout.
  async readResponse(timeoutMs = 30000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const end = this.buf.indexOf('\r\n\r\n');
      if (end >= 0) {
        const head = this.buf.subarray(0, end).toString('latin1');
        const [statusLine, ...lines] = head.split('\r\n');
        const headers = {};
        for (const l of lines) {
          const i = l.indexOf(':');
          headers[l.slice(0, i).trim().toLowerCase()] = l.slice(i + 1).trim();
        }
        const m = statusLine.match(/^HTTP\/1\.[01] (\d{3}) /);
        if (!m) throw new Error(`bad status line: ${JSON.stringify(statusLine)}`);
        const len = headers['content-length'];
        if (len !== undefined && this.buf.length >= end + 4 + Number(len)) {
          const body = this.buf.subarray(end + 4, end + 4 + Number(len));
          this.buf = this.buf.subarray(end + 4 + Number(len));
          return { status: Number(m[1]), headers, body: body.toString('latin1') };
        }
        if (len === undefined && this.closed) {
          const body = this.buf.subarray(end + 4);
          this.buf = Buffer.alloc(0);
          return { status: Number(m[1]), headers, body: body.toString('latin1') };
        }
      }
      if (this.closed || this.error) throw new Error(`connection closed before an answer (${this.error?.message || 'eof'})`);
      const left = deadline - Date.now();
      if (left <= 0) throw new Error('no answer in time');
      await new Promise((r) => {
        const t = setTimeout(r, left);
        this.waiters.push(() => {
          clearTimeout(t);
          r();
        });
      });
    }
  }
  async request(text, timeoutMs) {
    await this.write(text);
    return this.readResponse(timeoutMs);
  }
  close() {
    this.sock.destroy();
  }
}

// Runs wrk and returns its figures: requests, errors (socket errors and non-2xx/3xx).
export function runWrk(args) {
  return new Promise((ok, fail) => {
    const p = spawn('wrk', args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    p.stdout.on('data', (d) => (out += d));
    p.stderr.on('data', (d) => (out += d));
    p.on('error', fail);
    p.on('exit', (code) => {
      if (code !== 0) return fail(new Error(`wrk exited ${code}\n${out}`));
      const requests = Number(out.match(/(\d+) requests in/)?.[1] ?? NaN);
      const sock = out.match(/Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)/);
      const socketErrors = sock ? sock.slice(1).map(Number).reduce((a, b) => a + b, 0) : 0;
      const non2xx = Number(out.match(/Non-2xx or 3xx responses: (\d+)/)?.[1] ?? 0);
      ok({ requests, socketErrors, non2xx, text: out });
    });
  });
}

// ---- store and runs -------------------------------------------------------

export function sql(db, statement) {
  return execFileSync('sqlite3', ['-cmd', '.timeout 20000', db, statement], { encoding: 'utf8' }).trim();
}
export const quote = (text) => `'${String(text).replaceAll("'", "''")}'`;

// A cron expression that fires once, at the local wall-clock second `ms` from now.
export function cronAt(ms) {
  const d = new Date(Date.now() + ms);
  return `${d.getSeconds()} ${d.getMinutes()} ${d.getHours()} ${d.getDate()} ${d.getMonth() + 1} *`;
}

export async function apiToken(srv, email, password) {
  const r = await fetch(srv.url + '/api/login', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ email, password }),
  });
  if (r.status !== 200) throw new Error(`api login: ${r.status} ${await r.text()}`);
  return (await r.json()).token;
}

// Creates a configuration through the browser form (which also has the remote
// definitions written); returns its id. Fields are the form's keys.
export async function createConfig(srv, db, fields) {
  const c = await srv.login();
  const r = await c.post('/configs', fields);
  const text = await r.text();
  if (r.status !== 302) throw new Error(`create config: ${r.status} ${text}`);
  return Number(sql(db, 'SELECT max(id) FROM transfer_configs'));
}

// Puts an enabled job into the store; the scheduler picks it up at its next start.
export function insertJob(db, { configId, schedule, name = 'robustness job' }) {
  sql(db, `INSERT INTO jobs (name, config_id, schedule, enabled, created_by)
           VALUES (${quote(name)}, ${configId}, ${quote(schedule)}, 1, 1)`);
  return Number(sql(db, 'SELECT max(id) FROM jobs'));
}

export function historyRows(db) {
  const out = sql(db, `SELECT json_group_array(json_object('id', id, 'job_id', job_id, 'status', status,
    'end_time', end_time, 'files', files_transferred, 'error', error_message)) FROM job_histories`);
  return JSON.parse(out || '[]');
}

export const FINAL_STATUSES = ['completed', 'completed_with_errors', 'completed_with_archive_error', 'failed'];
