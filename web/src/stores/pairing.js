// The pairing dialog's state machine. It is fed by the snapshot's pairing rows, the answers of
// the pairing commands and "engine-pairing-done"; the dialog only draws `screen`.
import { signal, batch } from '@preact/signals-core';
import { OFFICIAL_RELAY } from '../config.js';
import { isOfficialRelay, linkNamesOfficialRelay, GiB } from '../format.js';

export const GRACE_MS = 1500;
export const DIGITS_LOCK_MS = 700;
export const SPINNER_DELAY_MS = 300;
export const INVITE_BAR_S = 180;
export const DIGITS_BAR_S = 120;
const MOVED_ON = ['E_PROTOCOL_VIOLATION', 'E_POLICY_DENIED', 'E_NOT_FOUND'];
const RELAY_CLASSES = ['notFound', 'unreachable', 'tlsFailure', 'tokenRefused', 'relayError', 'timeout', 'handshake'];
const CLOSED = { kind: 'closed' };

export const digitsLocked = (drawnAt, now) => now - drawnAt < DIGITS_LOCK_MS;
export const spinnerShown = (since, now, delay = SPINNER_DELAY_MS) => now - since >= delay;
// Bar fill between 0 and 1 for a deadline and the bar's full length in seconds.
export const barFraction = (deadline, now, fullSeconds) =>
  Math.min(1, Math.max(0, (deadline - now) / (fullSeconds * 1000)));

const failureText = (e) => (e.error === 'engine' ? e.code : e.error);
const relayClassOf = (c) => (RELAY_CLASSES.includes(c) ? c : null);

// Whether the role may cancel at this state (a missing row counts as dialing).
export function mayCancel(role, state = 'dialing') {
  if (state === 'sas') return true;
  if (state === 'waiting') return role === 'inviter';
  if (state === 'dialing') return role === 'joiner';
  return false;
}

export function endingFor(code, role, { rejectedByMe = false, relayClass = null, name = null } = {}) {
  const c = code ?? 'E_UNKNOWN';
  const kind =
    {
      E_SAS_REJECTED: rejectedByMe ? 'rejectedByYou' : 'rejectedByPeer',
      E_PAIRING_EXPIRED: role === 'joiner' ? 'joinExpired' : 'expiredInvite',
      E_PAIRING_CONSUMED: role === 'joiner' ? 'consumedJoiner' : 'consumedInviter',
      E_TIMEOUT: 'timeout',
      E_PAIRING_PROOF_INVALID: 'proofInvalid',
      E_PAIRING_COMMIT_MISMATCH: 'commitMismatch',
      E_STORAGE_FAILURE: 'storageFailure',
    }[c] ?? 'other';
  return { kind, code: c, name, relayClass: kind === 'joinExpired' ? relayClassOf(relayClass) : null };
}

export function slotHintKey(relayClass) {
  if (relayClass === 'tokenRefused') return 'pairing.invite.slotHint.keyRefused';
  if (['unreachable', 'tlsFailure', 'timeout', 'relayError'].includes(relayClass)) return 'pairing.invite.slotHint.relayDown';
  return null;
}

export function joinExpiredBodyKey(relayClass) {
  if (relayClass === 'notFound') return 'pairing.ending.joinExpired.byClass.notFound';
  if (relayClass === 'unreachable' || relayClass === 'tlsFailure') return 'pairing.ending.joinExpired.byClass.relayDown';
  if (relayClass === 'handshake' || relayClass === 'timeout') return 'pairing.ending.joinExpired.byClass.interrupted';
  return 'pairing.ending.joinExpired.body';
}

// The policy change chosen on the done screen.
export function doneChange(peer, { own, manual, choice }) {
  if (!manual) {
    if (!own) return {};
    return { acceptMode: 'auto', clipSend: true, clipReceive: true, maxFileSize: { bytes: 10 * GiB }, maxIncompleteBytes: { bytes: 20 * GiB } };
  }
  const change = {};
  if (choice.acceptMode !== peer.acceptMode) {
    change.acceptMode = choice.acceptMode;
    if (choice.acceptMode === 'auto') {
      change.maxFileSize = { bytes: 10 * GiB };
      change.maxIncompleteBytes = { bytes: 20 * GiB };
    }
  }
  if (choice.clipSend !== peer.clipSend) change.clipSend = choice.clipSend;
  if (choice.clipReceive !== peer.clipReceive) change.clipReceive = choice.clipReceive;
  return change;
}

