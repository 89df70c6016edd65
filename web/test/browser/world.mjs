// The data the fake native side starts from.
import { readFileSync } from 'node:fs';

export const HOUR = 3_600_000;
export const id = (c) => c.repeat(32);
const hex = (n) => n.toString(16).padStart(32, '0');

export function peer(over) {
  return {
    peerId: id('a'),
    name: 'Laptop',
    state: 'trusted',
    link: 'direct',
    lastSeenAt: null,
    clipboard: 'both',
    fingerprint: '0123456789abcdef0123456789abcdef',
    pairedAt: Date.UTC(2026, 0, 5, 10),
    policy: { acceptMode: 'ask', maxFileSize: null, maxIncompleteBytes: null, maxPendingTransfers: 4, clipSend: true, clipReceive: true },
    deviceName: null,
    alias: null,
    platform: 'linux',
    ...over,
  };
}

export function transfer(n, over = {}) {
  const now = Date.now();
  return {
    transferId: hex(n),
    direction: 'incoming',
    peerId: id('a'),
    fileName: `report-${n}.pdf`,
    fileSize: 5_000_000,
    offset: 0,
    state: 'receiving',
    reason: null,
    hasPath: false,
    createdAt: now - HOUR + n * 1000,
    updatedAt: now - HOUR + n * 1000,
    expiresAt: null,
    senderPaused: false,
    receiverPaused: false,
    pauseReason: null,
    ...over,
  };
}

export function snapshot(over = {}) {
  return {
    revision: 1,
    phase: 'running',
    mode: 'embedded',
    connection: 'connected',
    reconnectAttempt: 0,
    failure: null,
    platform: 'linux',
    inAppUpdate: false,
    own: { name: 'Desk', peerId: id('d'), fingerprint: 'fedcba9876543210fedcba9876543210', listen: '0.0.0.0:47123' },
    engineVersion: '0.8.6',
    peers: [
      peer({}),
      peer({ peerId: id('b'), name: 'Pixel', link: 'relay', platform: 'android', clipboard: 'sendOnly', policy: { ...peer({}).policy, acceptMode: 'auto' } }),
      peer({ peerId: id('c'), name: 'Living room', link: 'offline', platform: 'androidtv', lastSeenAt: Date.now() - 2 * HOUR, clipboard: 'off' }),
      peer({ peerId: id('e'), name: 'Old tablet', state: 'needsRepair', link: 'offline', platform: 'ios' }),
      peer({ peerId: id('f'), name: 'Gone', state: 'revoked', link: 'offline' }),
    ],
    relay: 'connected',
    relays: [
      { url: 'wss://relay.brindlex.app', shared: false, connected: true, suppliedBy: null, reason: null, provision: 'ok' },
      { url: 'wss://relay.example.org', shared: true, connected: false, suppliedBy: null, reason: 'tokenRefused', provision: null },
      { url: 'wss://peer-relay.example.net', shared: false, connected: false, suppliedBy: id('b'), reason: null, provision: null },
    ],
    conditions: [],
    clipboard: { mode: 'polling', apply: true, reason: null, concealed: true },
    settings: {
      clipboardSync: true,
      maxClipboardSize: 65536,
      showSourceDevice: true,
      deliverLatestOnReconnect: false,
      minFreeSpaceMargin: 1073741824,
      incomingDir: '/home/me/Downloads/brindlex',
      incomingDirFixed: false,
    },
    activeTransfers: 1,
    pairings: [],
    ...over,
  };
}

export function world(over = {}) {
  const now = Date.now();
  // Finished rows sit on fixed calendar days (the browser runs in UTC), whatever the time of day.
  const dayStart = Math.floor(now / 86_400_000) * 86_400_000;
  return {
    snapshot: snapshot(),
    transfers: [
      transfer(1, { state: 'pendingAccept', fileName: 'holiday.zip', fileSize: 734003200 }),
      transfer(2, { state: 'receiving', offset: 1_500_000 }),
      transfer(3, { direction: 'outgoing', peerId: id('b'), state: 'paused', senderPaused: true, offset: 2_000_000 }),
      transfer(4, { direction: 'outgoing', peerId: id('b'), state: 'queued' }),
      transfer(5, { state: 'completed', hasPath: true, updatedAt: Math.max(dayStart, now - 5 * 60_000) }),
      transfer(6, { state: 'failed', reason: 'E_TRANSFER_HASH_MISMATCH', updatedAt: dayStart - 12 * HOUR }),
      transfer(7, { direction: 'outgoing', state: 'cancelled', reason: 'E_CANCELLED', updatedAt: dayStart - 6 * HOUR }),
    ],
    clipboard: [
      { seq: 3, kind: 'received', at: now - 60_000, peers: [id('a')], len: 42, eventId: 'e'.repeat(32), applied: true, limit: null },
      { seq: 2, kind: 'sent', at: now - 120_000, peers: [id('a'), id('b')], len: 12, eventId: null, applied: false, limit: null },
      { seq: 1, kind: 'notSent', at: now - 180_000, peers: [], len: 100_000, eventId: null, applied: false, limit: 65536 },
    ],
    card: { seq: 1, enabled: true, lastChecked: Math.floor(now / 1000) - 3600, installedVersion: '0.8.6', newestSeen: null, notice: null, result: { code: 'latest', version: '0.8.6' }, checking: false, offer: false },
    install: { seq: 1, phase: 'idle' },
    preview: {
      form: 'full',
      store: 'os',
      deviceName: 'Desk',
      fingerprint: 'fedcba9876543210fedcba9876543210',
      canKeepIdentity: true,
      db: 'valid',
      keyCheck: 'verifies',
      keyFileNextToOsStore: false,
      keyFileFingerprint: null,
      peers: [{ name: 'Laptop', status: 'trusted' }, { name: 'Old tablet', status: 'needsRepair' }],
      unfinishedTransfers: 2,
      onlyDefaultIncomingSearched: false,
      refusal: null,
    },
    ...over,
  };
}

// A pairing link and the program's QR drawing of it (the program's QR tests hold the two
// together), as the native side sends it with an invitation.
export const invite = JSON.parse(readFileSync(new URL('./invite-qr.json', import.meta.url), 'utf8'));
export const qr = { size: invite.size, path: invite.path };
