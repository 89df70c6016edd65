// The built page in Debian's chromium against a scripted native side.
import { before, after } from 'node:test';
import { start, stop } from './harness.mjs';

before(start);
after(stop);

await import('./devices.cases.mjs');
await import('./transfers.cases.mjs');
await import('./namesakes.cases.mjs');
await import('./pairing.cases.mjs');
await import('./pages.cases.mjs');
await import('./layout.cases.mjs');
