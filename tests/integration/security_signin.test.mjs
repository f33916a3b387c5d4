// Sign-in cannot be used to keep people out, to find accounts or to flood
// mailboxes, and password hashing cannot starve the server: each attack
// replayed over HTTP against the real binary. Client addresses are told
// apart by binding the client socket to 127.0.0.2, 127.0.0.3, ... (the
// server counts the connection's peer, never a forwarded-for header).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { startFerrix, ADMIN_EMAIL, ADMIN_PASSWORD } from '../lib/harness.mjs';
import { startSmtp, resetLink } from '../lib/smtp.mjs';

const LOCKED = 'Account is locked due to too many failed login attempts. Please try again later.';
const FORGOT_OK = 'If your email is registered, you will receive a password reset link.';
const RULES = 'At least 8 characters with an upper-case letter, a lower-case letter, a number and a ' +
  'special character; not a common password, and none of your last 5 passwords.';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// One request on a fresh connection from the given local address.
function send(srv, method, path, { from = '127.0.0.1', form, json, cookie } = {}) {
  const headers = {};
  let body;
  if (form) {
    body = new URLSearchParams(form).toString();
    headers['Content-Type'] = 'application/x-www-form-urlencoded';
  } else if (json) {
    body = JSON.stringify(json);
    headers['Content-Type'] = 'application/json';
  }
  if (body !== undefined) headers['Content-Length'] = Buffer.byteLength(body);
  if (cookie) headers.Cookie = cookie;
  return new Promise((ok, fail) => {
    const req = http.request({
      host: '127.0.0.1', port: srv.port, method, path, headers, localAddress: from, agent: false,
    }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (text += d));
      res.on('end', () => ok({ status: res.statusCode, headers: res.headers, body: text }));
    });
    req.on('error', fail);
    req.end(body);
  });
}

const signIn = (srv, email, password, from) => send(srv, 'POST', '/login', { from, form: { email, password } });
const apiSignIn = (srv, email, password, from) =>
  send(srv, 'POST', '/api/login', { from, json: { email, password } });

function messageOf(res) {
  const m = res.body.match(/id="login-message"[^>]*>.*?<p>(.*?)<\/p>/s);
  return m ? m[1] : '';
}

async function addUser(admin, email, password) {
  const res = await admin.post('/admin/users', { email, password });
  assert.equal(res.status, 303, await res.text());
}

let smtp;
let srv;
let admin;
const sql = (q) => execFileSync('sqlite3', [join(srv.dir, 'data/ferrix/ferrix.db'), q], { encoding: 'utf8' }).trim();

before(async () => {
  smtp = await startSmtp({ auth: 'mailer:s3cret-pass' });
  // A long first wait, so that every refusal below is still inside it.
  srv = await startFerrix({
    config: { email: smtp.emailConfig() },
    env: { ...smtp.env, FERRIX_SIGNIN_BACKOFF_MS: '60000' },
  });
  admin = await srv.login();
});

after(async () => {
  await srv?.stop();
  await smtp?.stop();
});

test('failures from one address keep out that address only, and an administrator unlocks', async () => {
  await addUser(admin, 'victim@ferrix.test', 'Vict1m!Pass');
  const answers = [];
  for (let i = 0; i < 5; i++) answers.push(messageOf(await signIn(srv, 'victim@ferrix.test', `guess-${i}`, '127.0.0.2')));
  assert.deepEqual(answers, [...Array(4).fill('Invalid credentials'), LOCKED]);

  // The attacker's address: refused with the lock text, the right password
  // and an address that has no account alike.
  let res = await signIn(srv, 'victim@ferrix.test', 'Vict1m!Pass', '127.0.0.2');
  assert.equal(res.status, 200);
  assert.equal(messageOf(res), LOCKED);
  assert.equal(messageOf(await signIn(srv, 'nobody@ferrix.test', 'whatever', '127.0.0.2')), LOCKED);
  assert.equal(sql("SELECT failed_login_attempts FROM users WHERE email = 'victim@ferrix.test'"), '5');

  // The administrator sees the failures and the back-off.
  const page = await (await admin.get('/admin/users')).text();
  const id = sql("SELECT id FROM users WHERE email = 'victim@ferrix.test'");
  assert.match(page, /data-failed-logins="5">5, last [^<]+ <span[^>]*>.*Locked<\/span>/);
  assert.ok(page.includes(`hx-post="/admin/users/${id}/unlock"`));

  // The owner, from an address of their own, still gets in.
  res = await signIn(srv, 'victim@ferrix.test', 'Vict1m!Pass', '127.0.0.3');
  assert.equal(res.status, 302);
  assert.equal(res.headers.location, '/dashboard');
  assert.equal(sql("SELECT failed_login_attempts FROM users WHERE email = 'victim@ferrix.test'"), '0');
  assert.equal(messageOf(await signIn(srv, 'victim@ferrix.test', 'Vict1m!Pass', '127.0.0.2')), LOCKED);

  // Non-administrators cannot unlock; the administrator can, and the address
  // that failed on the account is heard again.
  const victim = await srv.login('victim@ferrix.test', 'Vict1m!Pass');
  assert.equal((await victim.post(`/admin/users/${id}/unlock`, {})).status, 302);
  assert.equal(messageOf(await signIn(srv, 'victim@ferrix.test', 'Vict1m!Pass', '127.0.0.2')), LOCKED);
  res = await admin.htmx('POST', `/admin/users/${id}/unlock`);
  assert.equal(res.status, 303);
  res = await signIn(srv, 'victim@ferrix.test', 'Vict1m!Pass', '127.0.0.2');
  assert.equal(res.status, 302);
});

