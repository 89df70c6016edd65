// The transfers page, the offer dialog and the "Send to…" dialog.
import { html, Name, Cut, DeviceName, Dot, Pill, Icon, Dialog, Bar, useApp, useTransfers, useSend, trusted, isOnline } from '../ui.js';
import { useState, useEffect, useRef } from 'preact/hooks';
import { t, tOpt } from '../texts.js';
import { size, progressText, dayAndTime, clock, mark, deviceText } from '../format.js';
import { actionErrorText } from '../errors.js';
import { rowKey, rowActions, isTerminal, needsYou, shownOffset, shownRate, STALL_MS } from '../stores/transfers.js';
import { chooseOrder, dropTarget } from '../stores/send.js';
import { OfferLine, peerDot } from './devices.js';

const sep = ' · ';
export const ROW_HEIGHT = 60;
export const OVERSCAN = 6;

// Which rows a virtual list draws for a scroll offset and a viewport height.
export function visibleRange(count, scrollTop, height = 600) {
  const from = Math.max(0, Math.floor(scrollTop / ROW_HEIGHT) - OVERSCAN);
  const to = Math.min(count, Math.floor((scrollTop + height) / ROW_HEIGHT) + OVERSCAN + 1);
  return [from, to];
}

export function reasonText(row) {
  if (row.state === 'failed' && !row.reason) return t('transfers.reasonOther', 'E_UNKNOWN');
  if (!row.reason || row.reason === 'E_CANCELLED') return null;
  return tOpt(`transfers.reasons.${row.reason}`) ?? t('transfers.reasonOther', row.reason);
}

export function pauseText(row) {
  const incoming = row.direction === 'incoming';
  if (row.receiverPaused && row.pauseReason === 'space') return t(incoming ? 'transfers.pausedSpace' : 'transfers.pausedSpaceOther');
  const mine = incoming ? row.receiverPaused : row.senderPaused;
  const theirs = incoming ? row.senderPaused : row.receiverPaused;
  if (mine) return t('transfers.pausedByYou');
  if (theirs) return t('transfers.pausedByOther');
  return t('transfers.pausedWaiting');
}

const frac = (done, total) => (total === 0 ? 1 : Math.min(1, Math.max(0, done / total)));

// Draws the row again when its rate goes stale, since no report may come to do it.
function useStallRedraw(progress, now) {
  const [, redraw] = useState(0);
  useEffect(() => {
    if (!progress || !(progress.rate > 0)) return undefined;
    const wait = progress.movedAt + STALL_MS - now();
    if (wait <= 0) return undefined;
    const timer = setTimeout(() => redraw((n) => n + 1), wait + 20);
    return () => clearTimeout(timer);
  }, [progress]);
}

function RowStatus({ row, progress }) {
  const transfers = useTransfers();
  useStallRedraw(progress, transfers.now);
  const s = row.state;
  if (isTerminal(row)) {
    const when = dayAndTime(row.updatedAt, Date.now(), t('transfers.today'), t('transfers.yesterday'));
    const reason = reasonText(row);
    const pill =
      s === 'completed'
        ? html`<${Pill} tone="ok">✓ ${t('transfers.completed')}<//>`
        : html`<${Pill} tone="bad">${t(s === 'cancelled' ? 'transfers.cancelled' : 'transfers.failed')}<//>`;
    return html`<div class="row-sub">${pill} ${when}${reason ? `${sep}${reason}` : ''}</div>`;
  }
  if (s === 'pendingAccept')
    return row.direction === 'incoming'
      ? html`<div class="row-sub warn">${t('transfers.waitingForAnswer')}</div>`
      : html`<div class="row-sub">${t('transfers.waitingForOther')}</div>`;
  if (s === 'receiving' || s === 'sending') {
    const done = shownOffset(row, progress);
    return html`<${Bar} fraction=${frac(done, row.fileSize)} label=${mark(row.fileName)} /><div class="row-sub">${progressText(done, row.fileSize, shownRate(progress, transfers.now()))}</div>`;
  }
  if (s === 'paused') return html`<${Bar} tone="warn" fraction=${frac(row.offset, row.fileSize)} label=${mark(row.fileName)} /><div class="row-sub">${pauseText(row)}</div>`;
  if (s === 'verifying') return html`<${Bar} tone="ok" fraction=${1} label=${mark(row.fileName)} /><div class="row-sub">${t('transfers.verifying')}</div>`;
  if (s === 'awaitingVerify') return html`<${Bar} tone="ok" fraction=${1} label=${mark(row.fileName)} /><div class="row-sub">${t('transfers.awaitingVerify')}</div>`;
  const key = { hashing: 'hashing', offered: 'offered', queued: 'queued' }[s] ?? 'unknownState';
  return html`<div class="row-sub">${t(`transfers.${key}`)}</div>`;
}

