// Serves the built page from a folder on 127.0.0.1 under the program's content security
// policy: the same policy file the program compiles in, with the hash of every script of
// the build joined to its script-src as the program's asset table does.
//   node server.mjs <dist>    prints the policy the page of <dist> is served under
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { createHash } from 'node:crypto';
import { dirname, join, normalize, extname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const POLICY_FILE = join(here, '../../content-security-policy.txt');
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8' };

export async function pagePolicy(root) {
  const policy = (await readFile(POLICY_FILE, 'utf8')).trim();
  const manifest = JSON.parse(await readFile(join(root, 'manifest.json'), 'utf8'));
  const hashes = [];
  for (const f of manifest.files) {
    const type = f.type ?? TYPES[extname(f.path)] ?? '';
    if (!type.startsWith('text/javascript')) continue;
    const digest = createHash('sha256').update(await readFile(join(root, f.path))).digest('base64');
    hashes.push(`'sha256-${digest}'`);
  }
  return policy
    .split(';')
    .map((d) => (d.trimStart().startsWith('script-src ') ? [d, ...hashes].join(' ') : d))
    .join(';');
}

export async function serve(root) {
  const csp = await pagePolicy(root);
  const server = createServer(async (req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
    if (path === '/favicon.ico') {
      res.writeHead(204).end();
      return;
    }
    const file = join(root, path === '/' ? 'index.html' : path);
    if (!file.startsWith(root)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream', 'Content-Security-Policy': csp });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((ok) => server.close(ok)) };
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  process.stdout.write(`${await pagePolicy(resolve(process.argv[2] ?? join(here, '../../dist')))}\n`);
}
