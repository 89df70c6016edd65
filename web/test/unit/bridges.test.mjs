import { test } from 'node:test';
import assert from 'node:assert/strict';
import { normalize, makeBridges } from '../../src/bridges.js';
import { acceptsSnapshot, statusLine, engineBanners, routeAttention } from '../../src/app.js';

test('rejections become the family’s error objects', () => {
  const cases = [
    ['settings', { error: 'refused', code: 'E_NOT_FOUND' }, { error: 'refused', code: 'E_NOT_FOUND' }],
    ['settings', { error: 'refused' }, { error: 'refused', code: '' }],
    ['settings', { error: 'notFound', extra: 1 }, { error: 'notFound' }],
    ['settings', 'missing argument', { error: 'unavailable' }],
    ['trust', { error: 'engine', code: 'E_POLICY_DENIED' }, { error: 'refused', code: 'E_POLICY_DENIED' }],
    ['trust', { error: 'badToken' }, { error: 'badToken' }],
    ['trust', { error: 'invalid' }, { error: 'unavailable' }],
    ['transfer', { error: 'local' }, { error: 'local' }],
    ['transfer', { error: 'refused', code: 7 }, { error: 'refused', code: '7' }],
    ['transfer', null, { error: 'unavailable' }],
    ['pairing', { error: 'engine', code: 5 }, { error: 'engine', code: 'E_UNKNOWN' }],
    ['pairing', { error: 'copyUnavailable' }, { error: 'copyUnavailable' }],
    ['pairing', { error: 'refused' }, { error: 'notApplicable' }],
    ['reset', { error: 'failed', code: 'E_STORAGE_FAILURE', unchanged: 'yes' }, { error: 'failed', code: 'E_STORAGE_FAILURE', message: '', unchanged: false }],
    ['reset', { error: 'notApplicable' }, { error: 'notApplicable' }],
    ['autostart', { error: 'needsApproval' }, { error: 'needsApproval' }],
    ['autostart', { error: 'other' }, { error: 'failed' }],
    ['notice', { error: 'opener' }, { error: 'opener' }],
    ['install', { error: 'busy' }, { error: 'busy' }],
    ['install', { error: 'storage' }, { error: 'unavailable' }],
    ['defaultTarget', { error: 'notPaired' }, { error: 'notPaired' }],
    ['startHere', { error: 'failed', failure: { kind: 'stateLocked', code: 'E_STATE_LOCKED', detail: null, recovery: 'locked', resetCandidate: false } }, { error: 'failed', reason: 'stateLocked' }],
    ['startHere', { error: 'failed' }, { error: 'notApplicable' }],
    ['keyFile', { error: 'failed', message: 'config.toml: cannot be written (permission denied)' }, { error: 'failed', message: 'config.toml: cannot be written (permission denied)' }],
    ['keyFile', { error: 'failed', message: 7 }, { error: 'failed', message: '' }],
    ['keyFile', 'missing state', { error: 'notApplicable' }],
  ];
  for (const [family, input, out] of cases) assert.deepEqual(normalize[family](input), out, `${family} ${JSON.stringify(input)}`);
});

test('bridges send the native command names and arguments', async () => {
  const calls = [];
  const invoke = async (name, args) => {
    calls.push([name, args]);
    if (name === 'relay_provision') return 'somethingNew';
    if (name === 'transfer_choose_folder') throw { error: 'local' };
    return null;
  };
  const b = makeBridges(invoke, () => () => {});
  await b.transferBridge.list({ includeTerminal: true });
  await b.transferBridge.accept('p', 't', undefined);
  await b.bridge.pairInvite(null);
  await b.clipboardBridge.get(undefined);
  await b.sendBridge.setDefault(undefined);
  assert.deepEqual(await b.trustBridge.relayProvision('wss://x'), { ok: true, value: 'unsupported' });
  assert.equal(await b.transferBridge.chooseFolder(), null);
  assert.deepEqual(calls, [
    ['transfer_list', { direction: null, peerId: null, includeTerminal: true, cursor: null }],
    ['transfer_accept', { peerId: 'p', transferId: 't', destination: null }],
    ['pair_invite', { useRelay: null }],
    ['clipboard_get', { eventId: null }],
    ['default_target_set', { peerId: null }],
    ['relay_provision', { url: 'wss://x' }],
    ['transfer_choose_folder', {}],
  ]);
  await assert.rejects(b.transferBridge.invoke('peer_revoke', {}), /not a transfer command/);
});

