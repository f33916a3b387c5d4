#!/usr/bin/env node
// Writes NAME.gz and NAME.br beside every compressible file under the given
// folder (default static/), so the server can answer Accept-Encoding without
// compressing per request. Up to date variants are kept; a variant that would
// not be smaller, or whose file is gone, is removed. Deterministic: no names
// or times inside the gzip header. Uses Node's own zlib (gzip and brotli).
import { readdirSync, readFileSync, statSync, writeFileSync, renameSync, rmSync, existsSync, lstatSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync, brotliCompressSync, constants } from 'node:zlib';

const root = process.argv[2] ?? 'static';
const compressible = /\.(css|js|mjs|json|svg|webmanifest|txt|html|map|ttf|eot|otf|ico|xml)$/i;
const minBytes = 256;
const variants = [
  ['.gz', (b) => gzipSync(b, { level: 9 })],
  ['.br', (b) => brotliCompressSync(b, {
    params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: b.length },
  })],
];

let written = 0;
function walk(dir) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) {
      if (!entry.name.startsWith('.')) walk(path);
      continue;
    }
    if (!entry.isFile()) continue;
    const variant = variants.find(([ext]) => entry.name.endsWith(ext));
    if (variant) {
      // Left over from a file that is gone or no longer compressed.
      const source = path.slice(0, -variant[0].length);
      if (!existsSync(source) || !compressible.test(source)) rmSync(path, { force: true });
      continue;
    }
    if (!compressible.test(entry.name)) continue;
    const st = statSync(path);
    for (const [ext, pack] of variants) {
      const out = path + ext;
      if (existsSync(out) && lstatSync(out).mtimeMs >= st.mtimeMs) continue;
      rmSync(out, { force: true });
      if (st.size < minBytes) continue;
      const packed = pack(readFileSync(path));
      if (packed.length >= st.size) continue;
      const tmp = `${out}.tmp-${process.pid}`;
      writeFileSync(tmp, packed, { mode: 0o644 });
      renameSync(tmp, out);
      written++;
    }
  }
}

if (existsSync(root)) walk(root);
if (written > 0) console.log(`assets: ${written} precompressed variant(s) written under ${root}`);
