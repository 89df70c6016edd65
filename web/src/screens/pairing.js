// The pairing dialog: draws the screen of the PairingFlow state machine.
import { html, Name, Marks, Markup, Dialog, Switch, Bar, Spinner, Pill, Icon, useApp } from '../ui.js';
import { useEffect, useState, useRef } from 'preact/hooks';
import { t } from '../texts.js';
import { inviteClock, digitsClock, fingerprintGroups, linkNamesOfficialRelay } from '../format.js';
import { mayCancel, digitsLocked, spinnerShown, INVITE_BAR_S, DIGITS_BAR_S, doneChange, joinExpiredBodyKey, barFraction } from '../stores/pairing.js';

function useNow(ms = 1000) {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const id = setInterval(() => setNow(Date.now()), ms);
    return () => clearInterval(id);
  }, []);
  return now;
}

function DelayedSpinner({ label, delay = 300 }) {
  const since = useRef(Date.now());
  const now = useNow(100);
  return spinnerShown(since.current, now, delay) ? html`<${Spinner} label=${label} />` : null;
}

function Steps({ items, label }) {
  return html`<ol class="steps" aria-label=${label}>
    ${items.map((s) => html`<li><strong>${s.title}</strong>${s.text && html`<p><${Markup} text=${s.text} /></p>`}</li>`)}
  </ol>`;
}

function ModeSwitch({ flow, mode }) {
  return html`<div class="segmented" role="group" aria-label=${t('pairing.mode.label')}>
    <button class="button" aria-pressed=${mode === 'show' ? 'true' : 'false'} onClick=${() => mode !== 'show' && flow.showInvite()}>${t('pairing.mode.show')}</button>
    <button class="button" aria-pressed=${mode === 'enter' ? 'true' : 'false'} onClick=${() => mode !== 'enter' && flow.showJoin()}>${t('pairing.mode.enter')}</button>
  </div>`;
}

function RelaySwitch({ flow, s, view }) {
  const configured = view?.relay && view.relay !== 'notConfigured';
  const on = s.touched ? s.useRelay : !!configured;
  const ownProvisioned = (view?.relays ?? []).some((r) => r.suppliedBy === null && r.provision !== null);
  return html`<div>
    <${Switch} id="use-relay" label=${t('pairing.invite.relay')} checked=${on} disabled=${!configured} onChange=${(v) => flow.setRelay(v)} describedBy="relay-hint" />
    <p class="hint" id="relay-hint">${configured ? t('pairing.invite.relayHint') : t('pairing.invite.relayNone')}</p>
    ${on && ownProvisioned && html`<p class="hint">${t('relays.provision.inviteHint')}</p>`}
  </div>`;
}

function InviteScreen({ flow, s, view }) {
  const now = useNow();
  if (s.phase === 'starting')
    return html`<${ModeSwitch} flow=${flow} mode="show" /><${DelayedSpinner} label=${t('pairing.invite.starting')} />
      <div class="dialog-actions"><button class="button" onClick=${() => flow.cancel()}>${t('pairing.cancel')}</button></div>`;
  if (s.phase === 'failed')
    return html`<${ModeSwitch} flow=${flow} mode="show" />
      <h3>${t('pairing.invite.failedTitle')}</h3><p>${t('pairing.invite.failedBody')}</p><p class="code">${s.failure}</p>
      <div class="dialog-actions"><button class="button" onClick=${() => flow.close()}>${t('pairing.close')}</button>
      <button class="button primary" onClick=${() => flow.showInvite()}>${t('pairing.invite.again')}</button></div>`;
  const inv = s.invite;
  const left = Math.max(0, (inv.expiresAt - now) / 1000);
  const hint = flow.slotHint;
  const err = flow.actionError.value;
  return html`<${ModeSwitch} flow=${flow} mode="show" />
    <h3>${t('pairing.invite.title')}</h3>
    <p><${Markup} text=${t('pairing.invite.body')} /></p>
    <div class="qr-wrap">
      <svg class="qr" role="img" aria-label=${t('pairing.invite.qrLabel')} viewBox=${`0 0 ${inv.qr.size} ${inv.qr.size}`} width="200" height="200">
        <rect width=${inv.qr.size} height=${inv.qr.size} fill="#fff" /><path d=${inv.qr.path} fill="#000" />
      </svg>
    </div>
    <p>${inv.canCopy ? t('pairing.invite.scan') : t('pairing.invite.scanOnly')}</p>
    ${s.replaced && html`<p class="info-line">${t('pairing.invite.replaced')}</p>`}
    <p>${t('pairing.invite.expiresIn', inviteClock(left))}</p>
    <${Bar} fraction=${barFraction(inv.expiresAt, now, INVITE_BAR_S)} label=${t('pairing.invite.timeLeft')} />
    <p class="hint">${t('pairing.invite.oneUse')}</p>
    <${RelaySwitch} flow=${flow} s=${s} view=${view} />
    ${hint && html`<p class="warn-line">${t(hint)}</p>`}
    ${inv.canCopy &&
    html`<div><button class="button" onClick=${() => flow.copyLink()}>${s.copied ? t('pairing.invite.copied') : t('pairing.invite.copy')}</button>
      <p class="hint">${t('pairing.invite.copyHint', 60)}</p></div>`}
    ${err && html`<p class="error" role="alert">${err === 'copyUnavailable' ? t('pairing.invite.copyFailed') : err}</p>`}
    <div class="dialog-actions"><button class="button" onClick=${() => flow.cancel()}>${t('pairing.cancel')}</button></div>`;
}