test('a subscription that fails gives a no-op unsubscribe', () => {
  const b = makeBridges(async () => null, () => {
    throw new Error('no events here');
  });
  const off = b.bridge.onState(() => {});
  assert.equal(typeof off, 'function');
  off();
});

test('the view rule: equal revisions replace, lower ones are ignored', () => {
  assert.equal(acceptsSnapshot(null, { revision: 0 }), true);
  assert.equal(acceptsSnapshot({ revision: 5 }, { revision: 5 }), true);
  assert.equal(acceptsSnapshot({ revision: 5 }, { revision: 4 }), false);
  assert.equal(acceptsSnapshot({ revision: 5 }, null), false);
});

test('the engine status line', () => {
  const v = (over) => ({ phase: 'running', mode: 'embedded', connection: 'connected', conditions: [], ...over });
  const cases = [
    [null, false, ['off', 'Starting…']],
    [null, true, ['off', 'Not running']],
    [v({ phase: 'starting' }), true, ['off', 'Starting…']],
    [v({ phase: 'failed', connection: 'reconnecting' }), true, ['bad', 'Not running']],
    [v({ connection: 'reconnecting', conditions: ['storageFailure'] }), true, ['warn', 'Not connected']],
    [v({ conditions: ['storageFailure'], mode: 'attached' }), true, ['warn', 'Needs attention', 'Engine runs in the background service']],
    [v({}), true, ['ok', 'Syncing', 'Engine runs inside this app']],
  ];
  for (const [view, tried, want] of cases) assert.deepEqual(statusLine(view, tried).slice(0, want.length), want);
});

test('engine banners: reconnecting hides the attached one; conditions in order', () => {
  const base = { phase: 'running', mode: 'attached', connection: 'reconnecting', reconnectAttempt: 3, platform: 'linux', conditions: ['storageFailure', 'keyStoreUnreachable', 'clipboardBackendFailed'] };
  const banners = engineBanners(base, 'unavailable');
  assert.deepEqual(banners.map((b) => b.tone), ['warn', 'warn', 'bad', 'bad', 'warn']);
  assert.equal(banners[0].detail, ' Reconnecting… (attempt 3)');
  assert.equal(banners[1].detail, ' Closing this window quits brindlex. The background service keeps running.');
  assert.equal(banners[3].title, 'The system key store is not answering.');
  assert.deepEqual(engineBanners({ ...base, connection: 'connected', conditions: [] }, 'available').map((b) => b.key), ['attached']);
  assert.equal(engineBanners({ ...base, platform: 'windows', mode: 'embedded', conditions: ['keyStoreUnreachable'] }, null)[0].title, 'Windows secure storage is not answering.');
});

test('attention routing', () => {
  const free = { revokeOpen: false, resetOpen: false };
  assert.equal(routeAttention(`repair:${'a'.repeat(32)}`, free), 'repair');
  assert.equal(routeAttention('repair:x', { ...free, revokeOpen: true }), null);
  assert.equal(routeAttention('repair:x', { ...free, resetOpen: true }), null);
  assert.equal(routeAttention('pairing:abc', free), 'pairing');
  assert.equal(routeAttention('offer:abc', free), 'pairing', 'the pairing flow ignores ids that are not its own');
  assert.equal(routeAttention(7, free), null);
});
