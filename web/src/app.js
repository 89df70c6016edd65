// The root component: stores, navigation, engine status, banners and which dialog is in front.
import { html, AppContext, Dot, Banner, Cut, Icon } from './ui.js';
import { useEffect, useLayoutEffect, useMemo } from 'preact/hooks';
import { signal, computed, batch } from '@preact/signals';
import { t } from './texts.js';
import { TransferListStore } from './stores/transfers.js';
import { SendStore } from './stores/send.js';
import { UpdateCardStore } from './stores/update.js';
import { ClipboardActivityStore } from './stores/clipboard.js';
import { PairingFlow } from './stores/pairing.js';
import { DevicesPage, DeviceDetail, RevokeDialog } from './screens/devices.js';
import { TransfersPage, OfferDialog, SendToDialog } from './screens/transfers.js';
import { PairingDialog } from './screens/pairing.js';
import { ClipboardPage, ClipboardTextDialog } from './screens/clipboard.js';
import { RelaysPage } from './screens/relays.js';
import { SettingsPage } from './screens/settings.js';
import { FullPage, ResetDialog, ResetReport } from './screens/recovery.js';
import { UpdateBanners } from './screens/updates.js';
import { SendBanners } from './screens/sending.js';

export const PAGES = ['devices', 'transfers', 'clipboard', 'relays', 'settings'];

// The view rule: a snapshot replaces the held one unless its revision is lower.
export const acceptsSnapshot = (held, next) => !!next && (!held || next.revision >= held.revision);

// Where a tray attention id goes besides the transfer store: 'repair' (devices page and the
// pairing dialog, unless the revoke or reset dialog is open), 'pairing', or nowhere.
export function routeAttention(id, { revokeOpen, resetOpen }) {
  if (typeof id !== 'string') return null;
  if (id.startsWith('repair:')) return revokeOpen || resetOpen ? null : 'repair';
  return 'pairing';
}

export function statusLine(view, tried) {
  const modeText = () => t(view.mode === 'attached' ? 'engine.attached' : 'engine.embedded');
  if (!view) return tried ? ['off', t('engine.failed'), t('engine.failedDetail')] : ['off', t('engine.starting'), t('engine.startingDetail')];
  if (view.phase === 'starting') return ['off', t('engine.starting'), t('engine.startingDetail')];
  if (view.phase === 'failed') return ['bad', t('engine.failed'), t('engine.failedDetail')];
  if (view.connection === 'reconnecting') return ['warn', t('engine.reconnecting'), t('engine.reconnectingDetail')];
  if (view.conditions?.length) return ['warn', t('engine.attention'), modeText()];
  return ['ok', t('engine.syncing'), modeText()];
}

// Banners of the engine state, in order: {key, tone, icon, title, detail, hint, retry}.
export function engineBanners(view, tray) {
  const out = [];
  if (!view) return out;
  if (view.mode === 'attached' && view.connection === 'reconnecting') {
    out.push({
      key: 'reconnecting',
      tone: 'warn',
      icon: 'warn',
      title: t('banner.reconnecting'),
      detail: ` ${t('banner.reconnectingAttempt', view.reconnectAttempt)}`,
      hint: t('banner.reconnectingHint'),
      retry: true,
    });
  } else if (view.mode === 'attached') {
    out.push({ key: 'attached', tone: 'info', icon: 'info', title: t('banner.attached'), detail: ` ${t('banner.attachedDetail')}` });
  }
  if (tray === 'unavailable') {
    out.push({
      key: 'noTray',
      tone: 'warn',
      icon: 'warn',
      title: t('banner.noTray.title'),
      detail: t(view.mode === 'attached' ? 'banner.noTray.detailAttached' : 'banner.noTray.detail'),
      hint: t('banner.noTray.hint'),
    });
  }
  (view.conditions ?? []).forEach((c, i) => {
    let group;
    let tone = 'bad';
    if (c === 'keyStoreUnreachable') group = `banner.keyStore.${view.platform === 'windows' ? 'windows' : view.platform === 'macos' ? 'macos' : 'other'}`;
    else if (c === 'storageFailure') group = 'banner.storageFailure';
    else {
      group = 'banner.clipboardBackendFailed';
      tone = 'warn';
    }
    out.push({ key: `c${i}`, tone, icon: 'warn', title: t(`${group}.title`), detail: t(`${group}.detail`), hint: t(`${group}.hint`) });
  });
  return out;
}

function createState() {
  return {
    view: signal(null),
    page: signal('devices'),
    selectedPeer: signal(null),
    revokeTarget: signal(null),
    snapshotTried: signal(false),
    tray: signal(null),
    trayEvent: false,
    version: signal(null),
    resetOpen: signal(null),
    resetReport: signal(null),
  };
}

