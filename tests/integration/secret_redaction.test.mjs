// What the transfer tool prints reaches the history and the log with the
// configuration's secrets taken out, and with nothing else taken out: a
// one-letter secret key must not eat that letter from every word of the
// message, while a real secret goes wherever the tool put it.
//
// The tool is a stand-in (driven by the process engine) whose size check fails, printing the text of
// <TOOL_DIR>/say; every other call (the remote definitions) goes to the real
// rclone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startFerrix, tempDir, waitFor } from '../lib/harness.mjs';
import { createJob, sql } from '../lib/jobs_support.mjs';

const TOOL = `#!/usr/bin/env bash
set -u
case \${3:-} in
  size) cat "\${TOOL_DIR:?}/say"; exit 1 ;;
  *) exec rclone "$@" ;;
esac
`;

const CASES = [
  {
    what: 'a one-letter secret key',
    secret: 'r',
    say: 'Failed to size: directory not found: remote error (key r refused for user:r@host)',
    shown: 'Failed to size: directory not found: remote error (key *** refused for user:***@host)',
    reason: 'directory not found: remote error (key *** refused for user:***@host)',
  },
  {
    what: 'a real secret key, alone and glued to other text',
    secret: 'S3cretKey/Long+Value9',
    say: 'ERROR : signature mismatch for S3cretKey/Long+Value9; the proxy saw xS3cretKey/Long+Value9y',
    shown: 'ERROR : signature mismatch for ***; the proxy saw x***y',
    reason: 'signature mismatch for ***; the proxy saw x***y',
  },
];

test('tool output loses the secrets of the configuration and nothing else', { timeout: 120000 }, async () => {
  const dir = tempDir('ferrix-redact-');
  const toolDir = join(dir, 'tool');
  mkdirSync(toolDir);
  const tool = join(dir, 'tool.sh');
  writeFileSync(tool, TOOL);
  chmodSync(tool, 0o755);
  // The stand-in answers command lines: the process engine.
  const server = await startFerrix({
    config: { transfer: { engine: 'process' } }, env: { RCLONE_PATH: tool, TOOL_DIR: toolDir },
  });
  try {
    const admin = await server.login();
    for (const c of CASES) {
      const source = join(dir, `in-${CASES.indexOf(c)}`);
      mkdirSync(source);
      const res = await admin.htmx('POST', '/configs', {
        form: {
          name: c.what, source_type: 'local', source_path: source, file_pattern: '*',
          destination_type: 's3', dest_bucket: 'bucket', dest_region: 'us-east-1', dest_access_key: 'AKIAREDACTION',
          dest_secret_key: c.secret, dest_endpoint: 'http://127.0.0.1:1', destination_path: '/out',
          archive_enabled: 'false', rclone_flags: '',
        },
      });
      assert.equal(res.status, 302, await res.text());
      const configId = Number(sql(server, 'SELECT max(id) FROM transfer_configs')[0][0]);
      const conf = readFileSync(join(server.dir, 'configs', `config_${configId}.conf`), 'utf8');
      assert.match(conf, new RegExp(`^secret_access_key = ${c.secret.replace(/[+/]/g, '\\$&')}$`, 'm'), c.what);

      const job = await createJob(admin, server, { name: c.what, configId, schedule: '0 0 3 1 1 *' });
      assert.ok(job.id, job.text);
      writeFileSync(join(toolDir, 'say'), c.say + '\n');
      const run = await admin.htmx('POST', `/jobs/${job.id}/run`);
      assert.equal(run.status, 200, await run.text());
      await waitFor(() => sql(server, `SELECT status FROM job_histories WHERE job_id = ${job.id}`)[0]?.[0] === 'failed',
        { timeoutMs: 30000, what: `the run of ${c.what} to fail` });
      const [[hex]] = sql(server, `SELECT hex(error_message) FROM job_histories WHERE job_id = ${job.id}`);
      const error = Buffer.from(hex, 'hex').toString('utf8');
      // The row keeps the tool's own reason; the log keeps all it said.
      assert.equal(error, `Size Check Error: ${c.reason}`, c.what);
      await waitFor(() => server.stdout().includes(`Output: ${c.shown}\n`), { what: `${c.what}: the log line` });
      if (c.secret.length > 1) assert.ok(!(server.stdout() + server.stderr()).includes(c.secret), c.what);
    }
  } finally {
    await server.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});
