// The update card and the install state, with the failure marks of the operations on them.
import { signal, computed, batch } from '@preact/signals-core';

// The install line: null, or {phase, version, percent?, code?}.
export function installLine(install, applying) {
  if (!install || install.phase === 'idle') return null;
  if (install.phase === 'downloading') {
    const total = install.total;
    const percent = total ? Math.min(100, Math.floor((install.received * 100) / total)) : null;
    return { phase: 'downloading', version: install.version ?? null, percent };
  }
  if (install.phase === 'failed') return { phase: 'failed', version: install.version ?? null, code: install.code };
  if (applying) return { phase: 'restarting', version: install.version ?? null };
  return { phase: install.phase, version: install.version ?? null };
}

export class UpdateCardStore {
  constructor(bridge) {
    this.bridge = bridge;
    this.card = signal(null);
    this.install = signal(null);
    this.failed = signal(new Set());
    this.busy = signal(false);
    this.checkBusy = signal(false);
    this.applying = signal(false);
    this.offerReported = false;
    this.closed = false;
    this.unsubs = [];
    this.line = computed(() => installLine(this.install.value, this.applying.value));
  }

  async start() {
    let cardEvent = false;
    this.unsubs.push(
      this.bridge.onChange((c) => {
        cardEvent = true;
        this.acceptCard(c);
      }),
    );
    const card = await this.bridge.get();
    if (this.closed) return;
    if (card && !cardEvent) this.acceptCard(card);
    let installEvent = false;
    this.unsubs.push(
      this.bridge.onInstallChange((s) => {
        installEvent = true;
        this.acceptInstall(s);
      }),
    );
    const install = await this.bridge.installGet();
    if (this.closed) return;
    if (install && !installEvent) this.acceptInstall(install);
  }

  close() {
    this.closed = true;
    for (const u of this.unsubs.splice(0)) u();
  }

  acceptCard(c) {
    if (!c || typeof c !== 'object') return;
    const held = this.card.value;
    if (held && held.seq > c.seq) return;
    batch(() => {
      if (!held || c.seq > held.seq || c.lastChecked !== held.lastChecked) this.failed.value = new Set();
      this.card.value = c;
    });
  }

  acceptInstall(s) {
    if (!s || typeof s !== 'object') return;
    const held = this.install.value;
    if (held && held.seq > s.seq) return;
    batch(() => {
      if (!held || s.seq > held.seq) this.mark('apply', false);
      this.install.value = s;
    });
  }

  mark(name, on) {
    const next = new Set(this.failed.value);
    if (on) next.add(name);
    else next.delete(name);
    this.failed.value = next;
  }

  async change(markName, run) {
    if (this.busy.value) return;
    this.busy.value = true;
    const r = await run();
    if (this.closed) return;
    batch(() => {
      this.busy.value = false;
      if (r.ok) this.acceptCard(r.value);
      this.mark(markName, !r.ok);
    });
  }

  setEnabled(on) {
    return this.change('switch', () => this.bridge.setEnabled(on));
  }
  turnOn() {
    return this.change('offer', () => this.bridge.setEnabled(true));
  }
  dismiss(kind) {
    return this.change(kind, () => this.bridge.dismiss(kind));
  }

  async checkNow() {
    if (this.checkBusy.value || this.card.value?.checking) return;
    this.checkBusy.value = true;
    const r = await this.bridge.checkNow();
    if (this.closed) return;
    batch(() => {
      this.checkBusy.value = false;
      if (r.ok) this.acceptCard(r.value);
      this.mark('check', !r.ok);
    });
  }

  async open(page) {
    const run = {
      download: this.bridge.openDownloadPage,
      privacy: this.bridge.openPrivacyPage,
      help: this.bridge.openHelpPage,
      terms: this.bridge.openTermsPage,
    }[page];
    const r = await run();
    if (!this.closed) this.mark(page, !r.ok);
  }

  async offerShown() {
    if (this.offerReported) return;
    this.offerReported = true;
    const card = await this.bridge.offerShown();
    if (!this.closed && card) this.acceptCard(card);
  }

  async restart() {
    const phase = this.install.value?.phase;
    if ((phase !== 'ready' && phase !== 'busy') || this.applying.value) return;
    this.applying.value = true;
    const r = await this.bridge.installApply();
    if (this.closed) return;
    batch(() => {
      this.applying.value = false;
      this.mark('apply', !r.ok && !['busy', 'refused', 'failed'].includes(r.error.error));
    });
  }
}