export class PairingFlow {
  constructor(bridge, trustBridge, { setTimeout: st = globalThis.setTimeout, clearTimeout: ct = globalThis.clearTimeout } = {}) {
    this.bridge = bridge;
    this.trustBridge = trustBridge;
    this.st = st;
    this.ct = ct;
    this.screen = signal(CLOSED);
    this.actionError = signal(null);
    this.busy = signal(false);
    this.keyFailed = signal(false);
    this.provisioning = signal(false);
    this.viewSignal = signal(null);
    this.view = null;
    this.rejected = new Set();
    this.decided = new Set();
    this.dismissed = [];
    this.replacedHandles = new Set();
    this.names = new Map();
    this.lostTimer = null;
    this.generation = 0;
    this.joining = false;
    this.busyOwner = 0;
  }

  get open() {
    return this.screen.value.kind !== 'closed';
  }

  row(handle) {
    return this.view?.pairings?.find((p) => p.handle === handle) ?? null;
  }

  // The pairing row of the current screen.
  get pairing() {
    const s = this.screen.value;
    if (s.kind === 'pairing') return this.row(s.handle);
    if (s.kind === 'invite' && s.invite) return this.row(s.invite.handle);
    return null;
  }

  get relays() {
    return this.view?.relays ?? [];
  }

  get slotHint() {
    const s = this.screen.value;
    if (s.kind !== 'invite' || s.phase !== 'shown') return null;
    const row = this.row(s.invite.handle);
    if (!row) return slotHintKey(relayClassOf(s.invite.relayClass));
    if (row.role === 'inviter' && row.state === 'waiting') return slotHintKey(relayClassOf(row.relayClass));
    return null;
  }

  claim() {
    const owner = ++this.busyOwner;
    this.busy.value = true;
    return () => {
      if (owner === this.busyOwner) this.busy.value = false;
    };
  }

  stopGrace() {
    if (this.lostTimer !== null) this.ct(this.lostTimer);
    this.lostTimer = null;
  }

  showPairing(row) {
    this.names.set(row.handle, row.remoteName ?? this.names.get(row.handle) ?? null);
    this.stopGrace();
    this.screen.value = { kind: 'pairing', handle: row.handle, role: row.role, seen: true };
  }

  firstSas() {
    return this.view?.pairings?.find((p) => p.state === 'sas' && !this.dismissed.includes(p.handle)) ?? null;
  }

  sync(view) {
    this.view = view;
    this.viewSignal.value = view;
    if (!view) return;
    if (view.phase !== 'running') {
      if (this.open) this.close();
      return;
    }
    batch(() => {
      let s = this.screen.value;
      if (s.kind === 'invite' && s.phase === 'shown') {
        const row = this.row(s.invite.handle);
        if (row && row.state !== 'waiting') this.showPairing(row);
      }
      s = this.screen.value;
      if (s.kind === 'pairing') {
        const row = this.row(s.handle);
        if (row && row.state === 'confirmed' && !this.decided.has(s.handle)) {
          this.dismissed.push(s.handle);
          if (this.dismissed.length > 32) this.dismissed.splice(0, this.dismissed.length - 32);
          this.close();
          return;
        }
        if (row) {
          this.stopGrace();
          if (row.remoteName != null) this.names.set(s.handle, row.remoteName);
          if (!s.seen) this.screen.value = { ...s, seen: true };
        } else if (s.seen && this.lostTimer === null) {
          const handle = s.handle;
          this.lostTimer = this.st(() => {
            this.lostTimer = null;
            const now = this.screen.value;
            if (now.kind === 'pairing' && now.handle === handle) {
              this.screen.value = { kind: 'ending', ending: endingFor('E_TIMEOUT', now.role, { name: this.names.get(handle) }) };
            }
          }, GRACE_MS);
        }
      }
      s = this.screen.value;
      if (!['pairing', 'done', 'ending'].includes(s.kind)) {
        const sas = this.firstSas();
        if (sas) this.showPairing(sas);
      }
    });
  }

  screenHandle() {
    const s = this.screen.value;
    if (s.kind === 'pairing') return s.handle;
    if (s.kind === 'invite') return s.invite?.handle ?? null;
    return null;
  }