test('an unknown e-mail costs and answers like an account', async () => {
  // Five failures on an address that has no account, from five addresses:
  // the same lock as an account's, for the addresses that failed on it.
  const answers = [];
  for (let i = 0; i < 5; i++) answers.push(messageOf(await signIn(srv, 'ghost@ferrix.test', 'x', `127.0.1.${i + 1}`)));
  assert.deepEqual(answers, [...Array(4).fill('Invalid credentials'), LOCKED]);
  assert.equal(messageOf(await signIn(srv, 'ghost@ferrix.test', 'x', '127.0.1.1')), LOCKED);
});

test('the JSON sign-in counts failures and refuses a locked account with the same text', async () => {
  await addUser(admin, 'robot@ferrix.test', 'R0bot!Pass');
  const statuses = [];
  let last;
  for (let i = 0; i < 6; i++) {
    last = await apiSignIn(srv, 'robot@ferrix.test', `guess-${i}`, '127.0.2.1');
    statuses.push(last.status);
    assert.equal(last.headers['content-type'], 'application/json; charset=utf-8');
  }
  assert.deepEqual(statuses, [401, 401, 401, 401, 429, 429]);
  assert.deepEqual(JSON.parse(last.body), { error: LOCKED });
  // The sixth was refused without being counted, the right password too.
  assert.equal(sql("SELECT failed_login_attempts FROM users WHERE email = 'robot@ferrix.test'"), '5');
  const right = await apiSignIn(srv, 'robot@ferrix.test', 'R0bot!Pass', '127.0.2.1');
  assert.equal(right.status, 429);
  assert.deepEqual(JSON.parse(right.body), { error: LOCKED });
  // The browser form from that address is refused as well: one rule set.
  assert.equal(messageOf(await signIn(srv, 'robot@ferrix.test', 'R0bot!Pass', '127.0.2.1')), LOCKED);

  // An expired password: the right password gets the expiry text, no token.
  sql("UPDATE users SET last_password_change = '2000-01-01 00:00:00+00:00' WHERE email = 'robot@ferrix.test'");
  const expired = await apiSignIn(srv, 'robot@ferrix.test', 'R0bot!Pass', '127.0.2.2');
  assert.equal(expired.status, 403);
  assert.deepEqual(JSON.parse(expired.body), { error: 'Your password has expired. Please contact an administrator.' });
});

test('reset requests send at most a few mails, whatever the number of requests', async () => {
  await addUser(admin, 'flooded@ferrix.test', 'Flood3d!Pass');
  const before = (await smtp.messages()).length;
  // 200 requests for one address from 200 client addresses.
  const pages = new Set();
  for (let i = 0; i < 200; i++) {
    const res = await send(srv, 'POST', '/forgot-password', {
      from: `127.0.${10 + Math.floor(i / 100)}.${(i % 100) + 1}`, form: { email: 'flooded@ferrix.test' },
    });
    assert.equal(res.status, 200);
    assert.ok(res.body.includes(FORGOT_OK));
    pages.add(res.body.replace(/<meta name="csrf-token"[^>]*>/, ''));
  }
  assert.equal(pages.size, 1, 'every answer is the same page');
  await smtp.waitForMessages(before + 3);
  await sleep(1500);
  const flooded = (await smtp.messages()).slice(before).filter((m) => m.headers.to === 'flooded@ferrix.test');
  assert.equal(flooded.length, 3);

  // One client address asking for many accounts: ten an hour.
  const many = [];
  for (let i = 0; i < 4; i++) {
    many.push(`many${i}@ferrix.test`);
    await addUser(admin, many[i], `Many${i}!Pass`);
  }
  const start = (await smtp.messages()).length;
  for (let i = 0; i < 12; i++) {
    const res = await send(srv, 'POST', '/forgot-password', { from: '127.0.20.1', form: { email: many[i % 4] } });
    assert.ok(res.body.includes(FORGOT_OK));
  }
  await smtp.waitForMessages(start + 10);
  await sleep(1500);
  assert.equal((await smtp.messages()).length - start, 10);
});

