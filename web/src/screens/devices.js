// The devices page, a device's detail page and the revoke dialog.
import { html, Name, Cut, DeviceName, Markup, Dot, Pill, Icon, Dialog, Switch, Choice, platformIcon, useApp, useTransfers, useSend, useTrust, useUpdates, listed, isOnline } from '../ui.js';
import { useState } from 'preact/hooks';
import { t, tOpt } from '../texts.js';
import { size, dayAndTime, date, fingerprintGroups, hasHidden, mark, deviceText, exactSize, choicesWith, CHOICES, sizeLimit } from '../format.js';
import { trustErrorText, actionErrorText } from '../errors.js';

const sep = ' · ';

export function peerDot(p) {
  if (p.state === 'needsRepair') return 'warn';
  if (p.link === 'connecting') return 'connecting';
  return isOnline(p) ? 'ok' : 'off';
}

export function statusText(p, now = Date.now()) {
  if (p.state === 'needsRepair') return `${t('devices.offline')}${sep}${t('devices.needsRepair')}`;
  if (p.link === 'direct') return `${t('devices.online')}${sep}${t('devices.direct')}`;
  if (p.link === 'relay') return `${t('devices.online')}${sep}${t('devices.viaRelay')}`;
  if (p.link === 'connecting') return t('devices.connecting');
  if (p.lastSeenAt == null) return t('devices.offline');
  return `${t('devices.offline')}${sep}${t('devices.lastSeen', dayAndTime(p.lastSeenAt, now, t('devices.today'), t('devices.yesterday')))}`;
}

function clipboardPill(p, view) {
  if (p.state === 'needsRepair') return html`<${Pill} tone="warn">${t('devices.notTrusted')}<//>`;
  if (view.clipboard?.mode === 'none') return html`<${Pill}>${t('devices.filesOnly')}<//>`;
  const key = { both: 'clipboardOn', sendOnly: 'sendOnly', receiveOnly: 'receiveOnly' }[p.clipboard] ?? 'filesOnly';
  return html`<${Pill} tone=${p.clipboard === 'both' ? 'accent' : 'plain'}>${t(`devices.${key}`)}<//>`;
}

function Attention({ view }) {
  const transfers = useTransfers();
  const app = useApp();
  const offers = transfers.offers.value;
  const repair = listed(view.peers).filter((p) => p.state === 'needsRepair');
  if (offers.length === 0 && repair.length === 0) return null;
  return html`<section class="card attention" aria-labelledby="attention-title">
    <h2 id="attention-title">${t('attention.title')}</h2>
    <ul class="rows">
      ${offers.map((r) => html`<${OfferLine} key=${r.transferId} r=${r} view=${view} />`)}
      ${repair.map(
        (p) => html`<li class="row" key=${p.peerId}>
          <div class="grow"><strong><${DeviceName} peer=${p} peers=${view.peers} /></strong>${t('attention.needsPairing')}<div class="hint">${t('attention.needsPairingDetail')}</div></div>
          <button class="button" onClick=${() => app.openPairing()}>${t('attention.pairAgain')}</button>
        </li>`,
      )}
    </ul>
  </section>`;
}

export function OfferLine({ r, view }) {
  const transfers = useTransfers();
  const peer = view.peers.find((p) => p.peerId === r.peerId);
  const key = `${r.direction}:${r.peerId}:${r.transferId}`;
  const error = transfers.errors.value.get(key);
  const busy = transfers.busy.value.has(key);
  return html`<li class="row offer-line" key=${key}>
    <div class="grow">
      <div class="line-cut" title=${`${t('attention.incomingFrom')}${deviceText(peer, view.peers, t('transfers.unknownDevice'))}`}>${t('attention.incomingFrom')}<strong><${DeviceName} peer=${peer} peers=${view.peers} fallback=${t('transfers.unknownDevice')} /></strong></div>
      <div><${Cut} file text=${r.fileName} />${sep}${size(r.fileSize)}${sep}${t('attention.waiting')}</div>
      ${error && html`<div class="error" role="alert">${actionErrorText(error)}</div>`}
    </div>
    <button class="button" disabled=${busy} aria-label=${`${t('transfers.reject')} ${mark(r.fileName)}`} onClick=${() => transfers.act(r, 'cancel')}>${t('transfers.reject')}</button>
    <button class="button primary" onClick=${() => transfers.openOffer(r)}>${t('attention.review')}</button>
  </li>`;
}

