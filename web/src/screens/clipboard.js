// The clipboard page and the dialog that shows one received text.
import { html, DeviceName, Markup, Dialog, Switch, Choice, Dot, Pill, Icon, useApp, useClipboard, useTrust, trusted } from '../ui.js';
import { useState } from 'preact/hooks';
import { t } from '../texts.js';
import { clock, byteCount, exactSize, choicesWith, CHOICES, markPieces, tellApart } from '../format.js';
import { settingsErrorText, trustErrorText } from '../errors.js';
import { peerDot } from './devices.js';

export const MAX_LINES = 2000;
export const MAX_CHARS = 65536;

// Splits a received text into the lines shown, and the bytes left out.
export function textLines(text) {
  const all = String(text).split('\n');
  const lines = [];
  let chars = 0;
  for (const line of all) {
    if (lines.length >= MAX_LINES || chars >= MAX_CHARS) break;
    lines.push(line);
    chars += line.length + 1;
  }
  const rest = all.slice(lines.length).join('\n');
  const restBytes = lines.length < all.length ? new TextEncoder().encode(rest).length : 0;
  return { lines, restBytes, lastIsEnd: lines.length === all.length };
}

function Line({ text }) {
  const pieces = [];
  text.split('\t').forEach((part, i) => {
    if (i > 0) pieces.push(html`<span class="mark" aria-label=${t('clipboard.legendTab')}>${t('clipboard.markTab')}</span>`);
    for (const p of markPieces(part)) pieces.push(p.hidden ? html`<span class="mark hidden-char">${p.hidden}</span>` : p.text);
  });
  return pieces;
}

const peerOf = (view, id) => view?.peers.find((p) => p.peerId === id) ?? null;
// A name inside a catalogue text ({name}): the tag goes with it, so the two "vm" read apart.
const nameWithTag = (p, peers) => (p ? (tellApart(p, peers) ? `${p.name} ${tellApart(p, peers)}` : p.name) : null);