function TransferRow({ row, view, top }) {
  const transfers = useTransfers();
  const key = rowKey(row);
  const busy = transfers.busy.value.has(key);
  const error = transfers.errors.value.get(key);
  const peer = view.peers.find((p) => p.peerId === row.peerId);
  const progress = transfers.progress.value.get(key);
  const icon = (name, label, action) =>
    html`<button class="icon-button" aria-label=${label} title=${label} disabled=${busy} onClick=${() => transfers.act(row, action)}><${Icon} name=${name} /></button>`;
  const buttons = rowActions(row).map((a) => {
    if (a === 'reject') return html`<button class="button" disabled=${busy} aria-label=${`${t('transfers.reject')} ${mark(row.fileName)}`} onClick=${() => transfers.act(row, 'cancel')}>${t('transfers.reject')}</button>`;
    if (a === 'accept') return html`<button class="button primary" disabled=${busy} onClick=${() => transfers.openOffer(row)}>${t('transfers.acceptDots')}</button>`;
    if (a === 'reveal') return html`<button class="button" disabled=${busy} onClick=${() => transfers.act(row, 'reveal')}>${t('transfers.showInFolder')}</button>`;
    if (a === 'pause') return icon('pause', t('transfers.pauseFile', mark(row.fileName)), 'pause');
    if (a === 'resume') return icon('play', t('transfers.resumeFile', mark(row.fileName)), 'resume');
    return icon('cross', t('transfers.cancelFile', mark(row.fileName)), 'cancel');
  });
  return html`<li class=${`transfer-row ${needsYou(row) ? 'highlight' : ''}`} style=${{ top: `${top}px` }}>
    <${Icon} name=${row.direction === 'incoming' ? 'incoming' : 'outgoing'} />
    <div class="grow">
      <div class="row-title"><${Cut} file text=${row.fileName} /></div>
      <div class="row-meta" title=${`${t(row.direction === 'incoming' ? 'transfers.from' : 'transfers.toDevice')} ${deviceText(peer, view.peers, t('transfers.unknownDevice'))}`}>${t(row.direction === 'incoming' ? 'transfers.from' : 'transfers.toDevice')} <${DeviceName} peer=${peer} peers=${view.peers} fallback=${t('transfers.unknownDevice')} />${sep}${size(row.fileSize)}</div>
      ${error ? html`<div class="error" role="alert">${actionErrorText(error)}</div>` : html`<${RowStatus} row=${row} progress=${progress} />`}
    </div>
    <div class="row-actions">${buttons}</div>
  </li>`;
}

function VirtualList({ rows, view }) {
  const transfers = useTransfers();
  const ref = useRef(null);
  const [scroll, setScroll] = useState({ top: 0, height: 600 });
  const measure = () => {
    const el = ref.current;
    if (el) setScroll({ top: el.scrollTop, height: el.clientHeight || 600 });
  };
  useEffect(measure, []);
  const total = rows.length * ROW_HEIGHT;
  useEffect(() => {
    if (transfers.hasMore.value && !transfers.loading.value && total > scroll.height && total - (scroll.top + scroll.height) <= 360) transfers.more();
  }, [scroll.top, scroll.height, total]);
  const [from, to] = visibleRange(rows.length, scroll.top, scroll.height);
  return html`<div class="vlist" ref=${ref} onScroll=${measure} tabindex="0" role="region" aria-label=${t('transfers.listLabel')} style=${{ height: `${Math.min(total + 2, 600)}px` }}>
    <ul class="vlist-inner" style=${{ height: `${total}px` }}>
      ${rows.slice(from, to).map((r, i) => html`<${TransferRow} key=${rowKey(r)} row=${r} view=${view} top=${(from + i) * ROW_HEIGHT} />`)}
    </ul>
  </div>`;
}

