// The configuration routes over HTTP against the real binary and the real
// transfer tool: form posts, the remote definitions file, the list, deletion.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startFerrix } from '../lib/harness.mjs';

const localForm = (name) => ({
  name, source_type: 'local', source_path: '/srv/in', file_pattern: '*.txt', output_pattern: '',
  destination_type: 'local', destination_path: '/srv/out', archive_enabled: 'false',
  archive_path: '', rclone_flags: '',
});

test('configurations: create, list, edit, update, test and delete', async () => {
  const srv = await startFerrix();
  try {
    let res = await srv.client().get('/configs');
    assert.equal(res.status, 302);
    assert.equal(res.headers.get('location'), '/login');

    const c = await srv.login();
    res = await c.htmx('POST', '/configs', { form: localForm('Daily <reports>') });
    assert.equal(res.status, 302);
    assert.equal(res.headers.get('location'), '/configs');
    assert.equal(res.headers.get('hx-redirect'), null);

    const list = await (await c.get('/configs')).text();
    const m = list.match(/href="\/configs\/(\d+)"/);
    assert.ok(m, 'the new configuration is listed');
    const id = Number(m[1]);
    assert.match(list, /Daily &lt;reports&gt;/);
    assert.match(list, /Source: local: \/srv\/in/);
    assert.match(list, /Updated: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d/);
    assert.equal(
      readFileSync(join(srv.dir, 'configs', `config_${id}.conf`), 'utf8'),
      `[source_${id}]\ntype = local\n\n[dest_${id}]\ntype = local\n`);
    assert.match(srv.stderr(), new RegExp(`Generated rclone config for config ID ${id}\\n`));

    res = await c.get(`/configs/${id}`);
    assert.equal(res.status, 200);
    assert.match(await res.text(), /Edit Configuration: Daily &lt;reports&gt;/);
    res = await c.get('/configs/new');
    assert.match(await res.text(), /Create New Configuration/);

    // An sftp destination: the password is kept obscured.
    res = await c.htmx('PUT', `/configs/${id}`, {
      form: { destination_type: 'sftp', dest_host: '127.0.0.1', dest_port: '2022', dest_user: 'u',
        dest_password: 'Clear-Text-Secret-1' },
    });
    assert.equal(res.status, 302);
    const remotes = readFileSync(join(srv.dir, 'configs', `config_${id}.conf`), 'utf8');
    const section = remotes.split(`[dest_${id}]\n`)[1]?.split('\n\n')[0] ?? '';
    const keys = Object.fromEntries(section.split('\n').filter(Boolean).map((l) => l.split(' = ')));
    assert.deepEqual({ ...keys, pass: keys.pass ? 'set' : '' },
      { type: 'sftp', host: '127.0.0.1', user: 'u', port: '2022', pass: 'set' });
    assert.ok(!remotes.includes('Clear-Text-Secret-1'));
    assert.ok(!srv.stderr().includes('Clear-Text-Secret-1') && !srv.stdout().includes('Clear-Text-Secret-1'));
    assert.match(srv.stderr(), new RegExp(`Regenerated rclone config for config ID ${id}\\n`));

    res = await c.post(`/configs/${id}`, { source_port: 'twenty-two' });
    assert.equal(res.status, 400);
    assert.equal(res.headers.get('content-type'), 'text/plain; charset=utf-8');
    assert.equal(await res.text(), 'Invalid form data: strconv.ParseInt: parsing "twenty-two": invalid syntax');

    // The connection test names what the kind still needs before it connects.
    res = await c.post('/test-connection', { source_type: 'sftp' });
    assert.deepEqual(await res.json(),
      { success: false, message: 'source host is required for SFTP', field: 'source_host' });

    res = await c.htmx('DELETE', '/configs/abc');
    assert.equal(res.status, 404);
    assert.deepEqual(await res.json(), { error: 'Config not found' });
    res = await c.htmx('DELETE', `/configs/${id}`);
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-type'), 'application/json; charset=utf-8');
    assert.deepEqual(await res.json(), { message: 'Config deleted successfully' });
    assert.ok(!existsSync(join(srv.dir, 'configs', `config_${id}.conf`)), 'the remote definitions go with it');
    assert.match(await (await c.get('/configs')).text(), /No configurations/);
  } finally {
    await srv.stop();
  }
});
