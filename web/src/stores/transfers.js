// Transfer rows: the live list, the history pages, progress, per-row actions and the result
// notice of the last send.
import { signal, computed, batch } from '@preact/signals-core';

export const rowKey = (r) => `${r.direction}:${r.peerId}:${r.transferId}`;
const TERMINAL = new Set(['completed', 'cancelled', 'failed']);
export const isTerminal = (r) => TERMINAL.has(r.state);
export const needsYou = (r) => r.direction === 'incoming' && r.state === 'pendingAccept';
const moving = (r) => r.state === 'receiving' || r.state === 'sending';

// b is newer than a: later, or as late and finished while a is not.
export const isNewer = (b, a) =>
  b.updatedAt > a.updatedAt || (b.updatedAt === a.updatedAt && isTerminal(b) && !isTerminal(a));

export const isActive = (r) => !isTerminal(r) && !needsYou(r) && r.state !== 'queued';

export function matchesFilter(r, filter) {
  switch (filter) {
    case 'active':
      return isActive(r);
    case 'needsYou':
      return needsYou(r);
    case 'finished':
      return isTerminal(r);
    default:
      return true;
  }
}

const group = (r) => (needsYou(r) ? 0 : isTerminal(r) ? 2 : 1);
export function compareRows(a, b) {
  const g = group(a) - group(b);
  if (g) return g;
  const byTime = group(a) === 2 ? b.updatedAt - a.updatedAt : a.createdAt - b.createdAt;
  if (byTime) return byTime;
  return a.transferId < b.transferId ? -1 : a.transferId > b.transferId ? 1 : 0;
}

export function countRows(rows) {
  const c = { waiting: 0, active: 0, sending: 0, receiving: 0 };
  for (const r of rows) {
    if (isTerminal(r)) continue;
    if (needsYou(r)) c.waiting += 1;
    if (isActive(r)) c.active += 1;
    if (r.direction === 'outgoing' && r.state !== 'queued' && r.state !== 'pendingAccept') c.sending += 1;
    if (r.direction === 'incoming' && !needsYou(r)) c.receiving += 1;
  }
  return c;
}

export function rowActions(r) {
  if (isTerminal(r)) return r.direction === 'incoming' && r.state === 'completed' && r.hasPath ? ['reveal'] : [];
  if (r.direction === 'incoming') {
    if (r.state === 'pendingAccept') return ['reject', 'accept'];
    if (r.state === 'receiving') return ['pause', 'cancel'];
    // Paused by us, or waiting for the other device's offer (resume asks for it again);
    // only the sender lifts its own pause.
    if (r.state === 'paused') return r.receiverPaused || !r.senderPaused ? ['resume', 'cancel'] : ['cancel'];
    return ['cancel'];
  }
  if (['offered', 'pendingAccept', 'sending', 'awaitingVerify'].includes(r.state))
    return r.senderPaused ? ['resume', 'cancel'] : ['pause', 'cancel'];
  if (r.state === 'paused' || r.state === 'queued') return r.senderPaused ? ['resume', 'cancel'] : ['cancel'];
  return ['cancel'];
}

// The offset to show: the row's own, or the durable offset of its last progress report.
export const shownOffset = (row, progress) => Math.max(row.offset, progress?.durable ?? 0);

// A rate and a time left hold only while bytes move: once nothing has moved for this long,
// the engine's last rate is old news and none is shown.
export const STALL_MS = 2000;
export function shownRate(progress, now) {
  if (!progress || !(progress.rate > 0)) return 0;
  return now - progress.movedAt < STALL_MS ? progress.rate : 0;
}

const MAX_PAGES = 10000;