  onDone(p) {
    if (!p || typeof p.handle !== 'string') return;
    if (this.replacedHandles.has(p.handle)) {
      this.replacedHandles.delete(p.handle);
      return;
    }
    if (this.screenHandle() !== p.handle) return;
    this.stopGrace();
    const s = this.screen.value;
    const role = s.kind === 'invite' ? 'inviter' : s.role;
    if (p.success) {
      this.screen.value = p.peer ? { kind: 'done', peer: p.peer, saveFailed: false } : CLOSED;
      return;
    }
    const code = p.error ?? 'E_UNKNOWN';
    if (code === 'E_CANCELLED') {
      if (role === 'inviter') this.screen.value = { kind: 'ending', ending: { kind: 'replaced', code, name: null, relayClass: null } };
      else this.close();
      return;
    }
    this.screen.value = {
      kind: 'ending',
      ending: endingFor(code, role, {
        rejectedByMe: this.rejected.has(p.handle),
        relayClass: p.relayClass ?? null,
        name: this.names.get(p.handle) ?? null,
      }),
    };
  }

  attention(id) {
    if (typeof id !== 'string' || !id.startsWith('pairing:')) return;
    const handle = id.slice('pairing:'.length);
    const row = this.row(handle);
    const kind = this.screen.value.kind;
    if (row && row.state === 'sas' && kind !== 'pairing' && kind !== 'done') this.showPairing(row);
  }

  resetTransient() {
    this.generation += 1;
    this.stopGrace();
    this.busyOwner += 1;
    this.joining = false;
    batch(() => {
      this.actionError.value = null;
      this.busy.value = false;
      this.keyFailed.value = false;
      this.provisioning.value = false;
    });
    this.rejected.clear();
    this.decided.clear();
    this.replacedHandles.clear();
  }

  openDialog() {
    if (this.open) return;
    this.resetTransient();
    const sas = this.firstSas();
    if (sas) this.showPairing(sas);
    else return this.startInvite(null, false);
  }

  async startInvite(useRelay, replaced) {
    const s = this.screen.value;
    const old = s.kind === 'invite' && s.phase === 'shown' ? s.invite.handle : null;
    if (old) this.replacedHandles.add(old);
    const gen = ++this.generation;
    batch(() => {
      this.provisioning.value = false;
      this.keyFailed.value = false;
      this.actionError.value = null;
      this.screen.value = {
        kind: 'invite',
        phase: 'starting',
        invite: null,
        useRelay: useRelay ?? false,
        touched: useRelay !== null && useRelay !== undefined,
        replaced,
        copied: false,
        failure: null,
      };
    });
    let r = await this.bridge.pairInvite(useRelay ?? null);
    if (r.ok && typeof r.value?.handle !== 'string') r = { ok: false, error: { error: 'notApplicable' } };
    if (gen !== this.generation || this.screen.value.kind !== 'invite') {
      if (r.ok && r.value?.handle) {
        this.replacedHandles.add(r.value.handle);
        await this.bridge.pairCancel(r.value.handle);
      }
      return;
    }
    if (r.ok) {
      this.screen.value = { ...this.screen.value, phase: 'shown', invite: r.value };
      this.sync(this.view);
      return;
    }
    if (old) this.replacedHandles.delete(old);
    if (r.error.error === 'engine' && r.error.code === 'E_POLICY_DENIED') {
      const sas = this.firstSas();
      if (sas) this.showPairing(sas);
      else this.screen.value = { kind: 'inProgress' };
      return;
    }
    this.screen.value = { ...this.screen.value, phase: 'failed', failure: failureText(r.error) };
  }

  setRelay(on) {
    if (this.screen.value.kind !== 'invite') return;
    return this.startInvite(on, true);
  }

  cancelShownInvite() {
    const s = this.screen.value;
    if (s.kind === 'invite' && s.phase === 'shown') {
      this.replacedHandles.add(s.invite.handle);
      return this.bridge.pairCancel(s.invite.handle);
    }
  }

  showJoin() {
    const cancelling = this.cancelShownInvite();
    this.generation += 1;
    this.screen.value = { kind: 'join', error: null, failure: null };
    return cancelling;
  }

  showInvite() {
    return this.startInvite(null, false);
  }

  ownOfficialRelay() {
    return this.relays.some((r) => r.suppliedBy === null && isOfficialRelay(r.url));
  }

