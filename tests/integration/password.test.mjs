// Password change and reset over HTTP against the real server, with the reset
// mail going through a real SMTP server (STARTTLS, AUTH PLAIN) on loopback.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { join } from 'node:path';
import { startFerrix, ADMIN_EMAIL } from '../lib/harness.mjs';
import { startSmtp, resetLink } from '../lib/smtp.mjs';

const run = promisify(execFile);
const RESET_DONE = '/login?message=Password+reset+successful.+Please+log+in+with+your+new+password.';
const FORGOT_OK = 'If your email is registered, you will receive a password reset link.';

let smtp;
let server;
let admin;

async function sql(statement) {
  const { stdout } = await run('sqlite3', [join(server.dir, 'data', 'ferrix', 'ferrix.db'), statement]);
  return stdout.trim();
}

async function addUser(email, password) {
  const res = await admin.post('/admin/users', { email, password });
  assert.equal(res.status, 303, await res.text());
}

function change(client, current, next, confirm = next) {
  return client.htmx('POST', '/change-password', {
    form: { current_password: current, new_password: next, confirm_password: confirm },
  });
}

// Asks for a link for the address and returns the link of the newest mail.
async function requestLink(email) {
  const before = (await smtp.messages()).length;
  const res = await server.client().post('/forgot-password', { email });
  assert.equal(res.status, 200);
  assert.ok((await res.text()).includes(FORGOT_OK));
  const messages = await smtp.waitForMessages(before + 1);
  const message = messages[before];
  assert.equal(message.headers.to, email);
  return resetLink(message);
}

before(async () => {
  smtp = await startSmtp({ auth: 'mailer:s3cret-pass' });
  server = await startFerrix({ config: { email: smtp.emailConfig({ from_name: 'Ferrix Mailer' }) }, env: smtp.env });
  admin = await server.login();
});

after(async () => {
  await server?.stop();
  await smtp?.stop();
});

test('change password: refusals in order, then success', async () => {
  await addUser('changer@ferrix.test', 'Chang3!First');
  const client = await server.login('changer@ferrix.test', 'Chang3!First');
  const cases = [
    ['wrong', 'N3w!Password', 'Other!Pass1', 'New password and confirmation do not match'],
    ['wrong', 'N3w!Password', 'N3w!Password', 'Current password is incorrect'],
    ['Chang3!First', 'nouppercase1!', 'nouppercase1!', 'password must contain at least one uppercase letter'],
    ['Chang3!First', 'Chang3!First', 'Chang3!First', 'new password cannot be the same as your current password'],
  ];
  for (const [current, next, confirm, message] of cases) {
    const res = await change(client, current, next, confirm);
    assert.equal(res.status, 200, message);
    assert.equal(res.headers.get('content-type'), 'text/html');
    const body = await res.text();
    assert.match(body, /^<div role="alert" class="[^"]*border-red-200/);
    assert.ok(body.includes(`<span>${message}</span>`), body);
  }
  const ok = await change(client, 'Chang3!First', 'Chang3!Second');
  const body = await ok.text();
  assert.match(body, /border-green-200/);
  assert.ok(body.includes('<span>Password updated successfully!</span>'));
  // The session goes on with the same token.
  assert.equal((await client.get('/profile')).status, 200);
  await server.login('changer@ferrix.test', 'Chang3!Second');

  // Without a session the guard sends the browser to the sign-in page.
  const anon = await server.client().post('/change-password', { current_password: 'x', new_password: 'y', confirm_password: 'y' });
  assert.equal(anon.status, 302);
  assert.equal(anon.headers.get('location'), '/login');
});

test('forgot password: the same answer for any address, one mail for a known one', async () => {
  const page = await server.client().get('/forgot-password');
  assert.equal(page.status, 200);
  assert.ok((await page.text()).includes('<title>Forgot Password - Ferrix</title>'));

  const before = (await smtp.messages()).length;
  const unknown = await (await server.client().post('/forgot-password', { email: 'ghost@ferrix.test' })).text();
  const known = await (await server.client().post('/forgot-password', { email: ADMIN_EMAIL })).text();
  assert.equal(unknown, known);
  assert.ok(known.includes(FORGOT_OK));

  const [message] = (await smtp.waitForMessages(before + 1)).slice(before);
  assert.equal(message.headers.to, ADMIN_EMAIL);
  assert.equal(message.headers.subject, 'Password Reset Request - Ferrix');
  assert.equal(message.headers.from, 'Ferrix Mailer <noreply@ferrix.test>');
  assert.deepEqual(message.meta.rcpt_tos, [ADMIN_EMAIL]);
  assert.equal(message.meta.tls, true);
  assert.equal(message.meta.auth_login, 'mailer');
  const link = resetLink(message);
  assert.match(link, new RegExp(`^${server.url}/reset-password\\?token=[A-Za-z0-9_-]{43}=$`));
  // Only the digest is stored.
  const token = new URL(link).searchParams.get('token');
  const digests = (await sql('SELECT token FROM password_reset_tokens')).split('\n');
  assert.ok(!digests.includes(token));
  assert.ok(digests.every((d) => /^[0-9a-f]{64}$/.test(d)), digests.join(','));
  // No mail for the unknown address arrives later.
  await new Promise((r) => setTimeout(r, 300));
  assert.equal((await smtp.messages()).length, before + 1);
  assert.ok(!server.stderr().includes(token));
});