function Notice({ view }) {
  const transfers = useTransfers();
  const n = transfers.notice.value;
  if (!n) return null;
  let body;
  if (n.kind === 'noTargets') body = html`<p>${t('transfers.pickTargets')}</p>`;
  else if (n.kind === 'error') body = html`<p>${actionErrorText(n.error)}</p>`;
  else {
    const s = n.summary;
    const more = s.failedTotal - s.failed.length;
    body = html`${s.folders > 0 && html`<p>${t('transfers.foldersSkipped', s.folders)}</p>`}
      <ul>
        ${s.failed.map((f) => {
          const peer = view.peers.find((p) => p.peerId === f.peerId);
          return html`<li><${Name} text=${f.fileName} />${t('transfers.sendArrow')}<${DeviceName} peer=${peer} peers=${view.peers} fallback=${t('transfers.unknownDevice')} />${t('transfers.sendColon')}${actionErrorText(f.error)}</li>`;
        })}
      </ul>
      ${more > 0 && html`<p>${t('transfers.sendFailedMore', more)}</p>`}`;
  }
  return html`<div class="notice" role="alert">${body}<button class="button" onClick=${() => transfers.dismissNotice()}>${t('transfers.dismiss')}</button></div>`;
}

export function TransfersPage({ view }) {
  const transfers = useTransfers();
  const send = useSend();
  const c = transfers.counts.value;
  const parts = [];
  if (c.sending) parts.push(t('transfers.summarySending', c.sending));
  if (c.receiving) parts.push(t('transfers.summaryReceiving', c.receiving));
  if (c.waiting) parts.push(t('transfers.summaryWaiting', c.waiting));
  const paired = trusted(view.peers);
  const targets = transfers.targets(view.peers);
  const def = send.defaultPeerId.value;
  const drop = dropTarget(view.peers, def);
  const rows = transfers.visible.value;
  const filter = transfers.filter.value;
  const device = transfers.device.value;
  const offers = transfers.offers.value;
  // A select shows its choice cut to its width; the tooltip holds the whole of it.
  const defaultPeer = paired.find((p) => p.peerId === def);
  const defaultTitle = defaultPeer ? t('send.selector.device', deviceText(defaultPeer, view.peers)) : t('send.selector.none');
  const devicePeer = view.peers.find((p) => p.peerId === device && p.state !== 'revoked');
  const deviceTitle = devicePeer ? deviceText(devicePeer, view.peers) : t('transfers.allDevices');
  return html`<section class="page">
    <header class="page-head">
      <div>
        <h1 id="page-heading" tabindex="-1">${t('transfers.title')}</h1>
        <p class="sub">${parts.length ? parts.join(sep) : t('transfers.summaryNone')}</p>
      </div>
      <div class="actions">
        ${paired.length > 0 &&
        html`<label class="choice" for="default-target"><span>${t('send.selector.label')}</span>
          <select id="default-target" class="names" title=${defaultTitle} onChange=${async (e) => {
            const el = e.currentTarget;
            const r = await send.setDefault(el.value || null);
            if (!r.ok) el.value = paired.some((p) => p.peerId === def) ? def : '';
          }}>
            <option value="" selected=${!paired.some((p) => p.peerId === def)}>${t('send.selector.none')}</option>
            ${paired.map((p) => html`<option value=${p.peerId} selected=${p.peerId === def}>${t('send.selector.device', deviceText(p, view.peers))}</option>`)}
          </select></label>`}
        <button class="button primary" disabled=${transfers.sending.value} onClick=${() => transfers.chooseFiles(view.peers)}>${t('transfers.chooseFiles')}</button>
      </div>
    </header>
    <section class="card send-section">
      ${paired.length === 0
        ? html`<p>${t('transfers.noTargets')}</p>`
        : html`<div class="targets" role="group" aria-labelledby="choose-to"><span id="choose-to">${t('send.chooseTo')}</span>
            ${targets.map(
              ({ peer, picked }) => html`<button class="toggle-pill" aria-pressed=${picked ? 'true' : 'false'} onClick=${() => transfers.toggle(peer.peerId, !picked)}>
                <${DeviceName} cut peer=${peer} peers=${view.peers} />${isOnline(peer) ? '' : html`<span class="pill-rest">${sep}${t('transfers.offlineSuffix')}</span>`}
              </button>`,
            )}</div>`}
      <div class="dropzone">
        ${drop
          ? html`<strong>${t('send.dropTo')}<${DeviceName} peer=${drop} peers=${view.peers} /></strong><span class="hint">${t('send.dropStarts')}</span>`
          : html`<strong>${t('transfers.dropTitle')}</strong><span class="hint">${t('transfers.dropHint')}</span>`}
      </div>
      <${Notice} view=${view} />
    </section>
    ${offers.length > 0 &&
    html`<section class="card attention" aria-labelledby="offers-title">
      <h2 id="offers-title">${t('attention.title')}</h2>
      <ul class="rows">${offers.map((r) => html`<${OfferLine} key=${r.transferId} r=${r} view=${view} />`)}</ul>
    </section>`}
    <div class="filters">
      <div role="group" aria-label=${t('transfers.filterLabel')} class="segmented">
        ${[
          ['all', 'filterAll'],
          ['active', 'filterActive'],
          ['needsYou', 'filterNeedsYou'],
          ['finished', 'filterFinished'],
        ].map(([f, k]) => html`<button class="button" aria-pressed=${filter === f ? 'true' : 'false'} onClick=${() => (transfers.filter.value = f)}>${t(`transfers.${k}`)}</button>`)}
      </div>
      <label class="choice" for="device-filter"><span>${t('transfers.deviceFilterLabel')}</span>
        <select id="device-filter" class="names" title=${deviceTitle} onChange=${(e) => transfers.chooseDevice(e.currentTarget.value || null)}>
          <option value="" selected=${device === null}>${t('transfers.allDevices')}</option>
          ${view.peers.filter((p) => p.state !== 'revoked').map((p) => html`<option value=${p.peerId} selected=${device === p.peerId}>${deviceText(p, view.peers)}</option>`)}
        </select>
      </label>
      <button class="button" disabled=${transfers.finishedShown.value === 0} onClick=${() => transfers.clearFinished()}>${t('transfers.clearFinished')}</button>
    </div>
    ${rows.length === 0
      ? html`<p class="empty-line">${transfers.loadError.value ? t('transfers.loadFailed') : filter === 'all' && device === null ? t('transfers.empty') : t('transfers.emptyFiltered')}</p>`
      : html`<${VirtualList} rows=${rows} view=${view} />`}
    ${transfers.hasMore.value &&
    html`<button class="button" disabled=${transfers.loading.value} onClick=${() => transfers.more()}>${transfers.loading.value ? t('transfers.loadingMore') : t('transfers.showMore')}</button>`}
  </section>`;
}

