// Recent clipboard activity (no content) and the dialog that fetches one received text.
import { signal, batch } from '@preact/signals-core';

export class ClipboardActivityStore {
  constructor(bridge) {
    this.bridge = bridge;
    this.rows = signal([]);
    this.dialog = signal(null);
    this.ticket = 0;
    this.stopped = false;
    this.unsubs = [];
  }

  async start() {
    this.unsubs.push(
      this.bridge.onActivity((row) => this.add(row)),
      this.bridge.onReset(() => {
        this.ticket += 1;
        batch(() => {
          this.rows.value = [];
          this.dialog.value = null;
        });
      }),
    );
    const rows = await this.bridge.activity();
    if (this.stopped) return;
    for (let i = rows.length - 1; i >= 0; i -= 1) this.add(rows[i]);
  }

  stop() {
    this.stopped = true;
    this.ticket += 1;
    for (const u of this.unsubs.splice(0)) u();
  }

  add(row) {
    if (!row || typeof row.seq !== 'number') return;
    if (this.rows.value.some((r) => r.seq === row.seq)) return;
    this.rows.value = [...this.rows.value, row].sort((a, b) => b.seq - a.seq);
  }

  latestReceived() {
    return this.rows.value.find((r) => r.kind === 'received') ?? null;
  }

  async open(row) {
    const ticket = ++this.ticket;
    this.dialog.value = { state: 'loading', row };
    const r = await this.bridge.get(row.eventId);
    if (this.stopped || ticket !== this.ticket) return;
    if (r.ok && r.value) this.dialog.value = { state: 'text', item: r.value, row };
    else if (r.ok || r.error.error === 'notFound') this.dialog.value = { state: 'replaced', row, loading: false };
    else this.dialog.value = { state: 'failed', row, error: r.error };
  }

  async showLatest() {
    const d = this.dialog.value;
    if (!d || d.state !== 'replaced' || d.loading) return;
    const ticket = ++this.ticket;
    this.dialog.value = { ...d, loading: true };
    const r = await this.bridge.get(null);
    if (this.stopped || ticket !== this.ticket) return;
    if (r.ok && r.value) {
      const row = this.rows.value.find((x) => x.kind === 'received' && x.eventId === r.value.eventId) ?? null;
      this.dialog.value = { state: 'text', item: r.value, row };
    } else if (r.ok) {
      this.dialog.value = { state: 'none', row: d.row };
    } else {
      this.dialog.value = { state: 'failed', row: d.row, error: r.error };
    }
  }

  close() {
    this.ticket += 1;
    this.dialog.value = null;
  }
}
