import { test } from 'node:test';
import assert from 'node:assert/strict';
import { hub, deferred, tick, row } from './helpers.mjs';
import { TransferListStore, rowKey, isNewer, rowActions, compareRows, countRows, matchesFilter, shownOffset, shownRate, STALL_MS } from '../../src/stores/transfers.js';

// A transfer bridge whose list answers come from a queue the test fills.
function bridge() {
  const h = hub();
  const calls = [];
  const answers = [];
  const b = {
    h,
    calls,
    answers,
    list: (args) => {
      calls.push(['list', args]);
      const a = answers.shift() ?? { ok: true, value: { items: [], next: null } };
      return a.promise ?? Promise.resolve(a);
    },
    onTransfer: h.on('engine-transfer'),
    onProgress: h.on('engine-transfer-progress'),
    onReset: h.on('engine-transfers-reset'),
    onDrop: h.on('transfer-drop'),
    onAttention: h.on('tray-attention'),
  };
  for (const name of ['accept', 'cancel', 'pause', 'resume', 'reveal', 'chooseFiles']) {
    b[name] = (...args) => {
      calls.push([name, ...args]);
      return Promise.resolve(b.reply?.[name] ?? { ok: true, value: null });
    };
  }
  return b;
}
const page = (items, next = null) => ({ ok: true, value: { items, next } });

test('the newer rule: later wins, and at the same time a finished row wins', () => {
  const a = row({ updatedAt: 10, state: 'receiving' });
  assert.equal(isNewer({ ...a, updatedAt: 11 }, a), true);
  assert.equal(isNewer({ ...a, updatedAt: 9 }, a), false);
  assert.equal(isNewer({ ...a, state: 'completed' }, a), true);
  assert.equal(isNewer(a, { ...a, state: 'completed' }), false);
  assert.equal(isNewer(a, a), false);
});

test('live and history rows replace held ones only when newer', async () => {
  const b = bridge();
  const s = new TransferListStore(b);
  await s.start();
  const r = row({ updatedAt: 50 });
  b.h.emit('engine-transfer', { offer: false, transfer: r });
  b.h.emit('engine-transfer', { offer: false, transfer: { ...r, updatedAt: 40, state: 'paused' } });
  assert.equal(s.rows.value.get(rowKey(r)).state, 'receiving', 'older live row ignored');
  s.put({ ...r, state: 'completed' }, 'history');
  assert.equal(s.rows.value.get(rowKey(r)).state, 'completed', 'same time, finished history row wins');
  b.h.emit('engine-transfer', { offer: false, transfer: { ...r, state: 'receiving' } });
  assert.equal(s.rows.value.get(rowKey(r)).state, 'completed', 'a finished row is not replaced by an unfinished one of equal time');
  s.put({ ...r, updatedAt: 45, state: 'failed' }, 'history');
  assert.equal(s.rows.value.get(rowKey(r)).state, 'completed');
  s.stop();
});

test('load pages until next is null, merges and drops stale unfinished rows', async () => {
  const b = bridge();
  const s = new TransferListStore(b);
  const stale = row({ state: 'sending', direction: 'outgoing' });
  const done = row({ state: 'completed' });
  const kept = row({ updatedAt: 500 });
  s.put(stale, 'live');
  s.put(done, 'live');
  s.put(kept, 'live');
  const listed = row();
  b.answers.push(page([listed], 'c1'), page([{ ...kept, updatedAt: 400 }], null), page([], null));
  await s.load();
  const lists = b.calls.filter((c) => c[0] === 'list').map((c) => c[1]);
  assert.deepEqual(lists.map((a) => [a.includeTerminal, a.cursor]), [[false, null], [false, 'c1'], [true, null]]);
  assert.ok(s.rows.value.has(rowKey(listed)));
  assert.ok(!s.rows.value.has(rowKey(stale)), 'unfinished row the list no longer holds is dropped');
  assert.ok(s.rows.value.has(rowKey(done)), 'finished rows stay');
  assert.equal(s.rows.value.get(rowKey(kept)).updatedAt, 500, 'held row newer than the listed one stays');
});

test('an event during a load keeps its row against an older listed one', async () => {
  const b = bridge();
  const s = new TransferListStore(b);
  const r = row({ updatedAt: 10 });
  const first = deferred();
  b.answers.push({ promise: first.promise });
  const loading = s.load();
  const live = row({ state: 'sending', direction: 'outgoing' });
  s.put({ ...r, updatedAt: 30, state: 'paused' }, 'live');
  s.put(live, 'live');
  first.resolve(page([{ ...r, updatedAt: 20 }]));
  await loading;
  assert.equal(s.rows.value.get(rowKey(r)).state, 'paused');
  assert.ok(s.rows.value.has(rowKey(live)), 'a row an event touched during the load is not dropped');
});

