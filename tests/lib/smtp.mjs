// The test SMTP server of tests/peers on loopback, for node:test files.
//
//   const smtp = await startSmtp({ auth: 'mailer:secret' });
//   const server = await startFerrix({ config: { email: smtp.emailConfig() }, env: smtp.env });
//   const [msg] = await smtp.waitForMessages(1);   // msg.text, msg.meta, msg.headers, msg.body
//   await smtp.stop();
import { spawn, execFile } from 'node:child_process';
import { mkdtemp, readFile, readdir, rm } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { peersDir } from './peers.mjs';
import { waitFor } from './harness.mjs';

const run = promisify(execFile);

// Options:
//   tls: STARTTLS with a certificate for localhost signed by a test CA (default true)
//   auth: "USER:PASSWORD" to offer AUTH PLAIN (over TLS only) and accept that account
//   args: more arguments for smtp_server.py
export async function startSmtp({ tls = true, auth = null, args = [] } = {}) {
  const dir = await mkdtemp(path.join(tmpdir(), 'ferrix-smtp-'));
  const certs = path.join(dir, 'certs');
  const maildir = path.join(dir, 'mail');
  const portFile = path.join(dir, 'port');
  const argv = [path.join(peersDir, 'smtp_server.py'), '--port-file', portFile,
    '--maildir', maildir, '--events', path.join(dir, 'events.jsonl')];
  if (tls) {
    await run(path.join(peersDir, 'smtp_certs.sh'), [certs]);
    argv.push('--tls-cert', path.join(certs, 'localhost.pem'), '--tls-key', path.join(certs, 'localhost.key'));
  }
  if (auth) argv.push('--auth', auth);
  argv.push(...args);

  const child = spawn('/usr/bin/python3', argv, { stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((r) => child.on('exit', r));
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      await exited;
    }
    await rm(dir, { recursive: true, force: true });
  };
  try {
    await waitFor(() => {
      if (child.exitCode !== null) throw new Error(`smtp_server.py exited: ${stderr}`);
      return existsSync(portFile);
    }, { what: 'the SMTP server to listen', timeoutMs: 20000 });
  } catch (err) {
    await stop();
    throw err;
  }
  const port = Number(await readFile(portFile, 'utf8'));
  const [user, password] = auth ? auth.split(':') : ['', ''];

  const smtp = {
    port,
    host: 'localhost',
    dir,
    // Environment for the process that sends: trust the test CA.
    env: tls ? { SSL_CERT_FILE: path.join(certs, 'ca.pem') } : {},
    // The "email" section of the server configuration for this server.
    emailConfig(extra = {}) {
      return {
        enabled: true, host: 'localhost', port, username: user, password,
        from_email: 'noreply@ferrix.test', from_name: 'Ferrix', enable_tls: tls,
        require_auth: !!auth, ...extra,
      };
    },
    // Delivered messages in order: raw text, headers (lower-case names), body, envelope.
    async messages() {
      if (!existsSync(maildir)) return [];
      const names = (await readdir(maildir)).filter((n) => /^\d+\.json$/.test(n));
      names.sort((a, b) => parseInt(a, 10) - parseInt(b, 10));
      const out = [];
      for (const name of names) {
        const n = parseInt(name, 10);
        const meta = JSON.parse(await readFile(path.join(maildir, name), 'utf8'));
        const text = await readFile(path.join(maildir, `${n}.eml`), 'utf8');
        out.push({ meta, text, ...splitMessage(text) });
      }
      return out;
    },
    async waitForMessages(count, opts = {}) {
      let got = [];
      await waitFor(async () => (got = await smtp.messages()).length >= count,
        { what: `${count} message(s) at the SMTP server`, ...opts });
      return got;
    },
    async events() {
      const file = path.join(dir, 'events.jsonl');
      if (!existsSync(file)) return [];
      return (await readFile(file, 'utf8')).split('\n').filter(Boolean).map((l) => JSON.parse(l));
    },
    stop,
  };
  return smtp;
}

function splitMessage(text) {
  const norm = text.replace(/\r\n/g, '\n');
  const end = norm.indexOf('\n\n');
  const head = end < 0 ? norm : norm.slice(0, end);
  const headers = {};
  for (const line of head.replace(/\n[ \t]+/g, ' ').split('\n')) {
    const colon = line.indexOf(':');
    if (colon > 0) headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
  }
  return { headers, body: end < 0 ? '' : norm.slice(end + 2) };
}

// The reset link of a password-reset message (the body is HTML; "&amp;" never
// occurs in the link, whose token is URL-safe base64).
export function resetLink(message) {
  const m = message.body.match(/href="([^"]*\/reset-password\?token=[^"]+)"/);
  if (!m) throw new Error(`no reset link in message:\n${message.text}`);
  return m[1];
}
