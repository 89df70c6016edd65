// Bundles the page into one script module and one style sheet with content-hashed names,
// writes index.html naming them, and a manifest of every output file.
//   node build.mjs [outDir]     (default: ./dist)
import { build } from 'esbuild';
import { mkdir, readFile, rm, writeFile, readdir } from 'node:fs/promises';
import { createHash } from 'node:crypto';
import { dirname, join, resolve, relative, basename } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const out = resolve(process.argv[2] ?? join(here, 'dist'));
const assets = join(out, 'assets');

await rm(out, { recursive: true, force: true });
await mkdir(assets, { recursive: true });

const result = await build({
  entryPoints: [join(here, 'src/main.js')],
  bundle: true,
  format: 'esm',
  target: ['chrome110', 'safari16'],
  minify: true,
  sourcemap: false,
  legalComments: 'none',
  outdir: assets,
  entryNames: 'app-[hash]',
  assetNames: 'asset-[hash]',
  metafile: true,
  logLevel: 'warning',
});

const outputs = Object.keys(result.metafile.outputs).map((p) => resolve(p));
const script = outputs.find((p) => p.endsWith('.js'));
const style = outputs.find((p) => p.endsWith('.css'));
if (!script || !style) throw new Error('the bundle lacks its script or its style sheet');

const html = (await readFile(join(here, 'public/index.html'), 'utf8'))
  .replace('%SCRIPT%', basename(script))
  .replace('%STYLE%', basename(style));
await writeFile(join(out, 'index.html'), html);

const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8' };
const files = [];
async function walk(dir) {
  for (const e of await readdir(dir, { withFileTypes: true })) {
    const p = join(dir, e.name);
    if (e.isDirectory()) await walk(p);
    else if (e.name !== 'manifest.json') {
      const data = await readFile(p);
      const ext = e.name.slice(e.name.lastIndexOf('.'));
      files.push({
        path: relative(out, p).split('\\').join('/'),
        type: types[ext] ?? 'application/octet-stream',
        size: data.length,
        sha256: createHash('sha256').update(data).digest('hex'),
      });
    }
  }
}
await walk(out);
files.sort((a, b) => (a.path < b.path ? -1 : 1));
await writeFile(join(out, 'manifest.json'), JSON.stringify({ entry: 'index.html', files }, null, 2) + '\n');
console.log(`web: ${files.length} files in ${out}`);
