import { test } from 'node:test';
import assert from 'node:assert/strict';
import { hub, deferred } from './helpers.mjs';
import { ClipboardActivityStore } from '../../src/stores/clipboard.js';
import { textLines } from '../../src/screens/clipboard.js';

const act = (seq, over = {}) => ({ seq, kind: 'received', at: seq * 1000, peers: ['p'], len: 5, eventId: `e${seq}`, applied: true, limit: null, ...over });

function bridge(initial = []) {
  const h = hub();
  const b = {
    h,
    gets: [],
    answers: [],
    activity: async () => initial,
    get: (id) => (b.gets.push(id), b.answers.shift()),
    onActivity: h.on('activity'),
    onReset: h.on('reset'),
  };
  return b;
}

test('rows are unique by seq, newest first, from events and the initial list', async () => {
  const b = bridge([act(3), act(2)]);
  const s = new ClipboardActivityStore(b);
  const started = s.start();
  b.h.emit('activity', act(3));
  await started;
  b.h.emit('activity', act(5, { kind: 'sent' }));
  b.h.emit('activity', act(2));
  assert.deepEqual(s.rows.value.map((r) => r.seq), [5, 3, 2]);
  assert.equal(s.latestReceived().seq, 3);
});

test('reset empties the list and closes the dialog', async () => {
  const b = bridge([act(1)]);
  const s = new ClipboardActivityStore(b);
  await s.start();
  b.answers.push(Promise.resolve({ ok: true, value: { text: 'x', peerId: 'p', receivedAt: 1, eventId: 'e1' } }));
  await s.open(act(1));
  assert.equal(s.dialog.value.state, 'text');
  b.h.emit('reset', null);
  assert.deepEqual(s.rows.value, []);
  assert.equal(s.dialog.value, null);
});

test('a replaced text offers the latest, which is asked without an event id', async () => {
  const b = bridge([act(9), act(4)]);
  const s = new ClipboardActivityStore(b);
  await s.start();
  b.answers.push(Promise.resolve({ ok: false, error: { error: 'notFound' } }));
  await s.open(act(4));
  assert.equal(s.dialog.value.state, 'replaced');
  b.answers.push(Promise.resolve({ ok: true, value: { text: 'new', peerId: 'p', receivedAt: 9000, eventId: 'e9' } }));
  await s.showLatest();
  assert.deepEqual(b.gets, ['e4', null]);
  assert.equal(s.dialog.value.state, 'text');
  assert.equal(s.dialog.value.row.seq, 9);
  b.answers.push(Promise.resolve({ ok: true, value: null }));
  await s.open(act(4));
  b.answers.push(Promise.resolve({ ok: true, value: null }));
  await s.showLatest();
  assert.equal(s.dialog.value.state, 'none');
  b.answers.push(Promise.resolve({ ok: false, error: { error: 'disconnected' } }));
  await s.open(act(4));
  assert.deepEqual(s.dialog.value.error, { error: 'disconnected' });
});

test('only the latest fetch counts', async () => {
  const b = bridge();
  const s = new ClipboardActivityStore(b);
  const slow = deferred();
  b.answers.push(slow.promise, Promise.resolve({ ok: true, value: { text: 'second', peerId: 'p', receivedAt: 1, eventId: 'e2' } }));
  const first = s.open(act(1));
  await s.open(act(2));
  slow.resolve({ ok: true, value: { text: 'first', peerId: 'p', receivedAt: 1, eventId: 'e1' } });
  await first;
  assert.equal(s.dialog.value.item.text, 'second');
  s.close();
  assert.equal(s.dialog.value, null);
});

test('a long text shows 2,000 lines and reports the size of the rest', () => {
  const text = Array.from({ length: 3000 }, (_, i) => `line ${i}`).join('\n');
  const { lines, restBytes } = textLines(text);
  assert.equal(lines.length, 2000);
  const rest = Array.from({ length: 1000 }, (_, i) => `line ${i + 2000}`).join('\n');
  assert.equal(restBytes, new TextEncoder().encode(rest).length);
  const wide = textLines(`${'x'.repeat(70000)}\nnext`);
  assert.equal(wide.lines.length, 1, 'a line crossing the character limit is shown whole');
  assert.equal(wide.restBytes, 4);
  assert.equal(textLines('a\nb').restBytes, 0);
});
