// Browser, file server and checks shared by the page tests.
import { chromium } from 'playwright-core';
import { mkdtemp, mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { serve } from './server.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const DIST = resolve(process.env.WEB_DIST ?? join(here, '../../dist'));
export const SHOTS = resolve(process.env.WEB_SHOTS ?? join(DIST, '..', 'screenshots'));
// The hosts the page under test was built with: the build's own file, else the defaults.
export const HOSTS = resolve(process.env.WEB_HOSTS ?? join(here, '../../hosts.json'));
const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';
const FLAGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'];

let browser;
let server;
let userDir;
let fakeSource;
let axeSource;

export async function start() {
  fakeSource = await readFile(join(here, 'fake-native.js'), 'utf8');
  axeSource = await readFile(join(here, '../../node_modules/axe-core/axe.min.js'), 'utf8');
  await mkdir(SHOTS, { recursive: true });
  server = await serve(DIST);
  userDir = await mkdtemp(join(tmpdir(), 'brindlex-page-'));
  browser = await chromium.launchPersistentContext(userDir, {
    executablePath: CHROMIUM,
    headless: true,
    args: FLAGS,
    viewport: { width: 1200, height: 860 },
    timezoneId: 'UTC',
    locale: 'en-GB',
  });
  // Every wait is for something the page will show: the limit only tells a hang, and
  // Playwright's own 30 s is within reach of a busy machine.
  browser.setDefaultTimeout(120_000);
}

export async function stop() {
  await browser?.close();
  await server?.close();
  if (userDir) await rm(userDir, { recursive: true, force: true });
}

// The window's smallest size (the shell's geometry hints): every screen must fit it.
export const MIN_VIEWPORT = { width: 720, height: 480 };

// Opens the page with the fake native side holding `world`; `answers` script commands. `at`
// is the address of another build (`serveBuild`).
export async function open(world, answers = {}, viewport = null, at = null) {
  const page = await browser.newPage();
  if (viewport) await page.setViewportSize(viewport);
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => m.type() === 'error' && problems.push(`console: ${m.text()}`));
  await page.addInitScript({
    content: `${fakeSource}
      window.__fake.world = ${JSON.stringify(world)};
      window.__fake.answers = ${JSON.stringify(answers)};
      window.__fake.csp = [];
      document.addEventListener('securitypolicyviolation', (e) => window.__fake.csp.push(e.violatedDirective + ' ' + e.blockedURI));`,
  });
  await page.goto(at ?? server.url);
  await page.locator('#page-heading').waitFor();
  page.problems = problems;
  return page;
}

// Builds the page with other hosts into a folder of its own and serves it.
export async function serveBuild(hosts) {
  const dir = await mkdtemp(join(userDir, 'build-'));
  await writeFile(join(dir, 'hosts.json'), JSON.stringify(hosts));
  const r = spawnSync(process.execPath, [join(here, '../../build.mjs'), join(dir, 'dist'), join(dir, 'hosts.json')], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return serve(join(dir, 'dist'));
}

export async function finish(page) {
  const csp = await page.evaluate(() => window.__fake.csp);
  assert.deepEqual(csp, [], 'the content security policy was not violated');
  assert.deepEqual(page.problems, []);
  await page.close();
}

// Runs axe on the page as it is and saves a screenshot under the screen's name.
export async function screen(page, name) {
  await page.evaluate(axeSource);
  const violations = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(' ')).slice(0, 3) }));
  });
  const serious = violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
  assert.deepEqual(serious, [], `accessibility of ${name}`);
  await page.screenshot({ path: join(SHOTS, `${name}.png`), fullPage: false });
}

export const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__fake.emit(n, p), [name, payload]);
export const calls = (page, name) => page.evaluate((n) => window.__fake.called(n), name);
export const answer = (page, name, value) => page.evaluate(([n, v]) => (window.__fake.answers[n] = v), [name, value]);

// Waits until the fake saw `count` calls of a command and returns their arguments.
export async function waitCalls(page, name, count = 1) {
  await page.waitForFunction(([n, c]) => window.__fake.called(n).length >= c, [name, count]);
  return calls(page, name);
}

// What sticks out sideways on the page as drawn: the page itself scrolling sideways, a box
// or a line of text reaching past the box that holds it (also to the left, where no
// scrollbar shows it), and a clipping box that hides part of its content. Only a box that
// cuts its text with an ellipsis may hold more than it shows.
export async function overflow(page) {
  return page.evaluate(() => {
    const out = [];
    const root = document.scrollingElement;
    if (root.scrollWidth > root.clientWidth) out.push(`the page scrolls sideways (${root.scrollWidth} > ${root.clientWidth})`);
    const what = (el) => {
      const cls = typeof el.className === 'string' && el.className.trim() ? `.${el.className.trim().split(/\s+/).join('.')}` : '';
      const text = (el.textContent ?? '').trim().slice(0, 24);
      return `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ''}${cls}${text ? ` "${text}"` : ''}`;
    };
    const cuts = (el) => {
      const s = getComputedStyle(el);
      return s.overflowX !== 'visible' && s.textOverflow === 'ellipsis';
    };
    const cutAbove = (el) => {
      for (let a = el; a && a !== document.body; a = a.parentElement) if (cuts(a)) return true;
      return false;
    };
    const shown = (el) => {
      const s = getComputedStyle(el);
      return s.display !== 'none' && s.visibility !== 'hidden' && !el.closest('.sr-only');
    };
    const outside = (r, p) => r.left < p.left - 1 || r.right > p.right + 1;
    for (const el of document.body.querySelectorAll('*')) {
      if (!shown(el) || (el.closest('svg') && el.tagName.toLowerCase() !== 'svg')) continue;
      const r = el.getBoundingClientRect();
      if (r.width === 0 && r.height === 0) continue;
      const s = getComputedStyle(el);
      if (s.overflowX !== 'visible' && !cuts(el) && el.scrollWidth > el.clientWidth + 1)
        out.push(`${what(el)} hides ${el.scrollWidth - el.clientWidth}px of its content sideways`);
      const parent = el.parentElement;
      if (parent && !cutAbove(parent) && s.position !== 'fixed' && outside(r, parent.getBoundingClientRect()))
        out.push(`${what(el)} reaches past ${what(parent)}`);
    }
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement;
      if (!n.textContent.trim() || !el || !shown(el) || el.closest('svg, select, option') || cutAbove(el)) continue;
      const range = document.createRange();
      range.selectNodeContents(n);
      const r = range.getBoundingClientRect();
      if (r.width > 0 && outside(r, el.getBoundingClientRect())) out.push(`the text "${n.textContent.trim().slice(0, 24)}" reaches past ${what(el)}`);
    }
    return [...new Set(out)];
  });
}

// Asserts that nothing sticks out sideways, then saves the screen like `screen` does.
export async function fitting(page, name) {
  assert.deepEqual(await overflow(page), [], `nothing sticks out sideways on ${name}`);
  await screen(page, name);
}

// What a QR scanner reads from an element as the page draws it; null without zbarimg.
export async function scanQr(locator) {
  const file = join(userDir, 'qr.png');
  await locator.screenshot({ path: file });
  const r = spawnSync('zbarimg', ['--raw', '-q', file], { encoding: 'utf8' });
  if (r.error?.code === 'ENOENT') return null;
  return r.status === 0 ? r.stdout.trim() : '';
}