export function App(props) {
  const { bridge, transferBridge, trustBridge, clipboardBridge, updateBridge, sendBridge } = props;
  const ctx = useMemo(() => {
    const st = createState();
    const transfers = new TransferListStore(transferBridge, {
      canTakeDrop: () => st.page.value === 'transfers',
      onDrop: (drop) => send.startDropped(drop),
    });
    const send = new SendStore(sendBridge, {
      onResult: (result) => {
        transfers.finishSend(result);
        if (result && (typeof result.error === 'string' || result.failedTotal > 0 || result.folders > 0)) go('transfers');
      },
    });
    const go = (page) =>
      batch(() => {
        st.page.value = page;
        st.selectedPeer.value = null;
      });
    const pairing = new PairingFlow(bridge, trustBridge);
    const c = {
      st,
      go,
      bridge,
      transferBridge,
      trustBridge,
      clipboardBridge,
      updateBridge,
      sendBridge,
      transfers,
      send,
      updates: new UpdateCardStore(updateBridge),
      clipboard: new ClipboardActivityStore(clipboardBridge),
      pairing,
    };
    c.openPairing = () => pairing.openDialog();
    c.takeSnapshot = (snap) => {
      if (!acceptsSnapshot(st.view.peek(), snap)) return;
      st.view.value = snap;
      pairing.sync(snap);
      const peers = snap.peers ?? [];
      const sel = st.selectedPeer.peek();
      if (sel && !peers.some((p) => p.peerId === sel && p.state !== 'revoked')) st.selectedPeer.value = null;
      const rev = st.revokeTarget.peek();
      if (rev && !peers.some((p) => p.peerId === rev)) st.revokeTarget.value = null;
    };
    c.modalOpen = computed(
      () =>
        pairing.screen.value.kind !== 'closed' ||
        st.revokeTarget.value !== null ||
        st.resetOpen.value !== null ||
        transfers.offerOpen.value !== null ||
        send.choose.value !== null ||
        c.clipboard.dialog.value !== null,
    );
    return c;
  }, []);

  useEffect(() => {
    const { st, transfers, clipboard, updates, send, pairing } = ctx;
    let alive = true;
    transfers.start();
    clipboard.start();
    updates.start();
    send.start();
    const unsubs = [
      bridge.onState((snap) => ctx.takeSnapshot(snap)),
      bridge.onTray((text) => {
        st.trayEvent = true;
        st.tray.value = text;
      }),
      bridge.onPairingDone((p) => pairing.onDone(p)),
      bridge.onAttention((id) => {
        const route = routeAttention(id, { revokeOpen: st.revokeTarget.peek() !== null, resetOpen: st.resetOpen.peek() !== null });
        if (route === 'repair') {
          ctx.go('devices');
          pairing.openDialog();
        } else if (route === 'pairing') {
          pairing.attention(id);
        }
      }),
    ];
    const onKey = (e) => {
      if (e.key === 'Escape' && !e.defaultPrevented && send.pending.peek()) {
        e.preventDefault();
        send.cancel();
      }
    };
    window.addEventListener('keydown', onKey);
    (async () => {
      const snap = await bridge.snapshot();
      if (!alive) return;
      if (snap) ctx.takeSnapshot(snap);
      st.snapshotTried.value = true;
      const tray = await bridge.tray();
      if (!alive) return;
      if (!st.trayEvent) st.tray.value = tray;
      const version = await bridge.version();
      if (alive) st.version.value = version;
    })();
    return () => {
      alive = false;
      window.removeEventListener('keydown', onKey);
      for (const u of unsubs) u();
      transfers.stop();
      clipboard.stop();
      send.stop();
      updates.close();
      pairing.close();
    };
  }, []);

  return html`<${AppContext.Provider} value=${ctx}><${Shell} ctx=${ctx} /><//>`;
}