export class TransferListStore {
  constructor(bridge, { now = () => Date.now(), canTakeDrop = () => false, onDrop = () => {} } = {}) {
    this.bridge = bridge;
    this.now = now;
    this.canTakeDrop = canTakeDrop;
    this.onDrop = onDrop;
    this.rows = signal(new Map());
    this.progress = signal(new Map());
    this.errors = signal(new Map());
    this.busy = signal(new Set());
    this.filter = signal('all');
    this.device = signal(null);
    this.clearedAt = signal(null);
    this.picked = signal({});
    this.loading = signal(false);
    this.hasMore = signal(false);
    this.loadError = signal(false);
    this.offerOpen = signal(null);
    this.notice = signal(null);
    this.sending = signal(false);
    this.cursor = null;
    this.historyDevice = null;
    this.historyLoading = false;
    this.generation = 0;
    this.historyRead = 0;
    this.touched = null;
    this.stopped = false;
    this.unsubs = [];

    this.visible = computed(() => {
      const device = this.device.value;
      const filter = this.filter.value;
      const cleared = this.clearedAt.value;
      const out = [];
      for (const r of this.rows.value.values()) {
        if (device !== null && r.peerId !== device) continue;
        if (!matchesFilter(r, filter)) continue;
        if (cleared !== null && isTerminal(r) && r.updatedAt <= cleared) continue;
        out.push(r);
      }
      return out.sort(compareRows);
    });
    this.offers = computed(() =>
      [...this.rows.value.values()]
        .filter(needsYou)
        .sort((a, b) => a.createdAt - b.createdAt || (a.transferId < b.transferId ? -1 : 1)),
    );
    this.counts = computed(() => countRows(this.rows.value.values()));
    this.finishedShown = computed(() => {
      const cleared = this.clearedAt.value;
      let n = 0;
      for (const r of this.rows.value.values()) if (isTerminal(r) && (cleared === null || r.updatedAt > cleared)) n += 1;
      return n;
    });
  }

  start() {
    const b = this.bridge;
    this.unsubs.push(
      b.onTransfer((p) => p?.transfer && this.put(p.transfer, 'live')),
      b.onProgress((p) => this.report(p)),
      b.onReset(() => this.load()),
      b.onDrop((p) => this.dropped(p)),
      b.onAttention((id) => this.attention(id)),
    );
    return this.load();
  }

  stop() {
    this.stopped = true;
    this.generation += 1;
    this.historyRead += 1;
    for (const u of this.unsubs.splice(0)) u();
  }

  put(row, kind) {
    const key = rowKey(row);
    const held = this.rows.value.get(key);
    if (held) {
      if (kind === 'history' && !isNewer(row, held)) return;
      if (kind === 'live' && isNewer(held, row)) return;
    }
    batch(() => {
      const rows = new Map(this.rows.value);
      rows.set(key, row);
      this.rows.value = rows;
      if (held && held.updatedAt !== row.updatedAt && this.errors.value.has(key)) {
        const errors = new Map(this.errors.value);
        errors.delete(key);
        this.errors.value = errors;
      }
      if (!moving(row) && this.progress.value.has(key)) {
        const progress = new Map(this.progress.value);
        progress.delete(key);
        this.progress.value = progress;
      }
    });
    if (kind === 'live' && this.touched) this.touched.add(key);
  }

  report(p) {
    if (!p) return;
    const key = `${p.incoming ? 'incoming' : 'outgoing'}:${p.peerId}:${p.transferId}`;
    const row = this.rows.value.get(key);
    if (!row || !moving(row)) return;
    const held = this.progress.value.get(key);
    const movedAt = !held || held.transferred !== p.transferred ? this.now() : held.movedAt;
    const progress = new Map(this.progress.value);
    progress.set(key, { ...p, movedAt });
    this.progress.value = progress;
  }

  async load() {
    const gen = ++this.generation;
    this.historyRead += 1;
    this.historyLoading = false;
    batch(() => {
      this.progress.value = new Map();
      this.errors.value = new Map();
      this.loadError.value = false;
      this.loading.value = true;
    });
    this.touched = new Set();
    const collected = new Map();
    let cursor = null;
    for (let page = 0; page < MAX_PAGES; page += 1) {
      const r = await this.bridge.list({ direction: null, peerId: null, includeTerminal: false, cursor });
      if (this.stopped || gen !== this.generation) return;
      if (!r.ok) {
        batch(() => {
          this.loading.value = false;
          if (r.error.error !== 'unavailable') this.loadError.value = true;
        });
        this.touched = null;
        return;
      }
      for (const item of r.value?.items ?? []) collected.set(rowKey(item), item);
      cursor = r.value?.next ?? null;
      if (cursor === null) break;
    }
    const touched = this.touched;
    this.touched = null;
    const rows = new Map(this.rows.value);
    for (const [key, row] of collected) {
      const held = rows.get(key);
      if (!held || (touched.has(key) ? isNewer(row, held) : !(held.updatedAt > row.updatedAt))) rows.set(key, row);
    }
    for (const [key, row] of rows) {
      if (!isTerminal(row) && !collected.has(key) && !touched.has(key)) rows.delete(key);
    }
    batch(() => {
      this.rows.value = rows;
      this.loading.value = false;
    });
    this.cursor = null;
    this.historyDevice = this.device.value;
    return this.more();
  }