export function ClipboardPage({ view }) {
  const app = useApp();
  const store = useClipboard();
  const trust = useTrust();
  const [error, setError] = useState(null);
  const [peerError, setPeerError] = useState(null);
  const settings = view.settings;
  const head = html`<header class="page-head"><div><h1 id="page-heading" tabindex="-1">${t('clipboard.title')}</h1><p class="sub">${t('clipboard.subtitle')}</p></div></header>`;
  if (!settings) return html`<section class="page">${head}<div class="card"><p>${t('devices.engineMissing')}</p></div></section>`;
  const cap = view.clipboard;
  const set = async (patch) => {
    const r = await app.clipboardBridge.set(patch);
    setError(r.ok ? null : r.error);
    return r.ok;
  };
  const sync = settings.clipboardSync;
  const unavailable = !cap || cap.mode === 'none';
  const note = { windows: 'clipboard.appliedMarked', macos: 'clipboard.appliedMarkedMac', linux: 'clipboard.appliedMarkedLinux' }[view.platform];
  const peers = trusted(view.peers);
  const rows = store.rows.value;
  const setPeer = async (p, change) => {
    const r = await trust.setPolicy(p.peerId, change);
    setPeerError(r.ok ? null : r.error);
  };
  return html`<section class="page">
    ${head}
    <section class="card"><h2>${t('clipboard.syncCard')}</h2>
      <${Switch} id="clip-sync" label=${t('clipboard.sync')} checked=${sync} describedBy="clip-sync-hint" onChange=${() => set({ clipboardSync: !sync })} />
      <p class="hint" id="clip-sync-hint">${t('clipboard.syncHint')}</p>
      ${sync && unavailable && html`<p class="warn-line"><strong>${t('clipboard.unavailable')}</strong> ${t(`clipboard.reasons.${cap?.reason ?? 'noBackend'}`)}</p>`}
      ${sync && !unavailable &&
      html`<ul class="facts">
        <li><strong>${t('clipboard.watching')}</strong> ${cap.mode === 'polling' ? t('clipboard.polling', 500) : t('clipboard.eventDriven')}</li>
        ${cap.apply && html`<li><strong>${t('clipboard.applying')}</strong> ${note ? t(note) : ''}</li>`}
        ${cap.concealed === true && html`<li><strong>${t('clipboard.concealed')}</strong> ${t('clipboard.concealedHint')}</li>`}
      </ul>`}
    </section>
    ${peers.length > 0 &&
    html`<section class="card"><h2>${t('clipboard.perDevice')}</h2>
      <table class="per-device"><thead><tr><th scope="col">${t('clipboard.device')}</th><th scope="col">${t('clipboard.sendTo')}</th><th scope="col">${t('clipboard.receiveFrom')}</th></tr></thead>
        <tbody>${peers.map(
          (p) => html`<tr key=${p.peerId}><td><${Dot} tone=${peerDot(p)} /> <${DeviceName} peer=${p} peers=${view.peers} /></td>
            <td><${Switch} id=${`cs-${p.peerId}`} label=${html`<span class="sr-only"><${Markup} text=${t('clipboard.sendToDevice', '{name}')} vars=${{ name: nameWithTag(p, view.peers) }} /></span>`} checked=${p.policy.clipSend} onChange=${() => setPeer(p, { clipSend: !p.policy.clipSend })} /></td>
            <td><${Switch} id=${`cr-${p.peerId}`} label=${html`<span class="sr-only"><${Markup} text=${t('clipboard.receiveFromDevice', '{name}')} vars=${{ name: nameWithTag(p, view.peers) }} /></span>`} checked=${p.policy.clipReceive} onChange=${() => setPeer(p, { clipReceive: !p.policy.clipReceive })} /></td></tr>`,
        )}</tbody></table>
      ${!sync && html`<p class="hint">${t('clipboard.applyAgain')}</p>`}
      ${peerError && html`<p class="error" role="alert">${trustErrorText(peerError)}</p>`}
    </section>`}
    <section class="card"><h2>${t('clipboard.privacyCard')}</h2>
      <${Switch} id="show-source" label=${t('clipboard.showSource')} checked=${settings.showSourceDevice} describedBy="show-source-hint" onChange=${() => set({ showSourceDevice: !settings.showSourceDevice })} />
      <p class="hint" id="show-source-hint">${t('clipboard.showSourceHint')}</p>
      <${Choice} id="clip-largest" label=${t('clipboard.largest')} value=${settings.maxClipboardSize}
        options=${choicesWith(CHOICES.clipboard, settings.maxClipboardSize).map((v) => ({ value: v, label: exactSize(v) }))}
        onChange=${(v) => set({ maxClipboardSize: v })} />
      <p class="hint">${t('clipboard.largestHint')}</p>
      <${Switch} id="catch-up" label=${t('clipboard.catchUp')} checked=${settings.deliverLatestOnReconnect} describedBy="catch-up-hint" onChange=${() => set({ deliverLatestOnReconnect: !settings.deliverLatestOnReconnect })} />
      <p class="hint" id="catch-up-hint">${t('clipboard.catchUpHint')}</p>
      ${error && html`<p class="error" role="alert">${t('clipboard.changeFailed')} ${settingsErrorText(error)}</p>`}
    </section>
    <section class="card"><h2>${t('clipboard.activityCard')}</h2><p class="hint">${t('clipboard.activityNote')}</p>
      ${rows.length === 0
        ? html`<p><strong>${t('clipboard.activityEmpty')}</strong></p><p class="hint">${t('clipboard.activityEmptyHint')}</p>`
        : html`<ul class="rows">${rows.map((r) => html`<${ActivityRow} key=${r.seq} r=${r} view=${view} />`)}</ul>`}
    </section>
  </section>`;
}

