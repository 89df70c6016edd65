import { test } from 'node:test';
import assert from 'node:assert/strict';
import { hub, deferred } from './helpers.mjs';
import { UpdateCardStore, installLine } from '../../src/stores/update.js';
import { makeBridges } from '../../src/bridges.js';

const card = (seq, over = {}) => ({ seq, enabled: true, lastChecked: 10, installedVersion: '0.8.6', newestSeen: null, notice: null, result: null, checking: false, offer: false, ...over });

function bridge() {
  const h = hub();
  const b = {
    h,
    calls: [],
    reply: {},
    get: () => b.getAnswer ?? Promise.resolve(null),
    installGet: () => Promise.resolve(b.installAnswer ?? null),
    onChange: h.on('card'),
    onInstallChange: h.on('install'),
  };
  for (const name of ['setEnabled', 'checkNow', 'dismiss', 'installApply', 'openDownloadPage', 'openPrivacyPage', 'openHelpPage', 'openTermsPage']) {
    b[name] = async (...a) => (b.calls.push([name, ...a]), b.reply[name] ?? { ok: true, value: null });
  }
  b.offerShown = async () => (b.calls.push(['offerShown']), card(50));
  return b;
}

test('the event subscription drops payloads whose seq is not greater', () => {
  const events = new Map();
  const listen = (name, h) => (events.set(name, h), () => {});
  const { updateBridge } = makeBridges(async () => null, listen);
  const got = [];
  updateBridge.onChange((c) => got.push(c.seq));
  const emit = events.get('update-notice-state');
  for (const seq of [3, 3, 2, 4, 1, 9]) emit(card(seq));
  assert.deepEqual(got, [3, 4, 9]);
});

test('the initial read counts only when no event came first; lower cards are ignored', async () => {
  const b = bridge();
  const answer = deferred();
  b.getAnswer = answer.promise;
  const s = new UpdateCardStore(b);
  const started = s.start();
  b.h.emit('card', card(5));
  answer.resolve(card(7));
  await started;
  assert.equal(s.card.value.seq, 5);
  s.acceptCard(card(4));
  assert.equal(s.card.value.seq, 5);
  s.failed.value = new Set(['check']);
  s.acceptCard(card(5));
  assert.deepEqual([...s.failed.value], ['check'], 'same seq and same lastChecked keeps the marks');
  s.acceptCard(card(5, { lastChecked: 11 }));
  assert.deepEqual([...s.failed.value], []);
});

test('operations set and clear their marks', async () => {
  const b = bridge();
  const s = new UpdateCardStore(b);
  b.reply.setEnabled = { ok: false, error: { error: 'storage' } };
  await s.setEnabled(true);
  await s.turnOn();
  assert.deepEqual([...s.failed.value].sort(), ['offer', 'switch']);
  b.reply.setEnabled = { ok: true, value: card(8, { enabled: true }) };
  await s.setEnabled(true);
  assert.deepEqual([...s.failed.value], [], 'a newer card clears every mark');
  assert.equal(s.card.value.seq, 8);
  b.reply.openTermsPage = { ok: false, error: { error: 'opener' } };
  await s.open('terms');
  assert.ok(s.failed.value.has('terms'));
  s.card.value = card(9, { checking: true });
  await s.checkNow();
  assert.ok(!b.calls.some((c) => c[0] === 'checkNow'), 'no check while the card says checking');
  await s.offerShown();
  await s.offerShown();
  assert.equal(b.calls.filter((c) => c[0] === 'offerShown').length, 1);
});

test('restart marks apply only for errors other than busy, refused and failed', async () => {
  for (const [error, marked] of [['busy', false], ['refused', false], ['failed', false], ['notReady', true], ['unavailable', true]]) {
    const b = bridge();
    const s = new UpdateCardStore(b);
    s.acceptInstall({ seq: 1, phase: 'ready', version: '0.9.0' });
    b.reply.installApply = { ok: false, error: { error } };
    await s.restart();
    assert.equal(s.failed.value.has('apply'), marked, error);
    assert.equal(s.applying.value, false);
  }
  const b = bridge();
  const s = new UpdateCardStore(b);
  s.acceptInstall({ seq: 1, phase: 'idle' });
  await s.restart();
  assert.equal(b.calls.length, 0, 'no restart without a ready or busy package');
  s.acceptInstall({ seq: 2, phase: 'busy', version: '0.9.0' });
  b.reply.installApply = { ok: false, error: { error: 'notReady' } };
  await s.restart();
  assert.ok(s.failed.value.has('apply'));
  s.acceptInstall({ seq: 3, phase: 'busy', version: '0.9.0' });
  assert.ok(!s.failed.value.has('apply'), 'a newer install state clears the mark');
});

test('the install line', () => {
  assert.equal(installLine(null, false), null);
  assert.equal(installLine({ seq: 1, phase: 'idle' }, false), null);
  assert.deepEqual(installLine({ seq: 1, phase: 'downloading', version: '1.0.0', received: 999, total: 1000 }, false), { phase: 'downloading', version: '1.0.0', percent: 99 });
  assert.equal(installLine({ seq: 1, phase: 'downloading', version: '1.0.0', received: 5000, total: 1000 }, false).percent, 100);
  assert.equal(installLine({ seq: 1, phase: 'downloading', version: '1.0.0', received: 5, total: null }, false).percent, null);
  assert.equal(installLine({ seq: 1, phase: 'downloading', version: '1.0.0', received: 5, total: 0 }, false).percent, null);
  assert.deepEqual(installLine({ seq: 1, phase: 'ready', version: '1.0.0' }, true), { phase: 'restarting', version: '1.0.0' });
  assert.deepEqual(installLine({ seq: 1, phase: 'failed', version: null, code: 'network' }, true), { phase: 'failed', version: null, code: 'network' });
});

test('the install banner needs checks on, a notice and a line that is not downloading', async () => {
  const { updateBannerKind } = await import('../../src/screens/updates.js');
  const notice = { version: '0.9.0' };
  const ready = { phase: 'ready' };
  const cases = [
    ['ready, checks on, a notice', card(1, { notice }), ready, 'install'],
    ['ready, checks off', card(1, { enabled: false, notice }), ready, null],
    ['ready, no notice', card(1), ready, null],
    ['still downloading', card(1, { notice }), { phase: 'downloading' }, null],
    ['a notice and no line', card(1, { notice }), null, 'notice'],
    ['checks off with the offer', card(1, { enabled: false, offer: true }), null, 'offer'],
    ['no card', null, ready, null],
  ];
  for (const [name, c, line, want] of cases) assert.equal(updateBannerKind(c, line), want, name);
});

test('a failed install says what became of brindlex', async () => {
  const { installFailure } = await import('../../src/screens/updates.js');
  const cases = [
    ['the installer did not start', { version: '0.9.0', code: 'install' }, ['Could not start the installer.', ' brindlex was not changed and keeps running.']],
    ['put back after its first run', { version: '0.9.0', code: 'rolledBack' }, ['Version 0.9.0 stopped soon after it started.', ' The previous version runs again.']],
    ['put back, no version', { version: null, code: 'rolledBack' }, ['The new version stopped soon after it started.', ' The previous version runs again.']],
  ];
  for (const [name, line, want] of cases) assert.deepEqual(installFailure(line), want, name);
});