function JoinScreen({ flow, s, view }) {
  const [link, setLink] = useState('');
  const [shown, setShown] = useState(false);
  const busy = flow.busy.value;
  const names = link && linkNamesOfficialRelay(link) && !flow.ownOfficialRelay();
  const connect = () => {
    if (!link.trim() || busy) return;
    const value = link;
    setLink('');
    flow.connect(value);
  };
  return html`<${ModeSwitch} flow=${flow} mode="enter" />
    <h3>${t('pairing.join.title')}</h3>
    <p><${Markup} text=${t('pairing.join.body')} /></p>
    <div class="field"><label for="pair-link">${t('pairing.join.label')}</label>
      <span class="field-row">
        <input id="pair-link" data-autofocus type=${shown ? 'text' : 'password'} autocomplete="off" spellcheck="false" value=${link}
          placeholder=${t('pairing.join.placeholder')} aria-describedby="join-hint"
          onInput=${(e) => setLink(e.currentTarget.value)} onKeyDown=${(e) => e.key === 'Enter' && connect()} />
        <button class="button" onClick=${() => setShown(!shown)}>${shown ? t('pairing.join.hide') : t('pairing.join.show')}</button>
      </span></div>
    <p class="hint" id="join-hint">${t('pairing.join.hint')}</p>
    ${s.error &&
    html`<div role="alert"><p class="error">${t(s.error === 'notLink' ? 'pairing.join.notLink' : 'pairing.join.failed')}${s.failure ? ` (${s.failure})` : ''}</p>
      <p class="hint">${t('pairing.join.notLinkHint')}</p></div>`}
    ${(names || flow.provisioning.value) && html`<p class="info-line">${t('relays.provision.joinNote')}</p>`}
    ${s.error && flow.keyFailed.value && html`<p class="warn-line">${t('relays.provision.joinFailed')}</p>`}
    <h4>${t('pairing.join.next')}</h4>
    <${Steps} items=${t('pairing.join.steps')} label=${t('pairing.join.next')} />
    ${busy && html`<${DelayedSpinner} label=${flow.provisioning.value ? t('pairing.wait.gettingKey') : t('pairing.wait.lookingForDevice')} />`}
    <div class="dialog-actions"><button class="button" onClick=${() => flow.cancel()}>${t('pairing.cancel')}</button>
      <button class="button primary" disabled=${!link.trim() || busy} onClick=${connect}>${t('pairing.join.connect')}</button></div>`;
}