  async connect(link) {
    if (this.screen.value.kind !== 'join' || this.busy.value || this.joining) return;
    const release = this.claim();
    this.joining = true;
    this.keyFailed.value = false;
    const gen = this.generation;
    const stillHere = () => gen === this.generation && this.screen.value.kind === 'join';
    try {
      if (linkNamesOfficialRelay(link) && !this.ownOfficialRelay()) {
        this.provisioning.value = true;
        const p = await this.trustBridge.relayProvision(OFFICIAL_RELAY);
        if (!stillHere()) return;
        batch(() => {
          this.provisioning.value = false;
          this.keyFailed.value = !p.ok || p.value !== 'registered';
        });
      }
      let r = await this.bridge.pairJoin(link);
      if (r.ok && typeof r.value?.handle !== 'string') r = { ok: false, error: { error: 'notApplicable' } };
      if (!stillHere()) {
        if (r.ok && r.value?.handle) {
          this.replacedHandles.add(r.value.handle);
          await this.bridge.pairCancel(r.value.handle);
        }
        return;
      }
      if (r.ok) {
        this.screen.value = { kind: 'pairing', handle: r.value.handle, role: 'joiner', seen: false };
        this.sync(this.view);
        return;
      }
      const code = r.error.error === 'engine' ? r.error.code : null;
      if (code === 'E_IPC_INVALID_PARAMS') this.screen.value = { kind: 'join', error: 'notLink', failure: null };
      else if (code === 'E_PAIRING_CONSUMED') this.screen.value = { kind: 'ending', ending: endingFor(code, 'joiner') };
      else if (code === 'E_POLICY_DENIED') this.screen.value = { kind: 'inProgress' };
      else this.screen.value = { kind: 'join', error: 'failed', failure: failureText(r.error) };
    } finally {
      this.joining = false;
      this.provisioning.value = false;
      release();
    }
  }

  async decide(accept) {
    const s = this.screen.value;
    if (s.kind !== 'pairing' || this.busy.value) return;
    const row = this.row(s.handle);
    if (!row || row.state !== 'sas') return;
    const release = this.claim();
    (accept ? this.decided : this.rejected).add(s.handle);
    const r = await this.bridge.pairConfirm(s.handle, accept);
    if (!r.ok) {
      this.rejected.delete(s.handle);
      if (!(r.error.error === 'engine' && MOVED_ON.includes(r.error.code))) {
        this.decided.delete(s.handle);
        this.actionError.value = failureText(r.error);
      }
    }
    release();
  }

  async cancel() {
    const s = this.screen.value;
    if (s.kind === 'pairing') {
      const row = this.row(s.handle);
      if (!mayCancel(s.role, row?.state) || this.busy.value) return;
      const release = this.claim();
      const atSas = row?.state === 'sas';
      if (atSas) this.rejected.add(s.handle);
      const r = await this.bridge.pairCancel(s.handle);
      if (!r.ok) {
        if (atSas) this.rejected.delete(s.handle);
        if (!(r.error.error === 'engine' && MOVED_ON.includes(r.error.code))) this.actionError.value = failureText(r.error);
      }
      release();
      return;
    }
    if (s.kind === 'invite' && s.phase === 'shown') {
      const handle = s.invite.handle;
      this.close();
      this.replacedHandles.add(handle);
      await this.bridge.pairCancel(handle);
      return;
    }
    this.close();
  }

  async copyLink() {
    const s = this.screen.value;
    if (s.kind !== 'invite' || s.phase !== 'shown' || !s.invite.canCopy) return;
    const r = await this.bridge.pairCopyLink(s.invite.handle);
    const now = this.screen.value;
    if (now.kind !== 'invite' || now.invite?.handle !== s.invite.handle) return;
    if (r.ok) {
      batch(() => {
        this.actionError.value = null;
        this.screen.value = { ...now, copied: true };
      });
    } else {
      this.actionError.value = r.error.error === 'copyUnavailable' ? 'copyUnavailable' : failureText(r.error);
    }
  }

  async finish(change) {
    const s = this.screen.value;
    if (s.kind !== 'done') return;
    if (s.saveFailed || Object.keys(change).length === 0) {
      this.close();
      return;
    }
    if (this.busy.value) return;
    const release = this.claim();
    const r = await this.bridge.peerSetPolicy(s.peer.peerId, change);
    release();
    if (this.screen.value !== s) return;
    if (r.ok) this.close();
    else this.screen.value = { ...s, saveFailed: true };
  }

  close() {
    this.resetTransient();
    this.screen.value = CLOSED;
    this.sync(this.view);
  }
}