function ActivityRow({ r, view }) {
  const store = useClipboard();
  let what;
  let icon = 'clipboard';
  if (r.kind === 'received') {
    what = html`${t('clipboard.receivedFrom')}<${DeviceName} peer=${peerOf(view, r.peers[0])} peers=${view?.peers} fallback=${t('clipboard.unknownDevice')} />`;
  } else if (r.kind === 'sent') {
    icon = 'sent';
    what = r.peers.length === 1 ? html`${t('clipboard.sentTo')}<${DeviceName} peer=${peerOf(view, r.peers[0])} peers=${view?.peers} fallback=${t('clipboard.unknownDevice')} />` : t('clipboard.sentToMany', r.peers.length);
  } else {
    icon = 'cross';
    what = t('clipboard.notSent');
  }
  const detail =
    r.kind === 'notSent'
      ? r.limit !== null && r.len > r.limit
        ? t('clipboard.aboveLimit', byteCount(r.len), byteCount(r.limit))
        : t('clipboard.aboveDeviceLimit', byteCount(r.len))
      : `${clock(r.at)} ${t('clipboard.dot')} ${byteCount(r.len)}`;
  return html`<li class="row">
    <${Icon} name=${icon} />
    <div class="grow"><div>${what}</div><div class="row-sub">${detail}</div></div>
    ${r.kind === 'received' && r.eventId && html`<button class="button" onClick=${() => store.open(r)}>${t('clipboard.showContent')}</button>`}
    ${r.kind === 'notSent' && html`<${Pill} tone="warn">${t('clipboard.tooLarge')}<//>`}
  </li>`;
}

export function ClipboardTextDialog() {
  const app = useApp();
  const store = useClipboard();
  const d = store.dialog.value;
  const view = app.st.view.value;
  const close = () => store.close();
  let title = t('clipboard.noneTitle');
  let body = null;
  if (d.state === 'text') {
    const item = d.item;
    title = html`${t('clipboard.viewTitle')}<${DeviceName} peer=${peerOf(view, item.peerId)} peers=${view?.peers} fallback=${t('clipboard.unknownDevice')} />`;
    const { lines, restBytes, lastIsEnd } = textLines(item.text);
    const meta = [byteCount(new TextEncoder().encode(item.text).length), t('clipboard.lines', String(item.text).split('\n').length)];
    if (d.row?.applied) meta.push(t('clipboard.copiedToClipboard'));
    body = html`<p class="sub">${t('clipboard.receivedAt', clock(item.receivedAt))}</p>
      <p>${meta.join(' · ')} <${Pill}>${t('clipboard.readOnly')}<//></p>
      <p class="hint">${t('clipboard.shownExactly')}</p>
      <ol class="text-lines" aria-label=${t('clipboard.textLabel')} tabindex="0">
        ${lines.map((l, i) => html`<li><${Line} text=${l} />${i < lines.length - 1 || !lastIsEnd ? html`<span class="mark">${t('clipboard.markBreak')}</span>` : ''}</li>`)}
      </ol>
      ${restBytes > 0 && html`<p>${t('clipboard.cut', byteCount(restBytes))}</p>`}
      <p class="hint legend">${t('clipboard.markBreak')} ${t('clipboard.legendBreak')} · ${t('clipboard.markTab')} ${t('clipboard.legendTab')} · ${t('clipboard.markHidden')} ${t('clipboard.legendHidden')}</p>`;
  } else if (d.state === 'replaced' && store.latestReceived()) {
    const latest = store.latestReceived();
    title = t('clipboard.replaced');
    body = html`<p class="sub">${t('clipboard.receivedAt', clock(d.row.at))} · ${byteCount(d.row.len)}</p>
      <p><strong>${t('clipboard.newerLead')}</strong>${t('clipboard.newerBody', clock(d.row.at))}</p>
      <p class="hint">${t('clipboard.openedFrom', clock(d.row.at))}</p>
      <div class="box"><strong>${t('clipboard.newerAvailable')}</strong>
        <p><${Markup} text=${t('clipboard.newerFrom', '{name}', clock(latest.at), byteCount(latest.len))} vars=${{ name: nameWithTag(peerOf(view, latest.peers[0]), view?.peers) ?? t('clipboard.unknownDevice') }} /></p>
        <button class="button primary" disabled=${d.loading} onClick=${() => store.showLatest()}>${t('clipboard.showLatest')}</button>
        <p class="hint">${t('clipboard.onlyWhenAsked')}</p></div>`;
  } else if (d.state === 'none' || d.state === 'replaced') {
    body = html`<p><strong>${t('clipboard.noneHead')}</strong></p><p class="sub">${t('clipboard.noneSince')}</p>
      <p><strong>${t('clipboard.nothingToShow')}</strong></p>
      <p><strong>${t('clipboard.noneLead')}</strong>${t('clipboard.noneBody')}</p>
      <div class="box"><strong>${t('clipboard.latestLabel')}</strong><p>${t('clipboard.noneEmpty')}</p><p class="hint">${t('clipboard.noneEmptyHint')}</p></div>`;
  } else if (d.state === 'failed') {
    body = html`<p class="error" role="alert">${t('clipboard.viewFailed')} ${settingsErrorText(d.error)}</p>`;
  }
  return html`<${Dialog} title=${title} titleId="clip-title" closeLabel=${t('clipboard.close')} onClose=${close} wide>
    ${body}
    <div class="dialog-actions"><button class="button" onClick=${close}>${t('clipboard.close')}</button></div>
  <//>`;
}