export function DevicesPage({ view }) {
  const app = useApp();
  const send = useSend();
  const updates = useUpdates();
  const peers = listed(view.peers);
  const online = peers.filter(isOnline).length;
  const relayText = t(view.relay === 'connected' ? 'devices.relayConnected' : view.relay === 'disconnected' ? 'devices.relayDisconnected' : 'devices.relayNone');
  const reconnecting = view.connection === 'reconnecting';
  return html`<section class="page">
    <header class="page-head">
      <div>
        <h1 id="page-heading" tabindex="-1">${t('devices.title')}</h1>
        <p class="sub">${peers.length === 0 ? t('devices.summaryNone') : t('devices.summary', online, peers.length)}${sep}${relayText}</p>
      </div>
      <div class="actions">
        <button class="button" disabled=${peers.length === 0} onClick=${() => app.go('transfers')}>${t('transfers.sendFiles')}</button>
        <button class="button primary" disabled=${reconnecting} onClick=${() => app.openPairing()}>${t('pairing.pairDevice')}</button>
      </div>
    </header>
    <${Attention} view=${view} />
    ${peers.length === 0
      ? html`<section class="card empty">
          <h2>${t('devices.emptyTitle')}</h2>
          <p>${t('devices.emptyText')}</p>
          <button class="button primary" disabled=${reconnecting} onClick=${() => app.openPairing()}>${t('pairing.pairDevice')}</button>
          <p class="hint"><${Markup} text=${t('devices.emptyHint')} /></p>
          <p class="hint">${t('devices.termsBefore')}<button class="link" onClick=${() => updates.open('terms')}>${t('devices.termsLink')}</button>${t('devices.termsAfter')}</p>
          ${updates.failed.value.has('terms') && html`<p class="error" role="alert">${t('update.openFailed')}</p>`}
        </section>`
      : html`<section class="card" aria-labelledby="list-title">
          <h2 id="list-title">${t('devices.listLabel')} <span class="count">${t('devices.paired', peers.length)}</span></h2>
          <ul class="rows">
            ${peers.map((p) => {
              const platform = p.platform && p.platform !== 'unknown' ? tOpt(`devices.platform.${p.platform}`) : null;
              return html`<li key=${p.peerId}>
                <button class="row device-row" onClick=${() => (app.st.selectedPeer.value = p.peerId)}>
                  <${Icon} name=${platformIcon(p.platform)} />
                  <${Dot} tone=${peerDot(p)} />
                  <span class="grow">
                    <span class="row-title"><${DeviceName} cut peer=${p} peers=${view.peers} /></span>
                    <span class="row-sub">${platform ? `${platform}${sep}` : ''}${statusText(p)}</span>
                  </span>
                  <span class="pills">
                    ${p.state === 'trusted' && send.defaultPeerId.value === p.peerId && html`<${Pill} tone="accent">${t('send.defaultPill')}<//>`}
                    ${p.state !== 'needsRepair' && p.policy.acceptMode === 'auto' && html`<${Pill}>${t('devices.filesAuto')}<//>`}
                    ${p.state !== 'needsRepair' && p.policy.acceptMode === 'deny' && html`<${Pill}>${t('devices.filesDeny')}<//>`}
                    ${clipboardPill(p, view)}
                  </span>
                </button>
              </li>`;
            })}
          </ul>
        </section>`}
  </section>`;
}

function linkPill(p) {
  if (p.state === 'needsRepair') return t('trust.offline');
  if (p.link === 'direct') return t('trust.onlineDirect');
  if (p.link === 'relay') return t('trust.onlineRelay');
  if (p.link === 'connecting') return t('trust.connecting');
  return t('trust.offline');
}

function seenText(p) {
  if (isOnline(p)) return t('trust.lastSeenNow');
  if (p.lastSeenAt == null) return t('trust.neverSeen');
  return t('trust.lastSeen', dayAndTime(p.lastSeenAt, Date.now(), t('devices.today'), t('devices.yesterday')));
}

// The keys of a policy change that differ from the peer's current policy.
export function policyDiff(policy, change) {
  const out = {};
  for (const [k, v] of Object.entries(change)) {
    const cur = policy[k];
    if (k === 'maxFileSize' || k === 'maxIncompleteBytes') {
      const next = v === 'unlimited' ? null : v.bytes;
      if (next !== cur) out[k] = v;
    } else if (v !== cur) out[k] = v;
  }
  return out;
}

export function DeviceDetail({ view, peer }) {
  const app = useApp();
  const send = useSend();
  const trust = useTrust();
  const repair = peer.state === 'needsRepair';
  const isDefault = send.defaultPeerId.value === peer.peerId;
  const start = peer.deviceName != null ? (peer.alias ?? '') : peer.name;
  const startText = hasHidden(start) ? '' : start;
  const [alias, setAlias] = useState(null);
  const [renaming, setRenaming] = useState(false);
  const [renameError, setRenameError] = useState(null);
  const [policyError, setPolicyError] = useState(null);

  const saveAlias = async () => {
    if (alias === null || alias === startText || renaming) return;
    setRenaming(true);
    const r = await trust.rename(peer.peerId, alias);
    setRenaming(false);
    if (r.ok) {
      setAlias(null);
      setRenameError(null);
    } else setRenameError(r.error);
  };
  const setPolicy = async (change) => {
    const diff = policyDiff(peer.policy, change);
    if (Object.keys(diff).length === 0) return true;
    const r = await trust.setPolicy(peer.peerId, diff);
    setPolicyError(r.ok ? null : r.error);
    return r.ok;
  };
  const limitOptions = (choices, current) =>
    choicesWith(choices, current).map((v) => ({ value: v, label: v === null ? t('trust.noLimit') : exactSize(v) }));
  const placeholder = peer.deviceName ?? peer.name;

  return html`<section class="page">
    <header class="page-head">
      <div>
        <button class="link back" onClick=${() => (app.st.selectedPeer.value = null)}>← ${t('trust.back')}</button>
        <h1 id="page-heading" tabindex="-1"><${Icon} name=${platformIcon(peer.platform)} /> <${Dot} tone=${peerDot(peer)} /> <${DeviceName} peer=${peer} peers=${view.peers} /></h1>
        <p class="pills">
          <${Pill} tone=${repair ? 'warn' : 'ok'}>${t(repair ? 'trust.notTrusted' : 'trust.trusted')}<//>
          <${Pill}>${linkPill(peer)}<//>
          ${isDefault && html`<${Pill} tone="accent">${t('send.defaultPill')}<//>`}
        </p>
        <p class="sub">${t('trust.pairedSeen', date(peer.pairedAt), seenText(peer))}</p>
      </div>
      ${!repair &&
      html`<div class="actions">
        <button class="button" onClick=${() => send.setDefault(isDefault ? null : peer.peerId)}>${t(isDefault ? 'send.removeDefault' : 'send.makeDefault')}</button>
        <button class="button primary" onClick=${() => app.go('transfers')}>${t('trust.send')}</button>
      </div>`}
    </header>
    ${!repair && send.defaultError.value && html`<p class="error" role="alert">${t('send.defaultFailed')}</p>`}
    ${!repair && isDefault && html`<p class="hint">${t('send.defaultHint')}</p>`}

    <section class="card">
      <h2>${t('trust.identity')}</h2>
      ${peer.deviceName != null && peer.alias != null && peer.deviceName !== peer.alias &&
      html`<p>${t('trust.deviceName')}: <strong><${Name} text=${peer.deviceName} /></strong></p>`}
      <div class="field"><label for="alias">${t('trust.alias')}</label>
        <input id="alias" type="text" value=${alias ?? startText} placeholder=${placeholder ? mark(placeholder) : ''}
          aria-describedby="alias-hint" disabled=${renaming}
          onInput=${(e) => setAlias(e.currentTarget.value)} onBlur=${saveAlias}
          onKeyDown=${(e) => e.key === 'Enter' && saveAlias()} />
      </div>
      <p class="hint" id="alias-hint">${t('trust.aliasHint')}</p>
      ${renameError && html`<p class="error" role="alert">${t('trust.aliasFailed')} ${trustErrorText(renameError)}</p>`}
    </section>

    <section class="card">
      <h2>${t('trust.fingerprints')}</h2>
      <p class="hint">${t('trust.fingerprintsHint')}</p>
      <div class="fp-line"><span><${Name} text=${peer.name} /></span><span class="fp">${fingerprintGroups(peer.fingerprint).map((g) => html`<code>${g}</code> `)}</span></div>
      ${view.own?.fingerprint &&
      html`<div class="fp-line"><span><${Name} text=${view.own.name} />${t('trust.thisDevice', '')}</span><span class="fp">${fingerprintGroups(view.own.fingerprint).map((g) => html`<code>${g}</code> `)}</span></div>`}
    </section>

    ${repair
      ? html`<section class="card">
          <h2>${t('trust.repairTitle')}</h2>
          <p>${t('trust.repairBody')}</p>
          <p class="hint">${t('trust.repairHint')}</p>
          <button class="button primary" onClick=${() => app.openPairing()}>${t('trust.pairAgain')}</button>
        </section>`
      : html`<section class="card">
          <h2><${Markup} text=${t('trust.mayDo')} vars=${{ name: peer.name }} /></h2>
          <div role="group" aria-labelledby="files-label">
            <p id="files-label"><strong>${t('trust.files')}</strong></p>
            <p class="hint">${t('trust.filesHint')}</p>
            <div class="segmented">
              ${['ask', 'auto', 'deny'].map(
                (m) => html`<button class="button" aria-pressed=${peer.policy.acceptMode === m ? 'true' : 'false'} onClick=${() => setPolicy({ acceptMode: m })}>${t(`trust.${m}`)}</button>`,
              )}
            </div>
            ${peer.policy.acceptMode === 'auto' && html`<p class="hint">${t('trust.autoNote')}</p>`}
          </div>
          <${Choice} id="largest" label=${t('trust.largestFile')} value=${peer.policy.maxFileSize}
            options=${limitOptions(CHOICES.largestFile, peer.policy.maxFileSize)} onChange=${(v) => setPolicy({ maxFileSize: sizeLimit(v) })} />
          <${Choice} id="unfinished" label=${t('trust.unfinished')} value=${peer.policy.maxIncompleteBytes}
            options=${limitOptions(CHOICES.unfinished, peer.policy.maxIncompleteBytes)} onChange=${(v) => setPolicy({ maxIncompleteBytes: sizeLimit(v) })} />
          <${Choice} id="pending" label=${t('trust.pending')} value=${peer.policy.maxPendingTransfers}
            options=${choicesWith(CHOICES.pending, peer.policy.maxPendingTransfers).map((v) => ({ value: v, label: String(v) }))}
            onChange=${(v) => setPolicy({ maxPendingTransfers: v })} />
          <${Switch} id="clip-send" label=${t('trust.sendClipboard')} checked=${peer.policy.clipSend} onChange=${(v) => setPolicy({ clipSend: v })} />
          <${Switch} id="clip-recv" label=${t('trust.receiveClipboard')} checked=${peer.policy.clipReceive} describedBy="clip-recv-hint" onChange=${(v) => setPolicy({ clipReceive: v })} />
          <p class="hint" id="clip-recv-hint">${t('trust.receiveClipboardHint')}</p>
          ${policyError && html`<p class="error" role="alert">${trustErrorText(policyError)}</p>`}
        </section>`}

    <section class="card">
      <h2>${t('trust.revokeTitle')}</h2>
      <p class="hint">${t('trust.revokeHint')}</p>
      <button class="button danger" onClick=${() => (app.st.revokeTarget.value = peer.peerId)}>${t('trust.revokeButton')}</button>
    </section>
  </section>`;
}

export function RevokeDialog({ peerId }) {
  const app = useApp();
  const trust = useTrust();
  const [working, setWorking] = useState(false);
  const [error, setError] = useState(null);
  const peers = app.st.view.value?.peers ?? [];
  const peer = peers.find((p) => p.peerId === peerId);
  if (!peer) return null;
  const close = () => !working && (app.st.revokeTarget.value = null);
  const confirm = async () => {
    setWorking(true);
    const r = await trust.revoke(peerId);
    setWorking(false);
    if (r.ok) {
      app.st.revokeTarget.value = null;
      app.st.selectedPeer.value = null;
    } else setError(r.error);
  };
  const [before, after] = t('trust.revoke.heading');
  const effects = [
    ['local', 'localText', 'devices'],
    ['ends', 'endsText', 'stop'],
    ['secret', 'secretText', 'shield'],
    ['again', 'againText', 'identity'],
  ];
  return html`<${Dialog} title=${t('trust.revoke.title')} titleId="revoke-title" closeLabel=${t('trust.revoke.close')} onClose=${close}>
    <h3>${before}<${DeviceName} peer=${peer} peers=${peers} />${after}</h3>
    <p>${t('trust.revoke.lead')}</p>
    <ul class="effects">
      ${effects.map(
        ([title, text, icon]) => html`<li><${Icon} name=${icon} /><div><strong>${t(`trust.revoke.${title}`)}</strong><p><${Markup} text=${t(`trust.revoke.${text}`)} vars=${{ name: peer.name }} /></p></div></li>`,
      )}
    </ul>
    ${error && html`<p class="error" role="alert">${trustErrorText(error)}</p>`}
    <div class="dialog-actions">
      <button class="button" onClick=${close} disabled=${working}>${t('trust.revoke.cancel')}</button>
      <button class="button danger" data-autofocus onClick=${confirm} disabled=${working}>${working ? t('trust.revoke.working') : html`${t('trust.revoke.confirm')}<${DeviceName} peer=${peer} peers=${peers} />`}</button>
    </div>
  <//>`;
}
