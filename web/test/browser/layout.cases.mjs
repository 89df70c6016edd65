// Every screen and dialog at the window's smallest size, filled with the longest names a peer
// or the file system can give: nothing may stick out sideways. Also where a screen opens.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { open, finish, fitting, overflow, emit, screen, MIN_VIEWPORT } from './harness.mjs';
import { world, snapshot, peer, transfer, id, qr } from './world.mjs';

const bytes = (s) => new TextEncoder().encode(s).length;

// Peer names at their 64-byte limit without a space: the widest Latin letter, wide
// characters (emoji: the test machine has fonts for them), and hidden characters that the
// page draws as wide ‹U+XXXX› marks.
const WIDE = 'W'.repeat(64);
const FULL = '😀'.repeat(16);
const HIDDEN = `\u202E${'\u200B'.repeat(20)}x`;
// File names at their 255-byte limit, each with an extension that must stay in view.
const FILE_WIDE = `${'W'.repeat(251)}.pdf`;
const FILE_FULL = `${'😀'.repeat(62)}.pdf`;
const FILE_HIDDEN = `\u202E${'\u200B'.repeat(82)}.exe`;
const FOLDER = `/home/me/${'Downloads'.repeat(27)}`;
const RELAY = `wss://${'w'.repeat(245)}.org`;

for (const [text, limit] of [[WIDE, 64], [FULL, 64], [HIDDEN, 64], [FILE_WIDE, 255], [FILE_FULL, 255], [FILE_HIDDEN, 255], [RELAY, 255]])
  assert.ok(bytes(text) <= limit && bytes(text) > limit - 4, `${bytes(text)} bytes`);

function hostile() {
  const w = world();
  const base = w.snapshot.peers;
  w.snapshot = snapshot({
    own: { ...w.snapshot.own, name: HIDDEN },
    peers: [
      peer({ ...base[0], name: WIDE, deviceName: HIDDEN, alias: WIDE }),
      peer({ ...base[1], name: FULL }),
      peer({ ...base[2], name: HIDDEN }),
      peer({ ...base[3], name: `${'W'.repeat(60)}\u200Bx` }),
    ],
    relays: [
      { url: RELAY, shared: true, connected: false, suppliedBy: null, reason: 'tokenRefused', provision: null },
      { url: `wss://${'w'.repeat(240)}.net`, shared: false, connected: false, suppliedBy: id('b'), reason: null, provision: null },
    ],
    settings: { ...w.snapshot.settings, incomingDir: FOLDER },
  });
  w.transfers = [
    transfer(1, { state: 'pendingAccept', fileName: FILE_WIDE }),
    transfer(2, { state: 'receiving', offset: 1_500_000, fileName: FILE_FULL, peerId: id('b') }),
    transfer(3, { direction: 'outgoing', peerId: id('c'), state: 'paused', senderPaused: true, offset: 2_000_000, fileName: FILE_HIDDEN }),
    transfer(4, { state: 'completed', hasPath: true, fileName: FILE_WIDE, updatedAt: Date.now() - 60_000 }),
  ];
  w.defaultTarget = { defaultPeer: id('a'), lastUsed: id('b') };
  w.preview = { ...w.preview, deviceName: HIDDEN, peers: [{ name: WIDE, status: 'trusted' }, { name: HIDDEN, status: 'needsRepair' }] };
  return w;
}

// Hidden-character marks drawn as plain text where a chip could stand, and chips that break
// over two lines.
const badMarks = (page) =>
  page.evaluate(() => {
    const out = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode())
      if (/‹U\+[0-9A-F]+›/.test(n.textContent) && !n.parentElement.closest('.hidden-char, option')) out.push(`plain: ${n.textContent.slice(0, 30)}`);
    for (const chip of document.querySelectorAll('.hidden-char')) {
      const range = document.createRange();
      range.selectNodeContents(chip);
      const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
      if (lines.size > 1) out.push(`split: ${chip.textContent}`);
    }
    return out;
  });