test('answers of a superseded load are dropped', async () => {
  const b = bridge();
  const s = new TransferListStore(b);
  const slow = deferred();
  b.answers.push({ promise: slow.promise });
  const first = s.load();
  const fresh = row();
  b.answers.push(page([fresh]));
  await s.load();
  slow.resolve(page([row()]));
  await first;
  assert.deepEqual([...s.rows.value.keys()], [rowKey(fresh)]);
});

test('a failed page sets the load error unless the engine is unavailable', async () => {
  for (const [error, shown] of [['refused', true], ['unavailable', false]]) {
    const b = bridge();
    const s = new TransferListStore(b);
    b.answers.push({ ok: false, error: { error } });
    await s.load();
    assert.equal(s.loadError.value, shown, error);
    assert.equal(s.loading.value, false);
  }
});

test('progress is kept only for moving rows and dropped when a row stops', async () => {
  const b = bridge();
  const s = new TransferListStore(b);
  await s.start();
  const moving = row({ direction: 'outgoing', state: 'sending', offset: 100 });
  const paused = row({ state: 'paused' });
  s.put(moving, 'live');
  s.put(paused, 'live');
  b.h.emit('engine-transfer-progress', { transferId: moving.transferId, peerId: moving.peerId, incoming: false, transferred: 300, durable: 250, rate: 10 });
  b.h.emit('engine-transfer-progress', { transferId: paused.transferId, peerId: paused.peerId, incoming: true, transferred: 9, durable: 9, rate: 1 });
  assert.equal(s.progress.value.size, 1);
  assert.equal(shownOffset(moving, s.progress.value.get(rowKey(moving))), 250);
  s.put({ ...moving, state: 'paused', updatedAt: moving.updatedAt + 1 }, 'live');
  assert.equal(s.progress.value.size, 0);
  s.stop();
});

// "60 MiB/s · about 13 s left" stayed up for ten seconds while nothing moved.
test('a rate shows only while bytes move: none once nothing has moved for two seconds', async () => {
  const b = bridge();
  let now = 10_000;
  const s = new TransferListStore(b, { now: () => now });
  await s.start();
  const r = row({ direction: 'outgoing', state: 'sending', offset: 0 });
  s.put(r, 'live');
  const report = (transferred, rate) =>
    b.h.emit('engine-transfer-progress', { transferId: r.transferId, peerId: r.peerId, incoming: false, transferred, durable: transferred, rate });
  const shown = () => shownRate(s.progress.value.get(rowKey(r)), now);
  report(1000, 60);
  assert.equal(shown(), 60);
  now += 1500;
  report(1000, 60); // a report that moved nothing does not count as movement
  now += STALL_MS - 1500 - 1;
  assert.equal(shown(), 60, 'just under two seconds since the bytes moved');
  now += 1;
  assert.equal(shown(), 0, 'two seconds without movement');
  now += 5000;
  report(2000, 50);
  assert.equal(shown(), 50, 'moving again brings the rate back');
  report(2000, 0);
  assert.equal(shown(), 0, 'a rate of zero shows none');
  assert.equal(shownRate(undefined, now), 0);
  s.stop();
});

test('filters, order and counts', () => {
  const rows = [
    row({ transferId: 'b', state: 'pendingAccept', createdAt: 5 }),
    row({ transferId: 'a', state: 'pendingAccept', createdAt: 5 }),
    row({ transferId: 'c', state: 'completed', updatedAt: 900 }),
    row({ transferId: 'd', state: 'failed', updatedAt: 950 }),
    row({ transferId: 'e', state: 'receiving', createdAt: 2 }),
    row({ transferId: 'f', direction: 'outgoing', state: 'queued', createdAt: 1 }),
    row({ transferId: 'g', direction: 'outgoing', state: 'pendingAccept', createdAt: 3 }),
    row({ transferId: 'h', direction: 'outgoing', state: 'sending', createdAt: 4 }),
  ];
  assert.deepEqual([...rows].sort(compareRows).map((r) => r.transferId), ['a', 'b', 'f', 'e', 'g', 'h', 'd', 'c']);
  const ids = (filter) => rows.filter((r) => matchesFilter(r, filter)).map((r) => r.transferId).sort().join('');
  assert.equal(ids('active'), 'egh');
  assert.equal(ids('needsYou'), 'ab');
  assert.equal(ids('finished'), 'cd');
  assert.equal(ids('all'), 'abcdefgh');
  assert.deepEqual(countRows(rows), { waiting: 2, active: 3, sending: 1, receiving: 1 });
});