function InProgressScreen({ flow, view }) {
  const rows = view?.pairings ?? [];
  const other = rows.find((p) => p.state === 'sas') ?? rows.find((p) => p.state === 'confirmed' || p.state === 'bound');
  return html`<h3>${t('pairing.ending.inProgress.title')}</h3><p>${t('pairing.ending.inProgress.body')}</p>
    ${other &&
    html`<div class="box" aria-label=${t('pairing.ending.inProgress.label')}>
      <strong><${Name} text=${other.remoteName} fallback=${t('pairing.ending.inProgress.unknownDevice')} /></strong>
      <p>${t(other.state === 'sas' ? 'pairing.ending.inProgress.waitingForYou' : other.state === 'confirmed' ? 'pairing.ending.inProgress.waitingForOther' : 'pairing.ending.inProgress.securing')}</p>
      ${other.state === 'sas'
        ? html`<${Pill} tone="warn">${t('pairing.ending.inProgress.needsYou')}<//><button class="button primary" onClick=${() => flow.showPairing(other)}>${t('pairing.ending.inProgress.show')}</button>`
        : html`<${DelayedSpinner} label=${t(other.state === 'confirmed' ? 'pairing.wait.waitingForOther' : 'pairing.wait.securing')} />`}
    </div>`}
    <p class="code">${t('pairing.ending.inProgress.code')}</p>
    <div class="dialog-actions"><button class="button" onClick=${() => flow.close()}>${t('pairing.close')}</button></div>`;
}

function Digits({ sas, label }) {
  return html`<div class="digits" role="img" aria-label=${label}>${[...(sas ?? '')].map((d) => html`<span class="digit" aria-hidden="true">${d}</span>`)}</div>`;
}

function SasScreen({ flow, row, name }) {
  const drawn = useRef(Date.now());
  const now = useNow(100);
  const busy = flow.busy.value;
  const locked = digitsLocked(drawn.current, now) || busy;
  const left = row.decisionDeadline ? Math.max(0, (row.decisionDeadline - now) / 1000) : 0;
  const fp = row.remoteFingerprint ?? '';
  const fpShown = /^[0-9a-fA-F]{32}$/.test(fp) ? fingerprintGroups(fp).join(' ') : html`<${Marks} text=${fp} />`;
  return html`<p class="ok-line">${t('pairing.sas.encrypted')}</p>
    <h3>${t('pairing.sas.title')}</h3>
    <p><${Markup} text=${t('pairing.sas.look')} vars=${{ name: name ?? '' }} /></p>
    <${Digits} sas=${row.sas} label=${t('pairing.sas.digitsLabel', row.sas ?? '')} />
    <p class="warn-line"><${Markup} text=${t('pairing.sas.warn')} /></p>
    <div class="box"><h4>${t('pairing.sas.other')}</h4>
      <p>${t('pairing.sas.name')}: <strong><${Name} text=${name} /></strong> ${t('pairing.sas.chosenBy')}</p>
      <p>${t('pairing.sas.fingerprint')}: <code>${fpShown}</code></p></div>
    <p><${Markup} text=${t('pairing.sas.left', digitsClock(left))} /></p>
    <${Bar} fraction=${row.decisionDeadline ? barFraction(row.decisionDeadline, now, DIGITS_BAR_S) : 0} label=${t('pairing.sas.leftLabel')} />
    <p class="hint">${t('pairing.sas.never')}</p>
    ${flow.actionError.value && html`<p class="error" role="alert">${flow.actionError.value}</p>`}
    <div class="dialog-actions">
      <button class="button" disabled=${locked} onClick=${() => flow.cancel()}>${t('pairing.sas.cancel')}</button>
      <button class="button danger" disabled=${locked} onClick=${() => flow.decide(false)}>${t('pairing.sas.noMatch')}</button>
      <button class="button primary" disabled=${locked} onClick=${() => flow.decide(true)}>${t('pairing.sas.match')}</button>
    </div>`;
}

function WaitingScreen({ row, name }) {
  const now = useNow();
  const left = row.decisionDeadline ? Math.max(0, (row.decisionDeadline - now) / 1000) : 0;
  const vars = { name: name ?? '' };
  return html`<h3><${Markup} text=${t('pairing.waiting.title')} vars=${vars} /></h3>
    <p><${Markup} text=${t('pairing.waiting.body')} vars=${vars} /></p>
    <${Digits} sas=${row.sas} label=${t('pairing.waiting.digitsLabel', row.sas ?? '')} />
    <p class="hint">${t('pairing.waiting.confirmed')}</p>
    <p><${Markup} text=${t('pairing.waiting.left', digitsClock(left))} /></p>
    <p class="hint"><strong>${t('pairing.waiting.noCancelTitle')}</strong><${Markup} text=${t('pairing.waiting.noCancelText')} vars=${vars} /></p>`;
}