export function OfferDialog() {
  const app = useApp();
  const transfers = useTransfers();
  const key = transfers.offerOpen.value;
  const view = app.st.view.value;
  const row = transfers.rows.value.get(key);
  const [folder, setFolder] = useState(null);
  const [defaultDir, setDefaultDir] = useState(null);
  const [error, setError] = useState(null);
  const [working, setWorking] = useState(false);
  useEffect(() => {
    setFolder(null);
    setError(null);
    let live = true;
    transfers.bridge.defaultDestination().then((d) => live && setDefaultDir(d));
    return () => (live = false);
  }, [key]);
  const close = () => transfers.closeOffer();
  const saveTo = folder?.path ?? defaultDir ?? t('transfers.offer.defaultFolder');
  const waiting = row && needsYou(row);
  const peer = row && view?.peers.find((p) => p.peerId === row.peerId);
  const run = async (fn) => {
    if (working) return;
    setWorking(true);
    setError(null);
    const r = await fn();
    setWorking(false);
    if (r.ok) close();
    else setError(r.error);
  };
  return html`<${Dialog} title=${t('transfers.offer.title')} titleId="offer-title" closeLabel=${t('transfers.offer.close')} onClose=${close}>
    ${!waiting
      ? html`<p>${t('transfers.offer.gone')}</p><div class="dialog-actions"><button class="button primary" data-autofocus onClick=${close}>${t('transfers.offer.close')}</button></div>`
      : html`
        <h3>${t('transfers.offer.headingPrefix')}<${DeviceName} cut peer=${peer} peers=${view?.peers} fallback=${t('transfers.unknownDevice')} />${t('transfers.offer.headingSuffix')}</h3>
        <p class="offer-file"><span class="label">${t('transfers.offer.file')}</span> <strong><${Name} text=${row.fileName} /></strong>${sep}${size(row.fileSize)}</p>
        <p class="sub">${t('transfers.offer.offeredAt', clock(row.createdAt))}
          ${peer && html` <${Dot} tone=${peerDot(peer)} />${isOnline(peer) ? `${sep}${t(peer.link === 'direct' ? 'transfers.offer.direct' : 'transfers.offer.viaRelay')}` : ''}`}</p>
        <p>${t('transfers.offer.neverOpens')}</p>
        <p class="hint">${t('transfers.offer.onlyExpected')}</p>
        <div class="field"><label for="save-to">${t('transfers.offer.saveTo')}</label>
          <input id="save-to" type="text" readonly value=${saveTo} title=${saveTo} /></div>
        <button class="button" disabled=${working} onClick=${async () => {
          const f = await transfers.bridge.chooseFolder();
          if (f) setFolder(f);
        }}>${t('transfers.offer.change')}</button>
        <p class="hint">${t('transfers.offer.spaceHint')}</p>
        <p class="hint">${t('transfers.offer.rejectFinal')}</p>
        ${error && html`<p class="error" role="alert">${actionErrorText(error)}</p>`}
        <div class="dialog-actions">
          <button class="button" disabled=${working} onClick=${() => run(() => transfers.act(row, 'cancel'))}>${t('transfers.offer.reject')}</button>
          <button class="button primary" data-autofocus disabled=${working} onClick=${() => run(() => transfers.accept(row, folder?.id ?? null))}>${t('transfers.offer.accept')}</button>
        </div>`}
  <//>`;
}

