import { test } from 'node:test';
import assert from 'node:assert/strict';
process.env.TZ = 'UTC';
const f = await import('../../src/format.js');
const { t } = await import('../../src/texts.js');

test('sizes follow the unit and decimal rules', () => {
  const cases = [
    [-1, '0 B'],
    [NaN, '0 B'],
    [Infinity, '0 B'],
    [0, '0 B'],
    [1023, '1023 B'],
    [1536, '2 KiB'],
    [5_000_000, '4.8 MiB'],
    [5.5 * f.MiB, '5.5 MiB'],
    [10 * f.MiB, '10 MiB'],
    [10_485_760, '10 MiB'],
    [1.5 * f.GiB, '1.5 GiB'],
    [3 * f.TiB, '3.0 TiB'],
    [2 * 1024 ** 6, '2048.0 PiB'],
  ];
  for (const [bytes, text] of cases) assert.equal(f.size(bytes), text, `size(${bytes})`);
  assert.equal(f.rate(2048), '2 KiB/s');
});

test('exact sizes, byte counts, time left and countdowns', () => {
  assert.equal(f.exactSize(10 * f.GiB), '10 GiB');
  assert.equal(f.exactSize(256 * f.KiB), '256 KiB');
  assert.equal(f.exactSize(f.TiB), '1 TiB');
  assert.equal(f.exactSize(1500), '1 KiB');
  assert.equal(f.byteCount(1), '1 byte');
  assert.equal(f.byteCount(0), '0 bytes');
  assert.equal(f.byteCount(1023), '1023 bytes');
  assert.equal(f.byteCount(2048), '2 KiB');
  for (const [s, text] of [[0.2, '1 s'], [59.4, '59 s'], [59.6, '1 min'], [150, '3 min'], [3599, '60 min'], [3600, '1 h'], [5400, '2 h']])
    assert.equal(f.timeLeft(s), text, `timeLeft(${s})`);
  assert.equal(f.countdown(10_000, 10_001), 0);
  assert.equal(f.countdown(10_000, 8_999), 2);
  assert.equal(f.countdown(10_000, 9_000), 1);
  assert.equal(f.inviteClock(179.9), '2:59');
  assert.equal(f.inviteClock(5), '0:05');
  assert.equal(f.digitsClock(119), '1 min 59 s');
  assert.equal(f.digitsClock(42.5), '42 s');
});

test('progress text joins done, rate and time left', () => {
  assert.equal(f.progressText(512, 2048, 0), '512 B of 2 KiB');
  assert.equal(f.progressText(1024, 2048, 512), '1 KiB of 2 KiB · 512 B/s · about 2 s left');
  assert.equal(f.progressText(2048, 2048, 512), '2 KiB of 2 KiB · 512 B/s');
});

test('days and times by local calendar day', () => {
  const now = Date.UTC(2026, 2, 10, 8, 0);
  assert.equal(f.dayAndTime(Date.UTC(2026, 2, 10, 0, 5), now, 'today', 'yesterday'), 'today, 00:05');
  assert.equal(f.dayAndTime(Date.UTC(2026, 2, 9, 23, 59), now, 'Today', 'Yesterday'), 'Yesterday, 23:59');
  assert.equal(f.dayAndTime(Date.UTC(2026, 1, 3, 18, 20), now, 'today', 'yesterday'), '3 Feb, 18:20');
  assert.equal(f.date(Date.UTC(2025, 11, 24, 12)), '24 Dec 2025');
  assert.deepEqual(f.fingerprintGroups('0123456789abcdef0123456789abcdef'), ['01234567', '89ABCDEF', '01234567', '89ABCDEF']);
});

test('two devices of one name are told apart by their fingerprints’ first group', () => {
  const vm1 = { peerId: 'a'.repeat(32), name: 'vm', fingerprint: '0123abcd'.repeat(4) };
  const vm2 = { peerId: 'b'.repeat(32), name: 'vm', fingerprint: 'ffee0011'.repeat(4) };
  const desk = { peerId: 'c'.repeat(32), name: 'Desk', fingerprint: '99999999'.repeat(4) };
  const peers = [vm1, desk, vm2];
  assert.equal(f.tellApart(vm1, peers), '0123ABCD');
  assert.equal(f.tellApart(vm2, peers), 'FFEE0011');
  assert.equal(f.tellApart(desk, peers), '', 'a name of its own needs nothing');
  assert.equal(f.tellApart(vm1, [vm1, desk]), '');
  assert.equal(f.tellApart(vm1, [vm1, { ...vm1 }]), '', 'the same device listed twice is no twin');
});

// The tray's tests read the same table: both sides tell the same devices apart.
test('devices of one name: the table of cases the tray shares', async () => {
  const { readFile } = await import('node:fs/promises');
  const table = JSON.parse(await readFile(new URL('../../../testdata/namesakes.json', import.meta.url), 'utf8'));
  assert.ok(table.cases.length >= 5);
  for (const c of table.cases) assert.deepEqual(c.peers.map((p) => f.tellApart(p, c.peers)), c.want, c.name);
});

test('a device as one text: its marked name, and its tag when it has one', () => {
  const vm1 = { peerId: 'a', name: 'vm\u200B', state: 'trusted', fingerprint: '0123abcd'.repeat(4) };
  const vm2 = { peerId: 'b', name: 'vm\u200B', state: 'trusted', fingerprint: 'ffee0011'.repeat(4) };
  const desk = { peerId: 'c', name: 'Desk', state: 'trusted', fingerprint: '9'.repeat(32) };
  const peers = [vm1, vm2, desk];
  assert.equal(f.deviceText(vm1, peers), 'vm\u2039U+200B\u203A 0123ABCD');
  assert.equal(f.deviceText(desk, peers), 'Desk');
  assert.equal(f.deviceText(null, peers, 'Unknown device'), 'Unknown device');
  assert.equal(f.deviceText({ ...desk, name: '' }, peers, 'Unknown device'), 'Unknown device');
});