function ProgressScreen({ flow, s, row }) {
  const state = row?.state;
  const dialing = state === 'dialing' || (!row && s.role === 'joiner');
  const canCancel = mayCancel(s.role, state);
  const step = (title, status) => html`<li class=${`step-${status}`}><strong>${title}</strong> <span class="hint">${t(`pairing.progress.${status === 'done' ? 'done' : status === 'working' ? 'working' : 'next'}`)}</span></li>`;
  return html`<h3>${t(dialing ? 'pairing.progress.dialingTitle' : 'pairing.progress.title')}</h3>
    <p>${t(dialing ? 'pairing.progress.dialingBody' : 'pairing.progress.body')}</p>
    <ol class="steps" aria-label=${t('pairing.progress.label')}>
      ${dialing ? step(t('pairing.progress.dialingStep'), 'working') : step(t('pairing.progress.steps.reached'), 'done')}
      ${step(t('pairing.progress.steps.securing'), dialing ? 'next' : 'working')}
      ${step(t('pairing.progress.steps.compare'), 'next')}
    </ol>
    <${DelayedSpinner} label=${t(dialing ? 'pairing.wait.lookingForDevice' : 'pairing.wait.securing')} delay=${dialing && s.role === 'joiner' ? 0 : 300} />
    ${!canCancel && html`<p class="hint"><strong>${t('pairing.progress.noCancelTitle')}</strong>${t('pairing.progress.noCancelText')}</p>`}
    ${s.role === 'joiner' && flow.keyFailed.value && html`<p class="warn-line">${t('relays.provision.joinFailed')}</p>`}
    ${flow.actionError.value && html`<p class="error" role="alert">${flow.actionError.value}</p>`}
    <div class="dialog-actions"><button class="button" disabled=${!canCancel || flow.busy.value} onClick=${() => flow.cancel()}>${t('pairing.cancel')}</button></div>`;
}

function DoneScreen({ flow, s, view }) {
  const peer = s.peer;
  const tv = peer.platform === 'androidtv';
  const [own, setOwn] = useState(!tv);
  const [manual, setManual] = useState(false);
  const [choice, setChoice] = useState({ acceptMode: peer.acceptMode, clipSend: peer.clipSend, clipReceive: peer.clipReceive });
  const vars = { name: peer.name };
  const filesOnly = view?.clipboard?.mode === 'none';
  const busy = flow.busy.value;
  return html`<h3><${Markup} text=${t('pairing.done.title')} vars=${vars} /></h3>
    <p>${t('pairing.done.body')}</p>
    ${!manual &&
    html`<p>${t('pairing.done.ownQuestion')}</p>
      <div class="box">
        <label class="check"><input type="checkbox" checked=${own} onChange=${(e) => setOwn(e.currentTarget.checked)} /> <strong>${t('pairing.done.ownTitle')}</strong></label>
        <p><${Markup} text=${t(filesOnly ? 'pairing.done.ownBodyFilesOnly' : 'pairing.done.ownBody')} vars=${vars} /></p>
        <p class="hint">${t('pairing.done.ownNoPrompt', '10 GiB', '20 GiB')}</p>
        ${tv && html`<p class="warn-line"><strong>${t('pairing.done.tvKind')}</strong> ${t('pairing.done.tvWarning')}</p>`}
      </div>
      <p class="hint">${own ? t('pairing.done.ownHint') : t('pairing.done.ownOff')}</p>
      <button class="link" onClick=${() => setManual(true)}>${t('pairing.done.different')}</button>`}
    ${manual &&
    html`<h4>${t('pairing.done.permissions')}</h4>
      <div role="group" aria-labelledby="done-files"><p id="done-files"><strong>${t('pairing.done.files')}</strong></p><p class="hint">${t('pairing.done.filesHint')}</p>
        <div class="segmented">${['ask', 'auto', 'deny'].map(
          (m) => html`<button class="button" aria-pressed=${choice.acceptMode === m ? 'true' : 'false'} onClick=${() => setChoice({ ...choice, acceptMode: m })}>${t(`pairing.done.${m}`)}</button>`,
        )}</div></div>
      <p class="hint">${t('pairing.done.autoLimitsHint', '10 GiB', '20 GiB')}</p>
      <${Switch} id="done-send" label=${html`<${Markup} text=${t('pairing.done.send')} vars=${vars} />`} checked=${choice.clipSend} onChange=${(v) => setChoice({ ...choice, clipSend: v })} />
      <p class="hint">${t('pairing.done.sendHint')}</p>
      <${Switch} id="done-recv" label=${t('pairing.done.receive')} checked=${choice.clipReceive} onChange=${(v) => setChoice({ ...choice, clipReceive: v })} />
      <p class="hint">${t('pairing.done.receiveHint')}</p>`}
    <p><${Markup} text=${t('pairing.done.complete')} vars=${vars} /></p>
    ${s.saveFailed && html`<p class="error" role="alert">${t('pairing.done.saveFailed')}</p>`}
    ${busy && html`<${DelayedSpinner} label=${t('pairing.wait.savingPermissions')} />`}
    <div class="dialog-actions"><button class="button primary" disabled=${busy} onClick=${() => flow.finish(doneChange(peer, { own, manual, choice }))}>${t('pairing.done.button')}</button></div>`;
}

