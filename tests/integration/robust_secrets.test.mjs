// A whole scripted session — sign-in (browser and API), configurations with
// passwords and secret keys (form and API), a run of the real tool against
// them, a new account, a password change, a reset by e-mail, failed sign-ins —
// and then not one password, secret, hash or token in any line the server
// wrote to standard output or standard error.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { startFerrix, tempDir, waitFor, ADMIN_EMAIL, ADMIN_PASSWORD } from '../lib/harness.mjs';
import { startSmtp, resetLink } from '../lib/smtp.mjs';
import { sql, apiToken } from '../robustness/lib.mjs';

const SECRETS = {
  sftpPassword: 'Sftp!Secret#p4ss',
  s3Secret: 'S3SecretKey+Zz9/abcdefghij',
  apiDestPassword: 'Api!Dest#Secret77',
  newUserPassword: 'NewUs3r!Pass#one',
  changedAdminPassword: 'Adm1n!Changed#two',
  resetPassword: 'Res3t!Pass#three',
  wrongPassword: 'Wr0ng!Guess#four',
};

test('no secret of a whole session reaches the logs', { timeout: 180000 }, async () => {
  const smtp = await startSmtp({ auth: 'mailer:Smtp!Mail#Secret' });
  const dir = tempDir();
  const server = await startFerrix({ dir, config: { email: smtp.emailConfig() }, env: smtp.env });
  const db = join(dir, 'data/ferrix/ferrix.db');
  const tokens = [];
  try {
    const admin = await server.login();
    tokens.push(admin.cookies.get('jwt_token'));
    const api = await apiToken(server, ADMIN_EMAIL, ADMIN_PASSWORD);
    tokens.push(api);

    // Configurations with secrets: the form (sftp source with a password, s3
    // destination with a secret key) and the JSON interface.
    let r = await admin.htmx('POST', '/configs', {
      form: {
        name: 'with secrets', source_type: 'sftp', source_host: '127.0.0.1', source_port: '1',
        source_user: 'robot', source_password: SECRETS.sftpPassword, source_path: '/in', file_pattern: '*',
        destination_type: 's3', dest_bucket: 'bucket', dest_region: 'us-east-1', dest_access_key: 'AKIAROBUSTNESS',
        dest_secret_key: SECRETS.s3Secret, dest_endpoint: 'http://127.0.0.1:1', destination_path: '/out',
        rclone_flags: '--retries 1 --low-level-retries 1 --contimeout 1s', archive_enabled: 'false',
      },
    });
    assert.equal(r.status, 302, await r.text());
    const configId = Number(sql(db, 'SELECT max(id) FROM transfer_configs'));
    r = await fetch(server.url + '/api/configs', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${api}` },
      body: JSON.stringify({ Name: 'api secrets', SourceType: 'local', SourcePath: '/in', DestinationType: 'sftp',
                             DestinationPath: '/out', DestHost: '127.0.0.1', DestPort: 1, DestUser: 'robot',
                             DestPassword: SECRETS.apiDestPassword }),
    });
    assert.equal(r.status, 201, await r.text());

    // A run of the real tool with those remotes: it fails to connect and says so.
    r = await admin.htmx('POST', '/jobs', { form: { name: 'secret job', config_id: String(configId), schedule: '0 0 3 1 1 *', enabled: 'true' } });
    assert.ok([200, 302].includes(r.status), await r.text());
    const jobId = Number(sql(db, 'SELECT max(id) FROM jobs'));
    r = await admin.htmx('POST', `/jobs/${jobId}/run`);
    assert.equal(r.status, 200, await r.text());
    await waitFor(() => sql(db, `SELECT count(*) FROM job_histories WHERE job_id = ${jobId} AND status != 'running'`) === '1',
      { timeoutMs: 60000, what: 'the run to close' });

    // A new account, signed in once and with one wrong password.
    r = await admin.post('/admin/users', { email: 'walker@ferrix.test', password: SECRETS.newUserPassword,
                                           confirm_password: SECRETS.newUserPassword });
    assert.ok(r.status < 400, await r.text());
    const walker = await server.login('walker@ferrix.test', SECRETS.newUserPassword);
    tokens.push(walker.cookies.get('jwt_token'));
    r = await server.client().post('/login', { email: 'walker@ferrix.test', password: SECRETS.wrongPassword });
    await r.text();
    r = await fetch(server.url + '/api/login', { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ email: ADMIN_EMAIL, password: SECRETS.wrongPassword }) });
    await r.text();

    // Password change, then a reset by e-mail.
    r = await admin.htmx('POST', '/change-password', { form: { current_password: ADMIN_PASSWORD,
      new_password: SECRETS.changedAdminPassword, confirm_password: SECRETS.changedAdminPassword } });
    assert.ok(r.status < 400, await r.text());
    r = await server.client().post('/forgot-password', { email: 'walker@ferrix.test' });
    await r.text();
    const [mail] = await smtp.waitForMessages(1);
    const resetToken = new URL(resetLink(mail)).searchParams.get('token');
    tokens.push(resetToken);
    r = await server.client().post('/reset-password', { token: resetToken, password: SECRETS.resetPassword,
                                                         'confirm-password': SECRETS.resetPassword });
    assert.equal(r.status, 302, await r.text());
    tokens.push((await server.login('walker@ferrix.test', SECRETS.resetPassword)).cookies.get('jwt_token'));

    // Everything secret that the session made or used.
    const secrets = { ...SECRETS, adminPassword: ADMIN_PASSWORD, smtpPassword: 'Smtp!Mail#Secret' };
    const cfg = JSON.parse(readFileSync(join(dir, 'data/ferrix/config.json'), 'utf8'));
    secrets.jwtSecret = cfg.jwt_secret;
    for (const [i, t] of tokens.entries()) {
      secrets[`token${i}`] = t;
      secrets[`token${i}-signature`] = t.split('.').pop();
    }
    for (const h of sql(db, 'SELECT password_hash FROM users UNION SELECT password_hash FROM password_histories').split('\n')) {
      secrets[`hash ${h.slice(0, 7)}`] = h;
      secrets[`hash tail ${h.slice(0, 7)}`] = h.slice(29);  // the digest part
    }
    for (const d of sql(db, 'SELECT token FROM password_reset_tokens').split('\n').filter(Boolean)) secrets[`reset digest ${d.slice(0, 6)}`] = d;
    // The remote definitions keep the secrets obscured by the tool: those texts too.
    for (const f of readdirSync(join(dir, 'configs'))) {
      for (const m of readFileSync(join(dir, 'configs', f), 'utf8').matchAll(/^(pass|secret_access_key|key) = (.+)$/gm)) {
        secrets[`${f} ${m[1]}`] = m[2].trim();
      }
    }
    assert.ok(Object.keys(secrets).some((k) => k.includes('config_') && k.endsWith(' pass')), 'an obscured password was found to look for');

    const logs = server.stdout() + server.stderr();
    assert.ok(logs.includes('Starting execution of job'), 'the run is in the log');
    for (const [what, value] of Object.entries(secrets)) {
      assert.ok(value && value.length >= 8, what);
      assert.ok(!logs.includes(value), `${what} appears in the log`);
    }
    // Reset links are logged, if at all, without their token.
    assert.doesNotMatch(logs, /token=[A-Za-z0-9_-]{20,}/);
  } finally {
    await server.stop();
    await smtp.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});