test('hidden characters are marked, visible ones are left alone', () => {
  assert.equal(f.mark('evil\u202Etxt.exe'), 'evil\u2039U+202E\u203Atxt.exe');
  assert.equal(f.mark('a\u200Bb\u00ADc'), 'a‹U+200B›b‹U+00AD›c');
  assert.equal(f.mark('x\u0000\u009F'), 'x‹U+0000›‹U+009F›');
  // a tag character (Cf outside the listed ranges) and a variation selector (default ignorable)
  assert.equal(f.mark('\u{E0041}\uFE0F'), '‹U+E0041›‹U+FE0F›');
  assert.equal(f.mark('Zoë 日本 😀'), 'Zoë 日本 😀');
  assert.deepEqual(f.markPieces('a\u200Bb'), [{ text: 'a' }, { hidden: 'U+200B' }, { text: 'b' }]);
  assert.equal(f.isolate('x'), '\u2068x\u2069');
});

test('name length counts NFC UTF-8 bytes', () => {
  assert.equal(f.nameLength('e\u0301'), 2);
  assert.equal(f.nameLength('a'.repeat(64)), 64);
  assert.equal(f.nameLength('é'.repeat(32) + 'a'), 65);
});

test('a file name splits before the extension that a cut name keeps in view', () => {
  const cases = [
    ['report.pdf', ['report', '.pdf']],
    ['archive.tar.gz', ['archive.tar', '.gz']],
    ['\u202Etxt.exe', ['\u202Etxt', '.exe']],
    ['.bashrc', ['.bashrc', '']],
    ['README', ['README', '']],
    [`notes.${'x'.repeat(16)}`, [`notes.${'x'.repeat(16)}`, '']],
    [`notes.${'x'.repeat(15)}`, ['notes', `.${'x'.repeat(15)}`]],
  ];
  for (const [name, want] of cases) assert.deepEqual(f.splitExtension(name), want, name);
});

test('relay URLs and the official relay', () => {
  for (const [url, ok] of [['wss://relay.example.org', true], ['wss://', false], ['ws://relay.example.org', false], ['wss://a b', false], [`wss://${'a'.repeat(249)}`, true], [`wss://${'a'.repeat(250)}`, false]])
    assert.equal(f.isRelayUrl(url), ok, url);
  for (const [url, ok] of [
    ['wss://relay.brindlex.app', true],
    [' WSS://Relay.Brindlex.App:443/ ', true],
    ['wss://relay.brindlex.app/', true],
    ['wss://relay.brindlex.app//', false],
    ['wss://relay.brindlex.app:444', false],
    ['wss://relay.brindlex.app.evil', false],
  ])
    assert.equal(f.isOfficialRelay(url), ok, url);
  assert.equal(f.linkNamesOfficialRelay('brindlex://pair?x=1#v=1&relay=wss%3A%2F%2Frelay.brindlex.app'), true);
  assert.equal(f.linkNamesOfficialRelay('brindlex://pair#relay=wss%3A%2F%2Fother.example'), false);
  assert.equal(f.linkNamesOfficialRelay('brindlex://pair#relay=%E0%A4%A'), false);
  assert.equal(f.linkNamesOfficialRelay('brindlex://pair?relay=wss%3A%2F%2Frelay.brindlex.app'), false);
});

test('choice lists take the current value in and sort with no limit first', () => {
  assert.deepEqual(f.choicesWith(f.CHOICES.pending, 3), [1, 2, 3, 4, 8, 16, 32, 64]);
  assert.deepEqual(f.choicesWith([null, 5, 1], 2), [null, 1, 2, 5]);
  assert.deepEqual(f.choicesWith(f.CHOICES.largestFile, null), f.CHOICES.largestFile);
  assert.deepEqual(f.sizeLimit(null), 'unlimited');
  assert.deepEqual(f.sizeLimit(10), { bytes: 10 });
});

test('the catalogue: built texts, plurals and no placeholders', async () => {
  assert.equal(t('reset.unfinished', 0), 'No unfinished transfers.');
  assert.equal(t('reset.unfinished', 1), '1 unfinished transfer will be removed.');
  assert.equal(t('devices.summary', 0, 2), '0 of 2 devices online');
  assert.equal(t('devices.summary', 1, 1), '1 of 1 device online');
  assert.equal(t('update.install.downloadFailed', null), 'Could not download the update.');
  assert.equal(t('pairing.ending.timeout.decide.title', 2), 'You have two minutes to decide');
  assert.equal(t('transfers.foldersSkipped', 1), '1 folder was skipped. Folders are not supported yet.');
  assert.equal(t('clipboard.polling', 500), 'Polling: changes are noticed within half a second.');
  const texts = [];
  const walk = (node, key) => {
    if (typeof node === 'string') texts.push([key, node]);
    else if (typeof node === 'function') texts.push([key, String(node('1', '2', '3'))]);
    else if (node && typeof node === 'object') for (const [k, v] of Object.entries(node)) walk(v, `${key}.${k}`);
  };
  walk((await import('../../src/texts.js')).texts, '');
  assert.ok(texts.length > 700);
  for (const [key, text] of texts) {
    assert.ok(!/\$\{|undefined|\ban brindlex/.test(text), `${key}: ${text}`);
  }
});