function EndingScreen({ flow, s, view }) {
  const e = s.ending;
  const code = html`<p class="code">${e.code}</p>`;
  if (e.kind === 'expiredInvite' || e.kind === 'replaced') {
    const g = `pairing.ending.${e.kind}`;
    const inviteScreen = { touched: false, useRelay: false };
    return html`<h3>${t(`${g}.title`)}</h3>
      <p>${e.kind === 'expiredInvite' ? t('pairing.ending.expiredInvite.body', 3) : t('pairing.ending.replaced.body')}</p>
      <div class="box"><strong>${t(`${g}.box`)}</strong><p>${t(`${g}.boxText`)}</p>
        <p class="hint">${t(`${g}.clockLabel`)}</p><p class="clock">0:00</p></div>
      <p class="hint">${t('pairing.ending.expiredInvite.caption')}</p>
      <${RelaySwitch} flow=${{ setRelay: (v) => flow.startInvite(v, false) }} s=${inviteScreen} view=${view} />
      ${code}
      <div class="dialog-actions"><button class="button" onClick=${() => flow.close()}>${t('pairing.close')}</button>
        <button class="button primary" onClick=${() => flow.showInvite()}>${t('pairing.ending.expiredInvite.newCode')}</button></div>`;
  }
  const g = `pairing.ending.${e.kind === 'consumedJoiner' || e.kind === 'consumedInviter' ? 'consumed' : e.kind}`;
  const tone = e.kind === 'commitMismatch' || e.kind === 'storageFailure' ? 'bad' : 'warn';
  let title = t(`${g}.title`);
  if (e.kind === 'rejectedByPeer') title = e.name ? html`<${Markup} text=${title} vars=${{ name: e.name }} />` : t('pairing.ending.rejectedByPeer.titleUnknown');
  const body = e.kind === 'joinExpired' ? t(joinExpiredBodyKey(e.relayClass)) : t(`${g}.body`);
  let extra = null;
  let primary = [t('pairing.ending.pairAgain'), () => flow.showInvite()];
  if (e.kind === 'joinExpired') {
    extra = html`<h4>${t('pairing.ending.joinExpired.check')}</h4><${Steps} label=${t('pairing.ending.joinExpired.check')}
      items=${[{ title: t('pairing.ending.joinExpired.first.title'), text: t('pairing.ending.joinExpired.first.text', 3) }, ...t('pairing.ending.joinExpired.rest')]} />`;
    primary = [t('pairing.ending.joinExpired.again'), () => flow.showJoin()];
  } else if (e.kind === 'consumedJoiner' || e.kind === 'consumedInviter') {
    const joiner = e.kind === 'consumedJoiner';
    extra = html`<h4>${t('pairing.ending.consumed.todo')}</h4><${Steps} label=${t('pairing.ending.consumed.todo')} items=${t(joiner ? 'pairing.ending.consumed.joinerSteps' : 'pairing.ending.consumed.inviterSteps')} />`;
    primary = joiner ? [t('pairing.ending.consumed.newJoin'), () => flow.showJoin()] : [t('pairing.ending.expiredInvite.newCode'), () => flow.showInvite()];
  } else if (e.kind === 'rejectedByYou' || e.kind === 'rejectedByPeer') {
    extra = html`<h4>${t(`${g}.next`)}</h4><div class="blocks">
      <div><strong>${t(`${g}.really.title`)}</strong><p>${t(`${g}.really.text`)}</p></div>
      <div><strong>${t(`${g}.wrong.title`)}</strong><p>${t(`${g}.wrong.text`)}</p></div></div>`;
  } else if (e.kind === 'timeout') {
    extra = html`<h4>${t('pairing.ending.timeout.good')}</h4><div class="blocks">
      <div><strong>${t('pairing.ending.timeout.decide.title', 2)}</strong><p>${t('pairing.ending.timeout.decide.text')}</p></div>
      <div><strong>${t('pairing.ending.timeout.over.title')}</strong><p>${t('pairing.ending.timeout.over.text')}</p></div></div>`;
  } else if (e.kind === 'proofInvalid') {
    extra = html`<h4>${t(`${g}.todo`)}</h4><${Steps} label=${t(`${g}.todo`)} items=${t(`${g}.steps`)} />`;
    primary = [t('pairing.ending.proofInvalid.newJoin'), () => flow.showJoin()];
  } else {
    extra = html`${(e.kind === 'commitMismatch' || e.kind === 'storageFailure') &&
      html`<div class=${`banner banner-${e.kind === 'commitMismatch' ? 'bad' : 'warn'}`} role=${e.kind === 'commitMismatch' ? 'alert' : 'status'}>
        <p><strong>${t(`${g}.bannerTitle`)}</strong>${t(`${g}.bannerText`)}</p></div>`}
      <h4>${t(`${g}.todo`)}</h4><${Steps} label=${t(`${g}.todo`)} items=${t(`${g}.steps`)} />`;
  }
  const joinEnding = ['joinExpired', 'consumedJoiner', 'proofInvalid'].includes(e.kind);
  return html`<div class=${`ending ending-${tone}`}><${Icon} name="warn" /><h3>${title}</h3></div>
    <p>${body}</p>
    ${extra}
    ${joinEnding && flow.keyFailed.value && html`<p class="warn-line">${t('relays.provision.joinFailed')}</p>`}
    ${code}
    <div class="dialog-actions"><button class="button" onClick=${() => flow.close()}>${t(e.kind === 'joinExpired' ? 'pairing.cancel' : 'pairing.close')}</button>
      <button class="button primary" onClick=${primary[1]}>${primary[0]}</button></div>`;
}

