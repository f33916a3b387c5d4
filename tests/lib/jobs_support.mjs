// Fixtures for the job and end-to-end tests: a second, non-administrator
// account, raw looks into the server's database, and configurations and jobs
// made through the server's own routes.
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';

export const USER_EMAIL = 'user@ferrix.test';
export const USER_PASSWORD = 'Us3r!Strong#Pass';
// bcrypt (cost 10) of USER_PASSWORD, made once with libxcrypt.
const USER_HASH = '$2a$10$Ferrixfixturesaltvalu.W2KW9fq5ho//RdcVcvbzg/Bp3ZZqY8O';

// A name that must come back exactly wherever it is shown or edited, and must
// never run as script.
export const NASTY = `O'Brien \\ "q" <script>alert(1)</script><img src=x onerror=alert(2)>`;

export function dbPath(server) {
  return join(server.dir, 'data', 'ferrix', 'ferrix.db');
}

// Runs one statement with the sqlite3 shell; rows as arrays of column texts.
export function sql(server, statement) {
  const out = execFileSync('sqlite3', ['-batch', '-cmd', '.timeout 5000', dbPath(server), statement], {
    encoding: 'utf8',
  });
  return out
    .split('\n')
    .filter((l) => l !== '')
    .map((l) => l.split('|'));
}

function quote(text) {
  return `'${String(text).replaceAll("'", "''")}'`;
}

// A non-administrator account. Through the user administration when the server
// offers it; otherwise written straight into the users table, copying the
// administrator's time stamps so that the password is not expired.
export async function addUser(server, adminClient, email = USER_EMAIL, password = USER_PASSWORD) {
  const page = await adminClient.get('/admin/users/new');
  await page.arrayBuffer();
  if (page.status === 200) {
    const res = await adminClient.post('/admin/users', { email, password, confirm_password: password });
    await res.arrayBuffer();
    if (sql(server, `SELECT id FROM users WHERE email = ${quote(email)}`).length === 1) return;
  }
  sql(
    server,
    `INSERT INTO users (email, password_hash, is_admin, last_password_change, failed_login_attempts,
       account_locked, theme, created_at, updated_at)
     SELECT ${quote(email)}, ${quote(USER_HASH)}, 0, last_password_change, 0, 0, theme, created_at,
       updated_at FROM users WHERE id = (SELECT MIN(id) FROM users)`,
  );
}

// A local-to-local configuration posted as the configuration form posts it;
// returns its id.
export async function createLocalConfig(client, server, { name, source, dest, pattern = '*', output = '' }) {
  const res = await client.htmx('POST', '/configs', {
    form: {
      name,
      source_type: 'local',
      source_path: source,
      file_pattern: pattern,
      output_pattern: output,
      destination_type: 'local',
      destination_path: dest,
      archive_enabled: 'false',
      archive_path: '',
      rclone_flags: '',
    },
  });
  const text = await res.text();
  if (res.status !== 302) throw new Error(`creating configuration ${name}: ${res.status} ${text}`);
  const rows = sql(server, `SELECT id FROM transfer_configs WHERE name = ${quote(name)} ORDER BY id DESC`);
  return Number(rows[0][0]);
}

// Posts the job form; returns the answer and the new job's id (when stored).
export async function createJob(client, server, { name, configId, schedule, enabled = true }) {
  const before = Number(sql(server, 'SELECT COALESCE(MAX(id), 0) FROM jobs')[0][0]);
  const res = await client.htmx('POST', '/jobs', {
    form: { name, config_id: String(configId), schedule, enabled: String(enabled) },
  });
  const text = await res.text();
  const rows = sql(server, `SELECT id FROM jobs WHERE id > ${before} ORDER BY id`);
  return { status: res.status, text, location: res.headers.get('location'), id: rows.length ? Number(rows[0][0]) : 0 };
}

export function jobRow(server, id) {
  const rows = sql(server, `SELECT name, config_id, schedule, enabled, created_by, last_run, next_run FROM jobs WHERE id = ${Number(id)}`);
  if (!rows.length) return null;
  const [name, config_id, schedule, enabled, created_by, last_run, next_run] = rows[0];
  return { name, config_id: Number(config_id), schedule, enabled: enabled === '1', created_by: Number(created_by), last_run, next_run };
}

// The dashboard is another page's work: until it exists, the redirect after
// sign-in lands on a 404 (and the browser then asks for /favicon.ico). Those
// answers, and only as many console errors as they caused, are not faults of
// the pages under test.
export function watchMissingPages(page) {
  const seen = { missing: 0 };
  page.on('console', (m) => {
    const path = new URL(m.location().url || 'about:blank', 'http://x').pathname;
    if (m.type() === 'error' && m.text().includes('status of 404') && (path === '/dashboard' || path === '/favicon.ico')) {
      seen.missing++;
    }
  });
  return (problems) => {
    let left = seen.missing;
    return problems.filter((p) => !(left > 0 && p.includes('status of 404') && left-- > 0));
  };
}