const nav = (page, name) => page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: new RegExp(`^${name}`) }).click();

test('long names: devices, a device, its revoke dialog', async () => {
  const page = await open(hostile(), {}, MIN_VIEWPORT);
  await page.getByRole('heading', { name: 'Your devices' }).waitFor();
  await fitting(page, 'long-names-devices');
  assert.equal(await page.locator('.device-row .cut').first().getAttribute('title'), WIDE, 'a cut name is whole in its tooltip');
  await page.locator('.device-row').first().click();
  await page.getByRole('heading', { name: 'Identity' }).waitFor();
  await fitting(page, 'long-names-device-detail');
  await page.getByRole('button', { name: 'Revoke…' }).click();
  await page.getByRole('dialog', { name: 'Revoke device' }).waitFor();
  await fitting(page, 'long-names-revoke-dialog');
  await finish(page);
});

test('long names: transfers, sending and the Send to… dialog', async () => {
  const summary = { sent: 0, folders: 0, failed: [{ peerId: id('c'), fileName: FILE_HIDDEN, error: { error: 'refused', code: 'E_QUOTA_EXCEEDED' } }], failedTotal: 1 };
  const page = await open(hostile(), { transfer_choose_files: { ok: summary } }, MIN_VIEWPORT);
  await nav(page, 'Transfers');
  await page.getByRole('heading', { name: 'Transfers', level: 1 }).waitFor();
  await page.getByRole('button', { name: 'Choose files…' }).click();
  await page.locator('.notice').waitFor();
  await page.waitForFunction(() => document.querySelector('.dropzone')?.textContent.startsWith('Drop to send to'));
  await fitting(page, 'long-names-transfers');
  // The label in front of the device filter stays one line however long the names are.
  const label = page.locator('label[for=device-filter] > span');
  const [height, line] = await label.evaluate((el) => [el.getBoundingClientRect().height, parseFloat(getComputedStyle(el).lineHeight) || 20]);
  assert.ok(height < line * 1.5, `"Show transfers of" is ${height}px high`);
  await page.locator('.notice').scrollIntoViewIfNeeded();
  await fitting(page, 'long-names-transfers-notice');
  await page.getByRole('region', { name: 'Transfer list' }).scrollIntoViewIfNeeded();
  await fitting(page, 'long-names-transfers-list');
  for (const sel of ['#device-filter', '#default-target'])
    assert.ok((await page.locator(sel).getAttribute('title'))?.length > 0, `${sel} names its choice in a tooltip`);
  await emit(page, 'send-pending', { id: 4, peerId: id('a'), files: 1, firstName: FILE_HIDDEN, seconds: 5 });
  await page.getByRole('status', { name: /Sending/ }).waitFor();
  await fitting(page, 'long-names-send-pending');
  await emit(page, 'send-ended', { id: 4 });
  await emit(page, 'send-choose', { id: 6, files: 1, firstName: FILE_FULL });
  await page.getByRole('dialog', { name: 'Send to…' }).waitFor();
  await fitting(page, 'long-names-send-to-dialog');
  await finish(page);
});