export function SendToDialog() {
  const app = useApp();
  const send = useSend();
  const choice = send.choose.value;
  const view = app.st.view.value;
  const list = chooseOrder(view?.peers ?? [], send.defaultPeerId.value, send.lastUsedPeerId.value);
  const picking = send.picking.value;
  return html`<${Dialog} title=${t('send.choose.title')} titleId="sendto-title" closeLabel=${t('send.choose.close')} onClose=${() => send.discard()}>
    <p>${t('send.choose.lead')}${choice.files === 1 ? html`<strong><${Name} text=${choice.firstName} /></strong>` : t('send.files', choice.files)}${t('send.choose.leadEnd')}</p>
    <ul class="rows">
      ${list.map(
        ({ peer, online, isDefault }) => html`<li key=${peer.peerId}><button class="row target" disabled=${!online || picking} onClick=${() => send.pick(peer.peerId)}>
          <${Dot} tone=${online ? 'ok' : 'off'} /><span class="grow"><${DeviceName} peer=${peer} peers=${view?.peers} /></span>
          ${isDefault && html`<${Pill} tone="accent">${t('send.choose.defaultMark')}<//>`}
          ${!online && html`<${Pill}>${t('send.choose.offline')}<//>`}
        </button></li>`,
      )}
    </ul>
    ${!list.some((x) => x.online) && html`<p>${t('send.choose.none')}</p>`}
    ${send.chooseError.value && html`<p class="error" role="alert">${actionErrorText(send.chooseError.value)}</p>`}
    <p class="hint">${t('send.choose.note')}</p>
    <div class="dialog-actions"><button class="button" onClick=${() => send.discard()}>${t('send.choose.cancel')}</button></div>
  <//>`;
}
