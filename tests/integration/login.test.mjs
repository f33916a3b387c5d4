// Sign-in, sign-out and home over HTTP against the real binary.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { startFerrix, ADMIN_EMAIL, ADMIN_PASSWORD } from '../lib/harness.mjs';

const sql = (db, q) => execFileSync('sqlite3', [db, q], { encoding: 'utf8' }).trim();
const LOCKED = 'Account is locked due to too many failed login attempts. Please try again later.';

function messageOf(html) {
  const m = html.match(/id="login-message"[^>]*>.*?<p>(.*?)<\/p>/s);
  return m ? m[1] : '';
}

test('sign-in, the pages around it and sign-out', async () => {
  const srv = await startFerrix();
  try {
    const anon = srv.client();
    let res = await anon.get('/');
    assert.equal(res.status, 200);
    const home = await res.text();
    assert.match(home, /<title>Home - Ferrix<\/title>/);
    assert.match(home, /Welcome to Ferrix/);
    assert.doesNotMatch(home, /<nav/);

    res = await anon.get('/login');
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-type'), 'text/html; charset=utf-8');
    assert.match(await res.text(), /<title>Login - Ferrix<\/title>/);

    // Multipart bodies are read as well; remember-me changes nothing.
    const form = new FormData();
    form.set('email', ADMIN_EMAIL);
    form.set('password', ADMIN_PASSWORD);
    form.set('remember-me', 'on');
    const user = srv.client();
    res = await user.request('POST', '/login', { form });
    assert.equal(res.status, 302);
    assert.equal(res.headers.get('location'), '/dashboard');
    const cookie = res.headers.getSetCookie().find((c) => c.startsWith('jwt_token='));
    assert.match(cookie, /Path=\//);
    assert.match(cookie, /Max-Age=86400/);
    assert.match(cookie, /HttpOnly/);
    assert.match(cookie, /; SameSite=Lax(;|$)/);
    assert.doesNotMatch(cookie, /Secure/i);

    res = await user.get('/');
    assert.equal(res.status, 302);
    assert.equal(res.headers.get('location'), '/dashboard');

    res = await user.post('/logout', {});
    assert.equal(res.status, 302);
    assert.equal(res.headers.get('location'), '/login');
    assert.ok(!user.cookies.has('jwt_token'));
    res = await user.get('/');
    assert.equal(res.status, 200);

    // Without a token the guard answers first.
    res = await srv.client().post('/logout', {});
    assert.equal(res.status, 302);
    assert.equal(res.headers.get('location'), '/login');
    assert.equal(res.headers.getSetCookie().length, 0);

    // A forged cookie on "/" shows the home page and is left alone.
    res = await fetch(srv.url + '/', { headers: { Cookie: 'jwt_token=a.b.c' }, redirect: 'manual' });
    assert.equal(res.status, 200);
    assert.equal(res.headers.getSetCookie().length, 0);
  } finally {
    await srv.stop();
  }
});

test('five wrong passwords close the account to that client until the wait runs out', async () => {
  const srv = await startFerrix({ env: { FERRIX_SIGNIN_BACKOFF_MS: '1500' } });
  const db = join(srv.dir, 'data/ferrix/ferrix.db');
  try {
    const c = srv.client();
    const answers = [];
    for (let i = 0; i < 5; i++) {
      const res = await c.post('/login', { email: ADMIN_EMAIL, password: `wrong-${i}` });
      assert.equal(res.status, 200);
      answers.push(messageOf(await res.text()));
    }
    assert.deepEqual(answers, [...Array(4).fill('Invalid credentials'), LOCKED]);
    let res = await c.post('/login', { email: ADMIN_EMAIL, password: ADMIN_PASSWORD });
    assert.equal(res.status, 200);
    assert.equal(messageOf(await res.text()), LOCKED);
    assert.equal(sql(db, 'SELECT failed_login_attempts || ":" || account_locked FROM users'), '5:1');
    assert.notEqual(sql(db, "SELECT ifnull(last_failed_login, 'none') FROM users"), 'none');

    // Once the wait has passed the right password opens it and clears the count.
    await new Promise((r) => setTimeout(r, 1600));
    res = await c.post('/login', { email: ADMIN_EMAIL, password: ADMIN_PASSWORD });
    assert.equal(res.status, 302);
    assert.equal(sql(db, "SELECT failed_login_attempts || ':' || account_locked || ':' || ifnull(last_failed_login, 'none') FROM users"), '0:0:none');
  } finally {
    await srv.stop();
  }
});

test('an expired password is sent back to the login page with its message', async () => {
  const srv = await startFerrix();
  const db = join(srv.dir, 'data/ferrix/ferrix.db');
  try {
    sql(db, "UPDATE users SET last_password_change = '2000-01-01 00:00:00+00:00'");
    const c = srv.client();
    const res = await c.post('/login', { email: ADMIN_EMAIL, password: ADMIN_PASSWORD });
    assert.equal(res.status, 302);
    const location = res.headers.get('location');
    assert.equal(location, '/login?message=Your+password+has+expired.+Please+contact+an+administrator.');
    assert.ok(!c.cookies.has('jwt_token'));
    const page = await (await c.get(location)).text();
    assert.equal(messageOf(page), 'Your password has expired. Please contact an administrator.');
    assert.match(page, /fa-exclamation-circle/);
  } finally {
    await srv.stop();
  }
});