test('the offer dialog shows the whole file name and its extension with Accept', async () => {
  for (const [name, shot] of [[FILE_WIDE, 'long-names-offer-dialog'], [FILE_HIDDEN, null], [FILE_FULL, null]]) {
    const w = hostile();
    w.transfers = [transfer(1, { state: 'pendingAccept', fileName: name, peerId: id('c') })];
    const page = await open(w, { transfer_default_destination: { ok: FOLDER } }, MIN_VIEWPORT);
    await nav(page, 'Transfers');
    await page.getByRole('button', { name: 'Accept…' }).click();
    const dialog = page.getByRole('dialog', { name: 'Incoming file' });
    await dialog.waitFor();
    await page.waitForFunction((f) => document.querySelector('#save-to')?.value === f, FOLDER);
    // As the dialog opens, with Accept focused: every line of the name lies between the
    // title bar and the buttons, and nothing covers its last characters.
    const seen = await dialog.evaluate((box) => {
      const el = box.querySelector('.offer-file bdi');
      const range = document.createRange();
      range.selectNodeContents(el);
      const lines = [...range.getClientRects()].filter((r) => r.width > 0);
      const top = box.querySelector('.dialog-bar').getBoundingClientRect().bottom;
      const actions = box.querySelector('.dialog-actions').getBoundingClientRect();
      const { left, right } = box.getBoundingClientRect();
      const accept = [...box.querySelectorAll('button')].find((b) => b.textContent === 'Accept');
      const end = lines.at(-1);
      const onTop = document.elementFromPoint(end.right - 2, end.top + end.height / 2);
      return {
        text: el.innerText,
        lines: lines.length,
        inView: lines.every((r) => r.top >= top - 0.5 && r.bottom <= actions.top + 0.5 && r.left >= left && r.right <= right),
        endShown: el.contains(onTop),
        acceptFocused: document.activeElement === accept,
        acceptInView: accept.getBoundingClientRect().bottom <= innerHeight,
      };
    });
    assert.ok(seen.text.endsWith(name.slice(-4)), seen.text.slice(-20));
    assert.ok(seen.lines > 1, 'the name wraps');
    assert.ok(seen.inView && seen.endShown, `the whole name up to ${name.slice(-4)} is in view: ${JSON.stringify(seen)}`);
    assert.ok(seen.acceptFocused && seen.acceptInView, 'Accept is in view beside it');
    if (shot) await fitting(page, shot);
    else assert.deepEqual(await overflow(page), []);
    await finish(page);
  }
});

test('long names: clipboard page and its text dialog', async () => {
  const w = hostile();
  const page = await open(w, { clipboard_get: { ok: { text: 'hello', peerId: id('c'), receivedAt: Date.now() - 60_000, eventId: 'e'.repeat(32) } } }, MIN_VIEWPORT);
  await nav(page, 'Clipboard');
  await page.getByRole('heading', { name: 'Clipboard', level: 1 }).waitFor();
  await emit(page, 'engine-clipboard-activity', { seq: 4, kind: 'received', at: Date.now(), peers: [id('c')], len: 5, eventId: 'e'.repeat(32), applied: false, limit: null });
  await page.getByRole('button', { name: 'Show content' }).first().waitFor();
  await fitting(page, 'long-names-clipboard');
  await page.locator('.per-device').scrollIntoViewIfNeeded();
  await fitting(page, 'long-names-clipboard-devices');
  await page.getByRole('button', { name: 'Show content' }).first().click();
  await page.getByRole('dialog').getByText('hello').waitFor();
  await fitting(page, 'long-names-clipboard-text-dialog');
  await finish(page);
});

test('long names: relays, settings and the reset dialog', async () => {
  const page = await open(hostile(), {}, MIN_VIEWPORT);
  await nav(page, 'Relays');
  await page.getByRole('heading', { name: 'Relays', level: 1 }).waitFor();
  await fitting(page, 'long-names-relays');
  await nav(page, 'Settings');
  await page.getByRole('heading', { name: 'Settings', level: 1 }).waitFor();
  assert.equal(await page.getByLabel('Save accepted files to').getAttribute('title'), FOLDER);
  await fitting(page, 'long-names-settings');
  await page.getByRole('button', { name: 'Reset this device' }).click();
  const removed = page.getByRole('dialog', { name: 'Reset this device' }).getByText('2 unfinished transfers will be removed.');
  await removed.waitFor();
  await removed.scrollIntoViewIfNeeded();
  await fitting(page, 'long-names-reset-dialog');
  await finish(page);
});

