// Mirror of the native send flow: default target, the pending send with its countdown, the
// "Send to…" choice and the busy notice.
import { signal, batch } from '@preact/signals-core';
import { countdown } from '../format.js';

const online = (p) => p.state === 'trusted' && (p.link === 'direct' || p.link === 'relay');

// The "Send to…" list: default first, then last used, then online, then offline peers.
export function chooseOrder(peers, defaultPeerId, lastUsedPeerId) {
  const rank = (p) => (p.peerId === defaultPeerId ? 0 : p.peerId === lastUsedPeerId ? 1 : online(p) ? 2 : 3);
  return peers
    .filter((p) => p.state === 'trusted')
    .map((p, i) => ({ p, i, r: rank(p) }))
    .sort((a, b) => a.r - b.r || a.i - b.i)
    .map(({ p }) => ({ peer: p, online: online(p), isDefault: p.peerId === defaultPeerId }));
}

// Where a drop on the transfers page would go, or null.
export function dropTarget(peers, defaultPeerId) {
  const trusted = peers.filter((p) => p.state === 'trusted');
  if (defaultPeerId) {
    const p = trusted.find((x) => x.peerId === defaultPeerId);
    return p && online(p) ? p : null;
  }
  return trusted.length === 1 && online(trusted[0]) ? trusted[0] : null;
}

export class SendStore {
  constructor(bridge, { now = () => Date.now(), onResult = () => {} } = {}) {
    this.bridge = bridge;
    this.now = now;
    this.onResult = onResult;
    this.defaultPeerId = signal(null);
    this.lastUsedPeerId = signal(null);
    this.pending = signal(null);
    this.busy = signal(false);
    this.choose = signal(null);
    this.chooseError = signal(null);
    this.defaultError = signal(null);
    this.picking = signal(false);
    this.unsubs = [];
    this.stopped = false;
  }

  async start() {
    const b = this.bridge;
    this.unsubs.push(
      b.onPending((p) => {
        if (p) this.pending.value = { ...p, deadline: this.now() + p.seconds * 1000 };
      }),
      b.onEnded((id) => {
        if (this.pending.value && this.pending.value.id === id) this.pending.value = null;
      }),
      b.onChoose((p) =>
        batch(() => {
          this.choose.value = p;
          this.chooseError.value = null;
        }),
      ),
      b.onDone((summary) => this.onResult(summary)),
      b.onFailed((error) => this.onResult(error && typeof error.error === 'string' ? error : { error: 'unavailable' })),
      b.onDefaultChanged((p) => this.takeDefault(p)),
      b.onBusy(() => {
        this.busy.value = true;
      }),
    );
    const d = await b.defaultTarget();
    if (!this.stopped) this.takeDefault(d);
  }

  stop() {
    this.stopped = true;
    for (const u of this.unsubs.splice(0)) u();
  }

  takeDefault(p) {
    batch(() => {
      this.defaultPeerId.value = p?.defaultPeer ?? null;
      this.lastUsedPeerId.value = p?.lastUsed ?? null;
    });
  }

  secondsLeft(now = this.now()) {
    const p = this.pending.value;
    return p ? countdown(p.deadline, now) : 0;
  }

  cancel() {
    const p = this.pending.value;
    if (!p) return;
    this.pending.value = null;
    return this.bridge.cancel(p.id);
  }

  async pick(peerId) {
    const choice = this.choose.value;
    if (!choice || this.picking.value) return;
    batch(() => {
      this.picking.value = true;
      this.chooseError.value = null;
    });
    const r = await this.bridge.choosePick(choice.id, peerId);
    if (this.stopped) return;
    batch(() => {
      this.picking.value = false;
      if (r.ok) {
        this.choose.value = null;
      } else if (r.error.error === 'unavailable' || r.error.error === 'invalid') {
        this.chooseError.value = r.error;
      } else {
        this.choose.value = null;
      }
    });
    if (r.ok) this.onResult(r.value);
    else if (this.choose.value === null) this.onResult(r.error);
  }

  discard() {
    const choice = this.choose.value;
    if (!choice) return;
    batch(() => {
      this.choose.value = null;
      this.chooseError.value = null;
    });
    return this.bridge.chooseDiscard(choice.id);
  }

  async setDefault(peerId) {
    this.defaultError.value = null;
    const r = await this.bridge.setDefault(peerId);
    if (!this.stopped && !r.ok) this.defaultError.value = r.error;
    return r;
  }

  startDropped(drop) {
    return this.bridge.startDropped(drop.dropId, drop.folders);
  }

  dismissBusy() {
    this.busy.value = false;
  }
}