test('actions per row', () => {
  const cases = [
    [{ state: 'completed', hasPath: true }, ['reveal']],
    [{ state: 'completed', hasPath: false }, []],
    [{ state: 'failed', hasPath: true }, []],
    [{ direction: 'outgoing', state: 'completed', hasPath: true }, []],
    [{ state: 'pendingAccept' }, ['reject', 'accept']],
    [{ state: 'receiving' }, ['pause', 'cancel']],
    [{ state: 'paused', receiverPaused: true }, ['resume', 'cancel']],
    [{ state: 'paused', senderPaused: true }, ['cancel']],
    [{ state: 'paused' }, ['resume', 'cancel']],
    [{ state: 'verifying' }, ['cancel']],
    [{ direction: 'outgoing', state: 'sending' }, ['pause', 'cancel']],
    [{ direction: 'outgoing', state: 'offered', senderPaused: true }, ['resume', 'cancel']],
    [{ direction: 'outgoing', state: 'queued' }, ['cancel']],
    [{ direction: 'outgoing', state: 'paused', senderPaused: true }, ['resume', 'cancel']],
    [{ direction: 'outgoing', state: 'hashing' }, ['cancel']],
  ];
  for (const [over, actions] of cases) assert.deepEqual(rowActions(row(over)), actions, JSON.stringify(over));
});

test('an action runs once at a time and keeps its error on the row', async () => {
  const b = bridge();
  const s = new TransferListStore(b);
  const r = row();
  s.put(r, 'live');
  b.reply = { pause: { ok: false, error: { error: 'refused', code: 'E_NOT_FOUND' } } };
  const first = s.act(r, 'pause');
  await s.act(r, 'pause');
  await first;
  assert.equal(b.calls.filter((c) => c[0] === 'pause').length, 1);
  assert.deepEqual(b.calls.find((c) => c[0] === 'pause'), ['pause', r.peerId, r.transferId, 'incoming']);
  assert.deepEqual(s.errors.value.get(rowKey(r)), { error: 'refused', code: 'E_NOT_FOUND' });
  s.put({ ...r, updatedAt: r.updatedAt + 1 }, 'live');
  assert.equal(s.errors.value.size, 0, 'a newer row clears the error');
});

test('sending picks online peers unless the user chose, and reports the outcome', async () => {
  const b = bridge();
  const s = new TransferListStore(b);
  const peers = [
    { peerId: 'p1', state: 'trusted', link: 'offline' },
    { peerId: 'p2', state: 'trusted', link: 'direct' },
    { peerId: 'p3', state: 'revoked', link: 'direct' },
  ];
  await s.chooseFiles([peers[0]]);
  assert.deepEqual(s.notice.value, { kind: 'noTargets' });
  assert.equal(b.calls.length, 0, 'no file dialog without a target');
  s.toggle('p1', true);
  s.toggle('p2', false);
  b.reply = { chooseFiles: { ok: true, value: { sent: 1, folders: 0, failed: [], failedTotal: 0 } } };
  await s.chooseFiles(peers);
  assert.deepEqual(b.calls.at(-1), ['chooseFiles', ['p1']]);
  assert.equal(s.notice.value, null);
  s.finishSend({ sent: 0, folders: 2, failed: [], failedTotal: 0 });
  assert.equal(s.notice.value.kind, 'report');
  s.finishSend({ error: 'local' });
  assert.deepEqual(s.notice.value, { kind: 'error', error: { error: 'local' } });
});

test('drops go on only on the transfers page without an offer dialog; tray offers open the dialog', async () => {
  const b = bridge();
  let onPage = false;
  const drops = [];
  const s = new TransferListStore(b, { canTakeDrop: () => onPage, onDrop: (d) => drops.push(d) });
  await s.start();
  b.h.emit('transfer-drop', { dropId: 1, files: 2, folders: 0 });
  onPage = true;
  const offer = row({ state: 'pendingAccept' });
  s.put(offer, 'live');
  s.openOffer(offer);
  b.h.emit('transfer-drop', { dropId: 2, files: 1, folders: 0 });
  s.closeOffer();
  b.h.emit('transfer-drop', { dropId: 3, files: 1, folders: 1 });
  assert.deepEqual(drops.map((d) => d.dropId), [3]);
  b.h.emit('tray-attention', `offer:${'f'.repeat(32)}`);
  assert.equal(s.offerOpen.value, null);
  b.h.emit('tray-attention', `offer:${offer.transferId}`);
  assert.equal(s.offerOpen.value, rowKey(offer));
  s.stop();
  assert.equal(b.h.count('transfer-drop'), 0);
});

test('clear finished hides rows finished so far, not later ones', () => {
  let now = 1000;
  const s = new TransferListStore(bridge(), { now: () => now });
  s.put(row({ transferId: 'x', state: 'completed', updatedAt: 900 }), 'live');
  s.clearFinished();
  s.put(row({ transferId: 'y', state: 'completed', updatedAt: 1001 }), 'live');
  assert.deepEqual(s.visible.value.map((r) => r.transferId), ['y']);
});