  async more() {
    if (this.historyLoading || this.stopped) return;
    const ticket = ++this.historyRead;
    this.historyLoading = true;
    this.loading.value = true;
    const r = await this.bridge.list({
      direction: null,
      peerId: this.historyDevice,
      includeTerminal: true,
      cursor: this.cursor,
    });
    if (this.stopped || ticket !== this.historyRead) return;
    this.historyLoading = false;
    batch(() => {
      this.loading.value = false;
      if (!r.ok) {
        if (r.error.error !== 'unavailable') this.loadError.value = true;
        return;
      }
      for (const item of r.value?.items ?? []) this.put(item, 'history');
      this.cursor = r.value?.next ?? null;
      this.hasMore.value = this.cursor !== null;
    });
  }

  chooseDevice(peerId) {
    this.device.value = peerId;
    this.historyDevice = peerId;
    this.cursor = null;
    this.historyRead += 1;
    this.historyLoading = false;
    return this.more();
  }

  async act(row, action) {
    const key = rowKey(row);
    if (this.busy.value.has(key)) return;
    this.busy.value = new Set(this.busy.value).add(key);
    this.setError(key, null);
    const b = this.bridge;
    const r =
      action === 'reveal'
        ? await b.reveal(row.peerId, row.transferId)
        : action === 'pause'
          ? await b.pause(row.peerId, row.transferId, row.direction)
          : action === 'resume'
            ? await b.resume(row.peerId, row.transferId, row.direction)
            : await b.cancel(row.peerId, row.transferId, row.direction);
    if (this.stopped) return r;
    if (!r.ok) this.setError(key, r.error);
    const busy = new Set(this.busy.value);
    busy.delete(key);
    this.busy.value = busy;
    return r;
  }

  setError(key, error) {
    const errors = new Map(this.errors.value);
    if (error) errors.set(key, error);
    else errors.delete(key);
    this.errors.value = errors;
  }

  accept(row, destinationId) {
    return this.bridge.accept(row.peerId, row.transferId, destinationId ?? null);
  }

  openOffer(row) {
    this.offerOpen.value = rowKey(row);
  }
  closeOffer() {
    this.offerOpen.value = null;
  }
  clearFinished() {
    this.clearedAt.value = this.now();
  }
  toggle(peerId, picked) {
    this.picked.value = { ...this.picked.value, [peerId]: picked };
  }

  // Trusted peers, each picked by the user's choice or, untouched, by being online.
  targets(peers) {
    const picked = this.picked.value;
    return peers
      .filter((p) => p.state === 'trusted')
      .map((p) => ({ peer: p, picked: picked[p.peerId] ?? (p.link === 'direct' || p.link === 'relay') }));
  }

  async chooseFiles(peers) {
    if (this.sending.value) return;
    const ids = this.targets(peers)
      .filter((x) => x.picked)
      .map((x) => x.peer.peerId);
    if (ids.length === 0) {
      this.notice.value = { kind: 'noTargets' };
      return;
    }
    this.sending.value = true;
    const r = await this.bridge.chooseFiles(ids);
    if (this.stopped) return;
    this.sending.value = false;
    this.finishSend(r.ok ? r.value : r.error);
  }

  finishSend(result) {
    if (!result || typeof result !== 'object') return;
    if (typeof result.error === 'string') this.notice.value = { kind: 'error', error: result };
    else if (!result.failedTotal && !result.folders) this.notice.value = null;
    else this.notice.value = { kind: 'report', summary: result };
  }

  dismissNotice() {
    this.notice.value = null;
  }

  dropped(drop) {
    if (!drop || this.offerOpen.value !== null || !this.canTakeDrop()) return;
    this.onDrop(drop);
  }

  attention(id) {
    if (typeof id !== 'string' || !id.startsWith('offer:')) return;
    const tid = id.slice('offer:'.length);
    for (const r of this.rows.value.values()) {
      if (needsYou(r) && r.transferId === tid) {
        this.offerOpen.value = rowKey(r);
        return;
      }
    }
  }
}