test('a relay address that fits on a line is not broken inside a word', async () => {
  for (const viewport of [MIN_VIEWPORT, null]) {
    const page = await open(world(), {}, viewport);
    await nav(page, 'Relays');
    await page.getByRole('heading', { name: 'Relays', level: 1 }).waitFor();
    const lines = await page.locator('.relay-row code').evaluateAll((codes) =>
      codes.map((el) => {
        const range = document.createRange();
        range.selectNodeContents(el);
        return [el.textContent, new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size];
      }),
    );
    assert.ok(lines.length >= 2);
    for (const [url, n] of lines) assert.equal(n, 1, `${url} at ${viewport?.width ?? 'full'} width`);
    await finish(page);
  }
});

const H = (c) => c.repeat(32);
const pairingRow = (handle, state, over = {}) => ({
  handle,
  role: 'joiner',
  state,
  expiresAt: null,
  decisionDeadline: Date.now() + 100_000,
  sas: state === 'sas' || state === 'confirmed' ? '492817' : null,
  remoteFingerprint: HIDDEN,
  remoteName: HIDDEN,
  ...over,
});

test('long names: the pairing dialog from the code to its endings', async () => {
  let revision = 10;
  const state = (pairings) => snapshot({ ...hostile().snapshot, revision: ++revision, pairings });
  const invite = { ok: { handle: H('1'), expiresAt: Date.now() + 170_000, qr, canCopy: true } };
  const page = await open(hostile(), { pair_invite: [invite, { err: { error: 'engine', code: 'E_POLICY_DENIED' } }] }, MIN_VIEWPORT);
  const dialog = page.getByRole('dialog', { name: 'Pair a device' });
  await page.getByRole('button', { name: 'Pair device' }).first().click();
  await dialog.getByRole('img', { name: 'QR code for the pairing link' }).waitFor();
  await fitting(page, 'long-names-pairing-invite');
  await emit(page, 'engine-state', state([pairingRow(H('5'), 'bound')]));
  await dialog.getByRole('button', { name: 'Enter code' }).click();
  await dialog.getByRole('button', { name: 'Show code' }).click();
  await dialog.getByRole('heading', { name: 'A pairing is in progress' }).waitFor();
  await fitting(page, 'long-names-pairing-in-progress');
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  await emit(page, 'engine-state', state([pairingRow(H('6'), 'sas')]));
  await dialog.getByRole('heading', { name: 'Do the digits match?' }).waitFor();
  await fitting(page, 'long-names-pairing-digits');
  await page.waitForFunction(() => [...document.querySelectorAll('button')].some((b) => b.textContent === 'Digits match' && !b.disabled));
  await dialog.getByRole('button', { name: 'Digits match' }).click();
  await emit(page, 'engine-state', state([pairingRow(H('6'), 'confirmed')]));
  await dialog.getByRole('heading', { name: /^Waiting for/ }).waitFor();
  assert.deepEqual(await badMarks(page), [], 'the heading marks hidden characters as chips');
  await fitting(page, 'long-names-pairing-waiting');
  await emit(page, 'engine-pairing-done', { handle: H('6'), success: true, error: null, peer: { peerId: id('k'), name: HIDDEN, acceptMode: 'ask', clipSend: false, clipReceive: false, platform: 'windows' } });
  await emit(page, 'engine-state', state([]));
  await dialog.getByRole('heading', { name: /^Paired with/ }).waitFor();
  await dialog.getByRole('button', { name: /different/ }).click();
  await fitting(page, 'long-names-pairing-done');
  await dialog.getByRole('button', { name: 'Done' }).click();
  await dialog.waitFor({ state: 'detached' });
  await emit(page, 'engine-state', state([pairingRow(H('7'), 'sas')]));
  await dialog.getByRole('heading', { name: 'Do the digits match?' }).waitFor();
  await emit(page, 'engine-pairing-done', { handle: H('7'), success: false, error: 'E_SAS_REJECTED', peer: null });
  await emit(page, 'engine-state', state([]));
  await dialog.getByRole('heading', { name: /rejected the digits/ }).waitFor();
  await fitting(page, 'long-names-pairing-rejected');
  await finish(page);
});

