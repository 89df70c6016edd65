import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fakeTimers, deferred, tick } from './helpers.mjs';
import { PairingFlow, endingFor, mayCancel, digitsLocked, spinnerShown, barFraction, slotHintKey, joinExpiredBodyKey, doneChange } from '../../src/stores/pairing.js';

const H = (n) => String(n).repeat(32);
const invite = (handle, over = {}) => ({ handle, expiresAt: 0, qr: { size: 10, path: 'M0 0h1v1H0z' }, canCopy: true, ...over });
const pairingRow = (handle, state, over = {}) => ({ handle, role: 'inviter', state, expiresAt: null, decisionDeadline: null, sas: state === 'sas' ? '123456' : null, remoteFingerprint: null, remoteName: 'Phone', ...over });
const view = (pairings = [], over = {}) => ({ revision: 1, phase: 'running', relay: 'notConfigured', relays: [], pairings, ...over });

// An app bridge whose pairing answers the test scripts per command.
function setup() {
  const timers = fakeTimers();
  const calls = [];
  const replies = {};
  const reply = (name) => {
    const q = replies[name];
    const r = Array.isArray(q) ? q.shift() : q;
    return r?.promise ?? Promise.resolve(r ?? { ok: true, value: null });
  };
  const bridge = {
    pairInvite: (useRelay) => (calls.push(['invite', useRelay]), reply('invite')),
    pairJoin: (uri) => (calls.push(['join', uri]), reply('join')),
    pairConfirm: (h, a) => (calls.push(['confirm', h, a]), reply('confirm')),
    pairCancel: (h) => (calls.push(['cancel', h]), reply('cancel')),
    pairCopyLink: (h) => (calls.push(['copy', h]), reply('copy')),
    peerSetPolicy: (id, p) => (calls.push(['policy', id, p]), reply('policy')),
  };
  const trust = { relayProvision: (url) => (calls.push(['provision', url]), reply('provision')) };
  const flow = new PairingFlow(bridge, trust, timers);
  return { flow, calls, replies, timers };
}

test('opening shows a code, and a waiting pairing at the digits instead', async () => {
  const { flow, calls, replies } = setup();
  flow.sync(view());
  replies.invite = { ok: true, value: invite(H(1)) };
  await flow.openDialog();
  assert.deepEqual(calls, [['invite', null]]);
  assert.equal(flow.screen.value.phase, 'shown');
  const other = setup();
  other.flow.sync(view([pairingRow(H(2), 'sas')]));
  assert.equal(other.flow.screen.value.kind, 'pairing', 'a row at the digits takes the closed dialog');
  other.flow.dismissed.push(H(2));
  other.flow.close();
  await other.flow.openDialog();
  assert.equal(other.flow.screen.value.kind, 'invite');
});

test('turning the relay switch replaces the code and swallows the old code’s ending', async () => {
  const { flow, calls, replies } = setup();
  flow.sync(view());
  replies.invite = [{ ok: true, value: invite(H(1)) }, { ok: true, value: invite(H(2)) }];
  await flow.openDialog();
  await flow.setRelay(true);
  assert.deepEqual(calls, [['invite', null], ['invite', true]]);
  assert.equal(flow.screen.value.replaced, true);
  assert.equal(flow.screen.value.touched, true);
  flow.onDone({ handle: H(1), success: false, error: 'E_CANCELLED', peer: null });
  assert.equal(flow.screen.value.kind, 'invite', 'the replaced code does not end the dialog');
  flow.onDone({ handle: H(2), success: false, error: 'E_CANCELLED', peer: null });
  assert.equal(flow.screen.value.ending.kind, 'replaced', 'a code cancelled elsewhere ends as replaced');
});

test('an invitation answered after the user moved on is cancelled at once', async () => {
  const { flow, calls, replies } = setup();
  flow.sync(view());
  const slow = deferred();
  replies.invite = { promise: slow.promise };
  const opening = flow.openDialog();
  flow.showJoin();
  slow.resolve({ ok: true, value: invite(H(5)) });
  await opening;
  assert.deepEqual(calls.at(-1), ['cancel', H(5)]);
  assert.equal(flow.screen.value.kind, 'join');
});

