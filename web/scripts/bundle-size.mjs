// Prints the size of the built page's script bundle and stylesheet, raw and
// gzip-compressed: node scripts/bundle-size.mjs [dist folder]
import { readdirSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { gzipSync } from 'node:zlib';

const dist = resolve(process.argv[2] || process.env.LAUNCHER_DIST_DIR || new URL('../../dist', import.meta.url).pathname);
const assets = join(dist, 'assets');
for (const name of readdirSync(assets).sort()) {
  const bytes = readFileSync(join(assets, name));
  const gzip = gzipSync(bytes, { level: 9 }).length;
  console.log(`${name}\t${bytes.length} bytes\t${gzip} bytes gzip`);
}