export function PairingDialog({ flow }) {
  const app = useApp();
  const s = flow.screen.value;
  const view = flow.viewSignal.value ?? app.st.view.value;
  let body;
  if (s.kind === 'invite') body = html`<${InviteScreen} flow=${flow} s=${s} view=${view} />`;
  else if (s.kind === 'join') body = html`<${JoinScreen} flow=${flow} s=${s} view=${view} />`;
  else if (s.kind === 'inProgress') body = html`<${InProgressScreen} flow=${flow} view=${view} />`;
  else if (s.kind === 'done') body = html`<${DoneScreen} flow=${flow} s=${s} view=${view} />`;
  else if (s.kind === 'ending') body = html`<${EndingScreen} flow=${flow} s=${s} view=${view} />`;
  else if (s.kind === 'pairing') {
    const row = view?.pairings?.find((p) => p.handle === s.handle) ?? null;
    const name = row?.remoteName ?? flow.names.get(s.handle) ?? null;
    if (row?.state === 'sas') body = html`<${SasScreen} key=${s.handle} flow=${flow} row=${row} name=${name} />`;
    else if (row?.state === 'confirmed') body = html`<${WaitingScreen} row=${row} name=${name} />`;
    else body = html`<${ProgressScreen} flow=${flow} s=${s} row=${row} />`;
  }
  const escapes = ['invite', 'join', 'inProgress', 'ending'].includes(s.kind);
  const ref = useRef(null);
  useEffect(() => {
    const box = ref.current;
    const target = box?.querySelector('[data-autofocus]') ?? box?.closest('[role=dialog]')?.querySelector('h2');
    target?.focus();
  }, [s.kind, s.handle, s.phase]);
  return html`<${Dialog} title=${t('pairing.title')} titleId="pairing-title" closeLabel=${t('pairing.close')} wide
    onClose=${(how) => (how === 'escape' ? escapes && flow.cancel() : flow.cancel())}>
    <div key=${s.kind} ref=${ref}>${body}</div>
  <//>`;
}