test('an engine that already pairs shows the pairing in progress', async () => {
  const { flow, replies } = setup();
  flow.sync(view([pairingRow(H(3), 'bound')]));
  replies.invite = { ok: false, error: { error: 'engine', code: 'E_POLICY_DENIED' } };
  await flow.openDialog();
  assert.equal(flow.screen.value.kind, 'inProgress');
  replies.invite = { ok: false, error: { error: 'notApplicable' } };
  await flow.showInvite();
  assert.deepEqual([flow.screen.value.phase, flow.screen.value.failure], ['failed', 'notApplicable']);
});

test('joining: the join answers and their screens', async () => {
  const cases = [
    [{ ok: true, value: { handle: H(7) } }, (s) => s.kind === 'pairing' && s.handle === H(7) && s.role === 'joiner' && !s.seen],
    [{ ok: false, error: { error: 'engine', code: 'E_IPC_INVALID_PARAMS' } }, (s) => s.kind === 'join' && s.error === 'notLink'],
    [{ ok: false, error: { error: 'engine', code: 'E_PAIRING_CONSUMED' } }, (s) => s.kind === 'ending' && s.ending.kind === 'consumedJoiner'],
    [{ ok: false, error: { error: 'engine', code: 'E_POLICY_DENIED' } }, (s) => s.kind === 'inProgress'],
    [{ ok: false, error: { error: 'notApplicable' } }, (s) => s.kind === 'join' && s.error === 'failed' && s.failure === 'notApplicable'],
  ];
  for (const [answer, check] of cases) {
    const { flow, replies, calls } = setup();
    flow.sync(view());
    flow.showJoin();
    replies.join = answer;
    await flow.connect('brindlex://pair#x');
    assert.ok(check(flow.screen.value), JSON.stringify(answer));
    assert.deepEqual(calls.filter((c) => c[0] !== 'cancel'), [['join', 'brindlex://pair#x']]);
    assert.equal(flow.busy.value, false);
  }
});

test('a link naming the official relay gets a key first; a failed key is remembered', async () => {
  const { flow, replies, calls } = setup();
  flow.sync(view());
  flow.showJoin();
  replies.provision = { ok: true, value: 'rateLimited' };
  replies.join = { ok: false, error: { error: 'engine', code: 'E_TIMEOUT' } };
  await flow.connect('brindlex://pair#relay=wss%3A%2F%2Frelay.brindlex.app');
  assert.deepEqual(calls.map((c) => c[0]), ['provision', 'join']);
  assert.equal(flow.keyFailed.value, true);
  const own = setup();
  own.flow.sync(view([], { relays: [{ url: 'wss://relay.brindlex.app', suppliedBy: null }] }));
  own.flow.showJoin();
  own.replies.join = { ok: true, value: { handle: H(4) } };
  await own.flow.connect('brindlex://pair#relay=wss%3A%2F%2Frelay.brindlex.app');
  assert.deepEqual(own.calls.map((c) => c[0]), ['join'], 'an own official relay needs no new key');
});

test('a pairing row that vanishes ends as a timeout after the grace period', async () => {
  const { flow, timers } = setup();
  flow.sync(view([pairingRow(H(1), 'bound')]));
  flow.showPairing(pairingRow(H(1), 'bound'));
  flow.sync(view([]));
  timers.advance(1499);
  assert.equal(flow.screen.value.kind, 'pairing');
  flow.sync(view([pairingRow(H(1), 'bound')]));
  timers.advance(10);
  assert.equal(flow.screen.value.kind, 'pairing', 'the row came back in time');
  flow.sync(view([]));
  timers.advance(1500);
  assert.deepEqual([flow.screen.value.kind, flow.screen.value.ending.kind], ['ending', 'timeout']);
});

test('a pairing confirmed elsewhere closes the dialog and does not come back', () => {
  const { flow } = setup();
  flow.sync(view([pairingRow(H(1), 'sas')]));
  assert.equal(flow.screen.value.kind, 'pairing');
  flow.sync(view([pairingRow(H(1), 'confirmed')]));
  assert.equal(flow.screen.value.kind, 'closed');
  flow.sync(view([pairingRow(H(1), 'sas')]));
  assert.equal(flow.screen.value.kind, 'closed');
  flow.sync(view([pairingRow(H(1), 'sas')], { phase: 'failed' }));
  assert.equal(flow.screen.value.kind, 'closed');
});

