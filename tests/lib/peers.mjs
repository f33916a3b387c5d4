// Starts the real test servers of tests/peers for node:test files.
//
//   const peers = await startPeers(['sftp', 's3']);
//   peers.sftp.SFTP_PORT ...; peers.s3.S3_ENDPOINT ...
//   await peers.stop();
import { execFile } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const run = promisify(execFile);
export const peersDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../peers');

// Parses the KEY=VALUE lines a peer script prints.
export function parsePeerOutput(text) {
  const out = {};
  for (const line of text.split('\n')) {
    const eq = line.indexOf('=');
    if (eq > 0) out[line.slice(0, eq)] = line.slice(eq + 1);
  }
  return out;
}

// Starts one peer ("sftp", "ftp", "s3", "smb") with its state under stateDir;
// extra arguments go to the script (buckets for s3, the share for smb).
export async function startPeer(kind, stateDir, ...args) {
  const env = { ...process.env };
  delete env.AWS_CA_BUNDLE;
  const { stdout } = await run(path.join(peersDir, kind), [stateDir, ...args], { env });
  return parsePeerOutput(stdout);
}

export async function stopPeers(stateDir) {
  await run(path.join(peersDir, 'stop'), [stateDir]);
}

// Starts several peers in a fresh temporary directory. spec maps a kind to its
// extra arguments, or is a list of kinds.
export async function startPeers(spec) {
  const kinds = Array.isArray(spec) ? Object.fromEntries(spec.map((k) => [k, []])) : spec;
  const dir = await mkdtemp(path.join(tmpdir(), 'ferrix-peers-'));
  const peers = { dir };
  peers.stop = async () => {
    await stopPeers(dir);
    await rm(dir, { recursive: true, force: true });
  };
  try {
    for (const [kind, args] of Object.entries(kinds)) {
      peers[kind] = await startPeer(kind, dir, ...args);
    }
  } catch (err) {
    await peers.stop();
    throw err;
  }
  return peers;
}

// The environment for a transfer tool (or a server that runs it) that talks
// to these peers: no AWS_CA_BUNDLE, and the proxy through which the s3 kind's
// virtual-host names reach the S3 peer.
export function toolEnv(peers, base = process.env) {
  const env = { ...base };
  delete env.AWS_CA_BUNDLE;
  if (peers.s3) {
    env.HTTP_PROXY = peers.s3.S3_PROXY;
    env.http_proxy = peers.s3.S3_PROXY;
  }
  return env;
}