test('reset walk: mail, link, new password, sign-in page; a used link goes back', async () => {
  await addUser('walker@ferrix.test', 'Walk3r!Start');
  const link = await requestLink('walker@ferrix.test');
  const token = new URL(link).searchParams.get('token');
  const browser = server.client();

  const page = await browser.get(link.slice(server.url.length));
  assert.equal(page.status, 200);
  const html = await page.text();
  assert.ok(html.includes('<title>Reset Password - Ferrix</title>'));
  assert.ok(html.includes(`<input type="hidden" name="token" value="${token}">`));

  const short = await browser.post('/reset-password', { token, password: 'short', 'confirm-password': 'short' });
  assert.equal(short.status, 200);
  assert.ok((await short.text()).includes('password must be at least 8 characters long'));

  // The rules of a password change apply to a reset.
  const weak = await browser.post('/reset-password', { token, password: 'lowercaseonly', 'confirm-password': 'lowercaseonly' });
  assert.ok((await weak.text()).includes('password must contain at least one uppercase letter'));
  const done = await browser.post('/reset-password', { token, password: 'Walk3r!Reset', 'confirm-password': 'Walk3r!Reset' });
  assert.equal(done.status, 302);
  assert.equal(done.headers.get('location'), RESET_DONE);
  const login = await browser.get(RESET_DONE);
  assert.equal(login.status, 200);
  const loginHtml = await login.text();
  const at = loginHtml.indexOf('Password reset successful. Please log in with your new password.');
  assert.ok(at > 0, loginHtml);
  // Shown in the green box of the sign-in page.
  assert.match(loginHtml.slice(Math.max(0, at - 600), at), /green/);

  await server.login('walker@ferrix.test', 'Walk3r!Reset');
  await assert.rejects(server.login('walker@ferrix.test', 'Walk3r!Start'));

  for (const res of [
    await browser.get(link.slice(server.url.length)),
    await browser.post('/reset-password', { token, password: 'An0ther!Pass', 'confirm-password': 'An0ther!Pass' }),
  ]) {
    assert.equal(res.status, 302);
    assert.equal(res.headers.get('location'), '/forgot-password');
  }
  await server.login('walker@ferrix.test', 'Walk3r!Reset');
});

test('reset: an expired link goes back to the request page', async () => {
  await addUser('late@ferrix.test', 'Lat3!Comer');
  const link = await requestLink('late@ferrix.test');
  const token = new URL(link).searchParams.get('token');
  const id = await sql("SELECT id FROM users WHERE email = 'late@ferrix.test'");
  await sql(`UPDATE password_reset_tokens SET expires_at = '2000-01-01 00:00:00+00:00' WHERE user_id = ${id}`);

  const res = await server.client().get(link.slice(server.url.length));
  assert.equal(res.status, 302);
  assert.equal(res.headers.get('location'), '/forgot-password');
  const post = await server.client().post('/reset-password', { token, password: 'Lat3!Newer', 'confirm-password': 'Lat3!Newer' });
  assert.equal(post.status, 302);
  assert.equal(post.headers.get('location'), '/forgot-password');
  await server.login('late@ferrix.test', 'Lat3!Comer');
});

test('a password set by a reset is in the history', async () => {
  await addUser('history@ferrix.test', 'H1story!Old');
  const link = await requestLink('history@ferrix.test');
  const token = new URL(link).searchParams.get('token');
  const res = await server.client().post('/reset-password', { token, password: 'H1story!Reset', 'confirm-password': 'H1story!Reset' });
  assert.equal(res.status, 302);
  const id = await sql("SELECT id FROM users WHERE email = 'history@ferrix.test'");
  assert.equal(await sql(`SELECT COUNT(*) FROM password_histories WHERE user_id = ${id}`), '1');

  const client = await server.login('history@ferrix.test', 'H1story!Reset');
  assert.match(await (await change(client, 'H1story!Reset', 'H1story!Later')).text(), /Password updated successfully!/);
  const back = await (await change(client, 'H1story!Later', 'H1story!Reset')).text();
  assert.ok(back.includes('<span>password was used in the last 5 passwords</span>'), back);
});

test('mail disabled: the page is the same and the log holds no token', async () => {
  const quiet = await startFerrix({ config: { email: { enabled: false } } });
  try {
    const res = await quiet.client().post('/forgot-password', { email: ADMIN_EMAIL });
    assert.equal(res.status, 200);
    assert.ok((await res.text()).includes(FORGOT_OK));
    const prefix = `Email service is disabled, reset link: email service is disabled, reset link would be: ${quiet.url}/reset-password?token=[redacted]`;
    const deadline = Date.now() + 10000;
    while (!quiet.stderr().includes(prefix) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    assert.ok(quiet.stderr().includes(prefix), quiet.stderr());
    assert.doesNotMatch(quiet.stderr(), /token=[A-Za-z0-9_-]{43}=/);
  } finally {
    await quiet.stop();
  }
});

test('a wrong SMTP password: the same page, the failure only in the log', async () => {
  const wrong = await startFerrix({ config: { email: smtp.emailConfig({ password: 'not-it' }) }, env: smtp.env });
  try {
    const res = await wrong.client().post('/forgot-password', { email: ADMIN_EMAIL });
    assert.ok((await res.text()).includes(FORGOT_OK));
    const deadline = Date.now() + 15000;
    while (!wrong.stderr().includes('Error sending password reset email:') && Date.now() < deadline) {
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.match(wrong.stderr(), /Error sending password reset email: .*535/);
  } finally {
    await wrong.stop();
  }
});
