// Bundles the page into one script module and one style sheet with content-hashed names,
// writes index.html naming them, and a manifest of every output file. The hosts the page
// names are hosts.json here unless a file with the build's own values is given.
//   node build.mjs [outDir] [hosts.json]     (default: ./dist, ./hosts.json)
import { build } from 'esbuild';
import { mkdir, readFile, rm, writeFile, readdir } from 'node:fs/promises';
import { createHash } from 'node:crypto';
import { dirname, join, resolve, relative, basename } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const out = resolve(process.argv[2] ?? join(here, 'dist'));
const assets = join(out, 'assets');
const defaultHosts = join(here, 'hosts.json');
const hostsFile = resolve(process.argv[3] ?? defaultHosts);

// The build's hosts stand in for the defaults file: the same keys, each a text.
const hosts = await readFile(hostsFile, 'utf8');
{
  const keys = (o) => Object.keys(o).sort().join();
  const given = JSON.parse(hosts);
  if (keys(given) !== keys(JSON.parse(await readFile(defaultHosts, 'utf8'))) || Object.values(given).some((v) => typeof v !== 'string' || v === ''))
    throw new Error(`${hostsFile} must give a text for each key of ${defaultHosts}`);
}
const buildHosts = {
  name: 'hosts',
  setup(b) {
    b.onLoad({ filter: /hosts\.json$/ }, (args) => (args.path === defaultHosts ? { contents: hosts, loader: 'json' } : undefined));
  },
};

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
  plugins: [buildHosts],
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