test('rejecting ends with rejectedByYou; the other side rejecting names the remembered device', async () => {
  const { flow } = setup();
  flow.sync(view([pairingRow(H(1), 'sas', { remoteName: 'Tablet' })]));
  await flow.decide(false);
  flow.onDone({ handle: H(1), success: false, error: 'E_SAS_REJECTED', peer: null });
  assert.equal(flow.screen.value.ending.kind, 'rejectedByYou');
  const other = setup();
  other.flow.sync(view([pairingRow(H(2), 'sas', { remoteName: 'Tablet' })]));
  await other.flow.decide(true);
  other.flow.sync(view([]));
  other.flow.onDone({ handle: H(2), success: false, error: 'E_SAS_REJECTED', peer: null });
  assert.deepEqual([other.flow.screen.value.ending.kind, other.flow.screen.value.ending.name], ['rejectedByPeer', 'Tablet']);
});

test('a failed confirm shows its error unless the pairing moved on', async () => {
  for (const [error, shown] of [[{ error: 'engine', code: 'E_NOT_FOUND' }, null], [{ error: 'engine', code: 'E_STORAGE_FAILURE' }, 'E_STORAGE_FAILURE'], [{ error: 'notApplicable' }, 'notApplicable']]) {
    const { flow, replies } = setup();
    flow.sync(view([pairingRow(H(1), 'sas')]));
    replies.confirm = { ok: false, error };
    await flow.decide(true);
    assert.equal(flow.actionError.value, shown);
    assert.equal(flow.decided.has(H(1)), shown === null);
  }
});

test('success opens the permissions; saving them sends only a change', async () => {
  const { flow, replies, calls } = setup();
  flow.sync(view([pairingRow(H(1), 'sas')]));
  const peer = { peerId: 'p'.repeat(32), name: 'Phone', acceptMode: 'ask', clipSend: false, clipReceive: false, platform: 'android' };
  flow.onDone({ handle: H(1), success: true, error: null, peer });
  flow.sync(view([]));
  assert.equal(flow.screen.value.kind, 'done');
  replies.policy = { ok: false, error: { error: 'notApplicable' } };
  await flow.finish(doneChange(peer, { own: true, manual: false }));
  assert.equal(flow.screen.value.saveFailed, true);
  await flow.finish({ acceptMode: 'auto' });
  assert.equal(flow.screen.value.kind, 'closed', 'after a failed save Done only closes');
  assert.equal(calls.filter((c) => c[0] === 'policy').length, 1);
});

test('the permissions chosen on the done screen', () => {
  const peer = { acceptMode: 'ask', clipSend: false, clipReceive: true };
  const GiB = 1024 ** 3;
  assert.deepEqual(doneChange(peer, { own: true, manual: false }), { acceptMode: 'auto', clipSend: true, clipReceive: true, maxFileSize: { bytes: 10 * GiB }, maxIncompleteBytes: { bytes: 20 * GiB } });
  assert.deepEqual(doneChange(peer, { own: false, manual: false }), {});
  assert.deepEqual(doneChange(peer, { own: true, manual: true, choice: { acceptMode: 'auto', clipSend: false, clipReceive: false } }), { acceptMode: 'auto', maxFileSize: { bytes: 10 * GiB }, maxIncompleteBytes: { bytes: 20 * GiB }, clipReceive: false });
  assert.deepEqual(doneChange({ ...peer, acceptMode: 'auto' }, { manual: true, choice: { acceptMode: 'auto', clipSend: true, clipReceive: true } }), { clipSend: true });
});

test('cancelling follows the role and state', async () => {
  const table = [
    ['inviter', 'waiting', true], ['joiner', 'waiting', false], ['joiner', 'dialing', true], ['inviter', 'dialing', false],
    ['inviter', 'sas', true], ['joiner', 'sas', true], ['inviter', 'bound', false], ['joiner', 'confirmed', false], ['joiner', undefined, true],
  ];
  for (const [role, state, ok] of table) assert.equal(mayCancel(role, state), ok, `${role} ${state}`);
  const { flow, calls, replies } = setup();
  flow.sync(view([pairingRow(H(1), 'sas')]));
  replies.cancel = { ok: false, error: { error: 'engine', code: 'E_POLICY_DENIED' } };
  await flow.cancel();
  assert.deepEqual(calls, [['cancel', H(1)]]);
  assert.equal(flow.rejected.has(H(1)), false, 'a failed cancel undoes the rejection');
  assert.equal(flow.actionError.value, null);
});