test('a newer reset link ends the older ones, and a reset keeps the password rules', async () => {
  await addUser(admin, 'resetter@ferrix.test', 'Reset!First1');
  const ask = async (from) => {
    const count = (await smtp.messages()).length;
    await send(srv, 'POST', '/forgot-password', { from, form: { email: 'resetter@ferrix.test' } });
    const messages = await smtp.waitForMessages(count + 1);
    return new URL(resetLink(messages[count])).search;
  };
  const older = await ask('127.0.30.1');
  const newer = await ask('127.0.30.2');
  let res = await send(srv, 'GET', `/reset-password${older}`);
  assert.equal(res.status, 302);
  assert.equal(res.headers.location, '/forgot-password');
  res = await send(srv, 'GET', `/reset-password${newer}`);
  assert.equal(res.status, 200);
  assert.ok(res.body.includes(RULES), 'the page states the rules');

  const token = new URLSearchParams(newer).get('token');
  const reset = (password) => send(srv, 'POST', '/reset-password', {
    form: { token, password, 'confirm-password': password },
  });
  for (const [password, message] of [
    ['password', 'password must contain at least one uppercase letter'],
    ['Short1!', 'password must be at least 8 characters long'],
    ['Reset!First1', 'new password cannot be the same as your current password'],
  ]) {
    res = await reset(password);
    assert.equal(res.status, 200, password);
    assert.ok(res.body.includes(`<span>${message}</span>`), `${password}: ${message}`);
  }
  // The older link cannot be used to post a reset either.
  res = await send(srv, 'POST', '/reset-password', {
    form: { token: new URLSearchParams(older).get('token'), password: 'Reset!Second2', 'confirm-password': 'Reset!Second2' },
  });
  assert.equal(res.headers.location, '/forgot-password');

  res = await reset('Reset!Second2');
  assert.equal(res.status, 302);
  assert.match(res.headers.location, /^\/login\?message=Password\+reset\+successful/);
  assert.equal((await reset('Reset!Third3')).headers.location, '/forgot-password');
  assert.equal((await signIn(srv, 'resetter@ferrix.test', 'Reset!Second2', '127.0.30.3')).status, 302);
});

test('one client sends many guesses at once: they are taken a few at a time', async () => {
  await addUser(admin, 'parallel@ferrix.test', 'Parall3l!Pass');
  const guesses = await Promise.all(Array.from({ length: 40 },
    (_, i) => signIn(srv, 'parallel@ferrix.test', `guess-${i}`, '127.0.50.1')));
  const busy = guesses.filter((r) => r.status === 503);
  assert.ok(busy.length > 0);
  for (const r of busy) assert.equal(r.headers['retry-after'], '1');
  // Every guess that was checked counted before the next one was let in, so
  // no more than the threshold got past the back-off.
  const checked = Number(sql("SELECT failed_login_attempts FROM users WHERE email = 'parallel@ferrix.test'"));
  assert.ok(checked >= 1 && checked <= 5, `checked ${checked}`);
  for (const r of guesses.filter((g) => g.status !== 503)) {
    assert.equal(r.status, 200);
    assert.ok(['Invalid credentials', LOCKED].includes(messageOf(r)));
  }
});

test('administrators cannot create accounts without a real address or a good password', async () => {
  const count = sql('SELECT COUNT(*) FROM users');
  for (const [email, password, answer] of [
    ['', 'Good!Pass123', 'Invalid email: email is required'],
    ['nope', 'Good!Pass123', 'Invalid email: email must look like name@example.com'],
    ['two words@ferrix.test', 'Good!Pass123', 'Invalid email: email must look like name@example.com'],
    ['fine@ferrix.test', 'a', 'Invalid password: password must be at least 8 characters long'],
    ['fine@ferrix.test', 'password', 'Invalid password: password must contain at least one uppercase letter'],
  ]) {
    const res = await admin.post('/admin/users', { email, password });
    assert.equal(res.status, 400, `${email} / ${password}`);
    assert.equal(await res.text(), answer);
  }
  assert.equal(sql('SELECT COUNT(*) FROM users'), count);
});

test('a flood of sign-ins gets 503 beyond the hashing limit while pages and files answer', async () => {
  // Right passwords, each from an address of its own: nothing is counted and
  // no per-client limit applies, so every request asks for a hash.
  const flood = [];
  for (let i = 0; i < 200; i++) {
    const from = `127.0.${40 + Math.floor(i / 100)}.${(i % 100) + 1}`;
    flood.push(i % 4 === 0
      ? apiSignIn(srv, ADMIN_EMAIL, ADMIN_PASSWORD, from)
      : signIn(srv, ADMIN_EMAIL, ADMIN_PASSWORD, from));
  }
  const during = await Promise.all([send(srv, 'GET', '/login'), send(srv, 'GET', '/static/css/app.css')]);
  const answers = await Promise.all(flood);
  for (const r of during) assert.equal(r.status, 200);
  const busy = answers.filter((r) => r.status === 503);
  assert.ok(busy.length > 0, 'some sign-ins found the limit full');
  for (const [i, r] of answers.entries()) {
    const json = i % 4 === 0;
    if (r.status === 503) {
      assert.equal(r.headers['retry-after'], '1');
      if (json) assert.match(JSON.parse(r.body).error, /busy/);
      else assert.match(r.body, /busy checking passwords/);
    } else {
      assert.equal(r.status, json ? 200 : 302);
    }
  }
  assert.equal(sql(`SELECT failed_login_attempts FROM users WHERE email = '${ADMIN_EMAIL}'`), '0');
});
