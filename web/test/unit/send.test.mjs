import { test } from 'node:test';
import assert from 'node:assert/strict';
import { hub, fakeTimers } from './helpers.mjs';
import { SendStore, chooseOrder, dropTarget } from '../../src/stores/send.js';

function bridge() {
  const h = hub();
  const calls = [];
  return {
    h,
    calls,
    reply: {},
    defaultTarget: async () => ({ defaultPeer: 'd', lastUsed: 'l' }),
    setDefault: async (id) => (calls.push(['setDefault', id]), { ok: false, error: { error: 'notPaired' } }),
    cancel: async (id) => (calls.push(['cancel', id]), Promise.reject(new Error('ignored'))),
    choosePick: async function (id, peer) {
      calls.push(['pick', id, peer]);
      return this.reply.pick;
    },
    chooseDiscard: async (id) => calls.push(['discard', id]),
    startDropped: async (d, f) => calls.push(['dropped', d, f]),
    onPending: h.on('send-pending'),
    onEnded: h.on('send-ended'),
    onChoose: h.on('send-choose'),
    onDone: h.on('send-done'),
    onFailed: h.on('send-failed'),
    onDefaultChanged: h.on('default-target-changed'),
    onBusy: h.on('send-busy'),
  };
}

test('the pending countdown never goes below 0 and ends only for its own id', async () => {
  const clock = fakeTimers(0);
  const b = bridge();
  const s = new SendStore(b, { now: clock.now });
  await s.start();
  assert.equal(s.defaultPeerId.value, 'd');
  b.h.emit('send-pending', { id: 7, peerId: 'p', files: 2, firstName: 'a', seconds: 5 });
  const seen = [];
  for (let i = 0; i < 24; i += 1) {
    seen.push(s.secondsLeft(clock.now()));
    clock.advance(250);
  }
  assert.deepEqual(seen.slice(0, 6), [5, 5, 5, 5, 4, 4]);
  assert.equal(seen[19], 1);
  assert.deepEqual(seen.slice(20), [0, 0, 0, 0]);
  b.h.emit('send-ended', 8);
  assert.ok(s.pending.value);
  b.h.emit('send-ended', 7);
  assert.equal(s.pending.value, null);
});

test('cancel hides the banner at once even when the command fails', async () => {
  const b = bridge();
  const s = new SendStore(b);
  await s.start();
  b.h.emit('send-pending', { id: 3, peerId: 'p', files: 1, firstName: 'x', seconds: 5 });
  const p = s.cancel();
  assert.equal(s.pending.value, null);
  await p.catch(() => {});
  assert.deepEqual(b.calls, [['cancel', 3]]);
});

test('a pick answered unavailable keeps the choice open; other failures close it and report', async () => {
  const results = [];
  const b = bridge();
  const s = new SendStore(b, { onResult: (r) => results.push(r) });
  await s.start();
  b.h.emit('send-choose', { id: 4, files: 2, firstName: 'a' });
  b.reply.pick = { ok: false, error: { error: 'unavailable' } };
  await s.pick('p');
  assert.ok(s.choose.value);
  assert.deepEqual(s.chooseError.value, { error: 'unavailable' });
  assert.deepEqual(results, []);
  b.reply.pick = { ok: false, error: { error: 'refused', code: 'E_NOT_FOUND' } };
  await s.pick('p');
  assert.equal(s.choose.value, null);
  assert.deepEqual(results, [{ error: 'refused', code: 'E_NOT_FOUND' }]);
  b.h.emit('send-choose', { id: 5, files: 1, firstName: 'b' });
  assert.equal(s.chooseError.value, null);
  b.reply.pick = { ok: true, value: { sent: 1, folders: 0, failed: [], failedTotal: 0 } };
  await s.pick('p');
  assert.equal(s.choose.value, null);
  assert.equal(results.length, 2);
  b.h.emit('send-choose', { id: 6, files: 1, firstName: 'c' });
  s.discard();
  assert.deepEqual(b.calls.at(-1), ['discard', 6]);
  b.h.emit('send-failed', { error: 'local' });
  b.h.emit('send-done', { sent: 2, folders: 0, failed: [], failedTotal: 0 });
  assert.deepEqual(results.slice(2), [{ error: 'local' }, { sent: 2, folders: 0, failed: [], failedTotal: 0 }]);
});

test('default target changes arrive by event; a failed set is kept', async () => {
  const b = bridge();
  const s = new SendStore(b);
  await s.start();
  b.h.emit('default-target-changed', { defaultPeer: null, lastUsed: 'z' });
  assert.equal(s.defaultPeerId.value, null);
  assert.equal(s.lastUsedPeerId.value, 'z');
  await s.setDefault('q');
  assert.deepEqual(s.defaultError.value, { error: 'notPaired' });
  b.h.emit('send-busy', null);
  assert.equal(s.busy.value, true);
  s.dismissBusy();
  assert.equal(s.busy.value, false);
});

const peer = (peerId, link, state = 'trusted') => ({ peerId, link, state });

test('the Send to… order and the drop target', () => {
  const peers = [peer('off', 'offline'), peer('on1', 'direct'), peer('last', 'offline'), peer('def', 'relay'), peer('rev', 'direct', 'revoked'), peer('on2', 'relay')];
  assert.deepEqual(chooseOrder(peers, 'def', 'last').map((x) => x.peer.peerId), ['def', 'last', 'on1', 'on2', 'off']);
  assert.deepEqual(chooseOrder(peers, 'def', 'last').map((x) => x.online), [true, false, true, true, false]);
  assert.equal(dropTarget(peers, 'def').peerId, 'def');
  assert.equal(dropTarget(peers, 'off'), null, 'an offline default gives no target even with others online');
  assert.equal(dropTarget([peer('a', 'direct'), peer('b', 'direct', 'revoked')], null).peerId, 'a');
  assert.equal(dropTarget([peer('a', 'offline')], null), null);
  assert.equal(dropTarget([peer('a', 'direct'), peer('b', 'direct')], null), null);
});