function Shell({ ctx }) {
  const { st, pairing, transfers, send, clipboard } = ctx;
  const view = st.view.value;
  if (view && view.phase !== 'running') {
    return html`<div class="full-wrap">
      <${FullPage} view=${view} />
      ${st.resetOpen.value && html`<${ResetDialog} form=${st.resetOpen.value} />`}
    </div>`;
  }
  const modal = ctx.modalOpen.value;
  const pairingOpen = pairing.screen.value.kind !== 'closed';
  const revoke = st.revokeTarget.value;
  const resetOpen = st.resetOpen.value;
  const offerShown = transfers.offerOpen.value !== null && revoke === null && resetOpen === null;
  const sendToShown = send.choose.value !== null && !offerShown && revoke === null && resetOpen === null && !pairingOpen;
  const clipShown = clipboard.dialog.value !== null && !offerShown && !sendToShown && revoke === null && resetOpen === null && !pairingOpen;
  const updatesAllowed =
    view?.phase === 'running' && !pairingOpen && resetOpen === null && revoke === null && !offerShown && clipboard.dialog.value === null;
  return html`<div class="layout">
    <${Nav} ctx=${ctx} inert=${modal} />
    <main class="main" inert=${modal}>
      <${SendBanners} />
      ${st.resetReport.value && html`<${ResetReport} report=${st.resetReport.value} onDismiss=${() => (st.resetReport.value = null)} />`}
      ${engineBanners(view, st.tray.value).map(
        (b) => html`<${Banner} key=${b.key} tone=${b.tone} icon=${b.icon} title=${b.title} detail=${b.detail} hint=${b.hint}>
          ${b.retry && html`<button class="button" onClick=${() => ctx.bridge.retry()}>${t('banner.retryNow')}</button>`}
        <//>`,
      )}
      ${updatesAllowed && html`<${UpdateBanners} view=${view} />`}
      <${Page} ctx=${ctx} view=${view} />
    </main>
    ${pairingOpen && html`<${PairingDialog} flow=${pairing} />`}
    ${resetOpen && html`<${ResetDialog} form=${resetOpen} />`}
    ${revoke && !resetOpen && html`<${RevokeDialog} peerId=${revoke} />`}
    ${offerShown && html`<${OfferDialog} />`}
    ${sendToShown && html`<${SendToDialog} />`}
    ${clipShown && html`<${ClipboardTextDialog} />`}
  </div>`;
}

function Nav({ ctx, inert }) {
  const { st, transfers } = ctx;
  const view = st.view.value;
  const [tone, title, detail] = statusLine(view, st.snapshotTried.value);
  const waiting = transfers.counts.value.waiting;
  return html`<aside class="side" inert=${inert}>
    <div class="brand">${t('app.name')}</div>
    <nav aria-label=${t('nav.label')}>
      <ul class="nav-list">
        ${PAGES.map(
          (p) => html`<li key=${p}>
            <button class=${`nav-item ${st.page.value === p ? 'current' : ''}`} aria-current=${st.page.value === p ? 'page' : undefined} onClick=${() => ctx.go(p)}>
              <span>${t(`nav.${p}`)}</span>
              ${p === 'transfers' && waiting > 0 && html`<span class="badge" aria-label=${t('transfers.waitingForYou', waiting)}>${waiting}</span>`}
            </button>
          </li>`,
        )}
      </ul>
    </nav>
    <div class="side-foot">
      <button class="me" onClick=${() => ctx.go('settings')}>
        <${Icon} name="computer" />
        <span class="me-text"><span class="me-name"><${Cut} text=${view?.own?.name} /></span><span class="me-sub">${t('me.thisDevice')}</span></span>
      </button>
      <div class="status" role="status">
        <${Dot} tone=${tone} />
        <div><div class="status-title">${title}</div><div class="status-detail">${detail}</div></div>
      </div>
      ${st.version.value && html`<div class="version">${t('app.versionLine', st.version.value)}</div>`}
    </div>
  </aside>`;
}

function Page({ ctx, view }) {
  const { st } = ctx;
  const page = st.page.value;
  const sel = st.selectedPeer.value;
  // The window scrolls, not the screen: a screen would open where the one before was left.
  useLayoutEffect(() => window.scrollTo(0, 0), [page, sel]);
  if (!view) {
    return html`<section class="page">
      <h1 id="page-heading" tabindex="-1">${PAGES.includes(page) ? t(`nav.${page}`) : ''}</h1>
      ${st.snapshotTried.value && html`<div class="card"><p>${t('devices.engineMissing')}</p></div>`}
    </section>`;
  }
  if (page === 'devices') {
    const peer = sel && view.peers.find((p) => p.peerId === sel && p.state !== 'revoked');
    return peer ? html`<${DeviceDetail} view=${view} peer=${peer} />` : html`<${DevicesPage} view=${view} />`;
  }
  if (page === 'transfers') return html`<${TransfersPage} view=${view} />`;
  if (page === 'clipboard') return html`<${ClipboardPage} view=${view} />`;
  if (page === 'relays') return html`<${RelaysPage} view=${view} />`;
  if (page === 'settings') return html`<${SettingsPage} view=${view} />`;
  return html`<section class="page"><p>${t('pages.later')}</p></section>`;
}