test('a screen opens at its top wherever the screen before was scrolled to', async () => {
  for (const viewport of [null, MIN_VIEWPORT]) {
    const page = await open(world(), {}, viewport);
    const size = viewport ? 'smallest' : 'default';
    for (const [from, to] of [['Settings', 'Clipboard'], ['a device', 'Transfers'], ['a device', 'Settings']]) {
      if (from === 'a device') {
        await nav(page, 'Devices');
        await page.locator('.device-row').first().click();
        await page.getByRole('heading', { name: 'Identity' }).waitFor();
      } else {
        await nav(page, from);
        await page.getByRole('heading', { name: from, level: 1 }).waitFor();
      }
      const end = await page.evaluate(() => {
        window.scrollTo(0, document.scrollingElement.scrollHeight);
        return scrollY;
      });
      assert.ok(end > 0, `${from} is longer than the ${size} window`);
      await nav(page, to);
      await page.getByRole('heading', { name: to, level: 1 }).waitFor();
      const seen = await page.evaluate(() => ({
        y: scrollY,
        heading: document.getElementById('page-heading').getBoundingClientRect().top,
        card: document.querySelector('main .card')?.getBoundingClientRect().top,
        height: innerHeight,
      }));
      assert.equal(seen.y, 0, `${to} after ${from} at the ${size} size opens at its top`);
      assert.ok(seen.heading >= 0 && seen.card >= 0 && seen.card < seen.height, `the heading and the first card are in view: ${JSON.stringify(seen)}`);
      if (!viewport && from === 'Settings') await screen(page, 'clipboard-after-settings');
    }
    await finish(page);
  }
});

test('hidden characters are chips wherever a name stands in text, and a chip stays on one line', async () => {
  const w = hostile();
  w.snapshot.relays.push({ url: 'wss://relay\u200B.example.org', shared: false, connected: true, suppliedBy: id('b'), reason: null, provision: null });
  const page = await open(w, { clipboard_get: { err: { error: 'notFound' } } }, MIN_VIEWPORT);
  await nav(page, 'Clipboard');
  await emit(page, 'engine-clipboard-activity', { seq: 4, kind: 'received', at: Date.now(), peers: [id('c')], len: 5, eventId: 'e'.repeat(32), applied: false, limit: null });
  await page.locator('.per-device').scrollIntoViewIfNeeded();
  assert.ok((await page.locator('.per-device .hidden-char').count()) > 20);
  assert.deepEqual(await badMarks(page), [], 'clipboard page');
  await page.getByRole('button', { name: 'Show content' }).first().click();
  await page.getByRole('dialog', { name: 'Replaced' }).getByText(/^From /).waitFor();
  assert.deepEqual(await badMarks(page), [], 'a newer text from a device');
  await page.keyboard.press('Escape');
  await nav(page, 'Relays');
  await page.getByRole('heading', { name: 'Relays', level: 1 }).waitFor();
  assert.deepEqual(await badMarks(page), [], 'relay addresses');
  await nav(page, 'Devices');
  await page.locator('.device-row').nth(2).click();
  await page.getByRole('heading', { name: 'Identity' }).waitFor();
  assert.ok((await page.locator('main h2 .hidden-char').count()) > 0, 'a heading with the name');
  assert.deepEqual(await badMarks(page), [], 'a device');
  await finish(page);
});

test('a cut file name reads as one word with its extension', async () => {
  const page = await open(hostile(), {}, MIN_VIEWPORT);
  assert.match(await page.locator('.offer-line').first().ariaSnapshot(), /W{20}\.pdf/, 'an offer on the devices page');
  await nav(page, 'Transfers');
  const list = page.getByRole('region', { name: 'Transfer list' });
  await list.getByRole('listitem').first().waitFor();
  const rows = await list.ariaSnapshot();
  assert.match(rows, /W{20}\.pdf/);
  assert.match(rows, /‹U\+200B›\.exe/);
  assert.doesNotMatch(rows, / \.(pdf|exe)/);
  await finish(page);
});