test('endings from codes', () => {
  const cases = [
    ['E_SAS_REJECTED', 'inviter', { rejectedByMe: true }, 'rejectedByYou'],
    ['E_SAS_REJECTED', 'joiner', {}, 'rejectedByPeer'],
    ['E_PAIRING_EXPIRED', 'inviter', {}, 'expiredInvite'],
    ['E_PAIRING_EXPIRED', 'joiner', {}, 'joinExpired'],
    ['E_PAIRING_CONSUMED', 'inviter', {}, 'consumedInviter'],
    ['E_TIMEOUT', 'joiner', {}, 'timeout'],
    ['E_PAIRING_PROOF_INVALID', 'joiner', {}, 'proofInvalid'],
    ['E_PAIRING_COMMIT_MISMATCH', 'joiner', {}, 'commitMismatch'],
    ['E_STORAGE_FAILURE', 'joiner', {}, 'storageFailure'],
    ['E_SOMETHING', 'joiner', {}, 'other'],
    [null, 'joiner', {}, 'other'],
  ];
  for (const [code, role, flags, kind] of cases) assert.equal(endingFor(code, role, flags).kind, kind, `${code} ${role}`);
  assert.equal(endingFor(null, 'joiner').code, 'E_UNKNOWN');
  assert.equal(endingFor('E_PAIRING_EXPIRED', 'joiner', { relayClass: 'notFound' }).relayClass, 'notFound');
  assert.equal(endingFor('E_TIMEOUT', 'joiner', { relayClass: 'notFound' }).relayClass, null);
  assert.equal(joinExpiredBodyKey('tlsFailure'), 'pairing.ending.joinExpired.byClass.relayDown');
  assert.equal(joinExpiredBodyKey('handshake'), 'pairing.ending.joinExpired.byClass.interrupted');
  assert.equal(joinExpiredBodyKey('tokenRefused'), 'pairing.ending.joinExpired.body');
  assert.equal(slotHintKey('tokenRefused'), 'pairing.invite.slotHint.keyRefused');
  assert.equal(slotHintKey('timeout'), 'pairing.invite.slotHint.relayDown');
  assert.equal(slotHintKey('notFound'), null);
});

test('dialog timings: digits locked 700 ms, spinners after 300 ms, bars of 180 s and 120 s', () => {
  const clock = fakeTimers(5_000);
  const drawn = clock.now();
  clock.advance(699);
  assert.equal(digitsLocked(drawn, clock.now()), true);
  clock.advance(1);
  assert.equal(digitsLocked(drawn, clock.now()), false);
  assert.equal(spinnerShown(drawn, drawn + 299), false);
  assert.equal(spinnerShown(drawn, drawn + 300), true);
  assert.equal(spinnerShown(drawn, drawn, 0), true);
  assert.equal(barFraction(drawn + 180_000, drawn, 180), 1);
  assert.equal(barFraction(drawn + 90_000, drawn, 180), 0.5);
  assert.equal(barFraction(drawn + 60_000, drawn, 120), 0.5);
  assert.equal(barFraction(drawn - 1, drawn, 120), 0);
  assert.equal(barFraction(drawn + 500_000, drawn, 120), 1);
});

test('the copy link answer', async () => {
  const { flow, replies } = setup();
  flow.sync(view());
  replies.invite = { ok: true, value: invite(H(1)) };
  await flow.openDialog();
  replies.copy = { ok: false, error: { error: 'copyUnavailable' } };
  await flow.copyLink();
  assert.equal(flow.actionError.value, 'copyUnavailable');
  replies.copy = { ok: true, value: null };
  await flow.copyLink();
  assert.equal(flow.screen.value.copied, true);
});

test('tray attention brings a pairing at the digits forward', () => {
  const { flow } = setup();
  flow.sync(view([pairingRow(H(1), 'waiting')]));
  flow.screen.value = { kind: 'join', error: null, failure: null };
  flow.view = view([pairingRow(H(1), 'waiting'), pairingRow(H(2), 'sas')]);
  flow.dismissed.push(H(2));
  flow.attention(`pairing:${H(1)}`);
  assert.equal(flow.screen.value.kind, 'join');
  flow.attention(`pairing:${H(2)}`);
  assert.equal(flow.screen.value.handle, H(2));
  flow.attention(`offer:${H(3)}`);
  assert.equal(flow.screen.value.handle, H(2));
});
