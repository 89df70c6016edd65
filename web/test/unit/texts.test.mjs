import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile, readdir } from 'node:fs/promises';
import { join } from 'node:path';
import { t } from '../../src/texts.js';

// A key the catalogue lacks would throw while a screen draws; every literal key must resolve.
test('every text key named in the page exists', async () => {
  const root = new URL('../../src/', import.meta.url).pathname;
  const files = [];
  for (const dir of ['', 'screens', 'stores']) {
    for (const f of await readdir(join(root, dir))) if (f.endsWith('.js')) files.push(join(root, dir, f));
  }
  const keys = new Set();
  for (const f of files) {
    const src = await readFile(f, 'utf8');
    for (const m of src.matchAll(/\bt\('([A-Za-z0-9_.]+)'/g)) keys.add(m[1]);
  }
  assert.ok(keys.size > 300, `${keys.size} keys found`);
  const missing = [...keys].filter((k) => {
    try {
      t(k, '1', '2', '3');
      return false;
    } catch {
      return true;
    }
  });
  assert.deepEqual(missing, []);
});
