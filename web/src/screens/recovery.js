// The full-screen failure and recovery page, the reset dialog and the reset report.
import { html, Markup, Icon, Dialog, Name, useApp } from '../ui.js';
import { useEffect, useState, useRef } from 'preact/hooks';
import { t, tOpt } from '../texts.js';
import { fingerprintGroups } from '../format.js';

// What the full-screen page shows for a snapshot: {group, tone, icon, retry, alert}.
export function fullContent(view) {
  const f = view.failure;
  if (!f) return { group: 'full.starting', tone: 'accent', icon: 'info', retry: false, alert: false, hint: null };
  const hint = f.recovery;
  const tone = hint === 'newerState' ? 'accent' : { stateLocked: 'warn', alreadyRunning: 'warn', ipcVersion: 'accent' }[f.kind] ?? 'bad';
  const icon = f.kind === 'ipcVersion' || hint === 'newerState' ? 'download' : f.kind === 'stateLocked' || f.kind === 'alreadyRunning' ? 'lock' : 'warn';
  let group = null;
  if (hint === 'keyStoreUnreachable') group = 'full.keyStoreUnreachable';
  else if (hint && tOpt(`recovery.cause.${hint}.title`)) group = `recovery.cause.${hint}`;
  if (group && group.startsWith('recovery.')) return { group, tone, icon, retry: hint !== 'newerState', alert: true, hint, cause: true };
  if (!group) group = f.kind === 'startFailed' ? 'full.storageFailure' : `full.${f.kind}`;
  return { group, tone, icon, retry: !!tOpt(`${group}.button`), alert: true, hint };
}

function usePreview(keepIdentity, runWhen, deps) {
  const app = useApp();
  const [state, setState] = useState({ phase: 'idle', preview: null });
  const ticket = useRef(0);
  useEffect(() => {
    if (!runWhen) return;
    const mine = ++ticket.current;
    setState({ phase: 'checking', preview: null });
    app.bridge.resetPreview(keepIdentity).then((r) => {
      if (mine !== ticket.current) return;
      setState(r.ok ? { phase: 'ready', preview: r.value } : { phase: 'failed', preview: null });
    });
  }, deps);
  return state;
}

export function CliAdvice({ select }) {
  return html`<div class="cli"><strong>${t('recovery.cli.label')}</strong>
    ${select && html`<p><${Markup} text=${t('recovery.cli.select')} /></p>`}
    <p><${Markup} text=${t('recovery.cli.reset')} /></p></div>`;
}

export function FullPage({ view }) {
  const app = useApp();
  const c = fullContent(view);
  const f = view.failure;
  const resetOpen = app.st.resetOpen.value;
  const candidate = !!f?.resetCandidate;
  const pv = usePreview(false, candidate && resetOpen === null, [view.revision, resetOpen === null, candidate]);
  const preview = pv.phase === 'ready' ? pv.preview : null;
  const offersFull = !!preview && preview.refusal === null;
  const offersKeep = offersFull && preview.canKeepIdentity;
  const bodyRefused = tOpt(`${c.group}.bodyRefused`);
  // A store that did not answer in time may be waiting on its own password prompt.
  const waited = c.group === 'full.keyStoreUnreachable' && f?.keyStoreWait ? `${c.group}.${f.keyStoreWait}` : null;
  // A full disk is said plainly, whichever page the failure's hint chose.
  const body = f?.diskFull ? t('full.storageFailure.diskFull') : bodyRefused && !offersFull ? bodyRefused : t(waited ?? `${c.group}.body`);
  const refusal = preview?.refusal ?? null;
  const [keyFile, setKeyFile] = useState({ working: false, failed: null });
  const chooseKeyFile = async () => {
    setKeyFile({ working: true, failed: null });
    const r = await app.bridge.useKeyFile();
    // On success the engine starts again and this page goes with the failure.
    setKeyFile({ working: false, failed: r.ok ? null : r.error });
  };
  const cli = c.hint === 'keyFileNotSelected' || refusal === 'keyFileNextToOsStore' || refusal === 'osEntriesWithoutState';
  return html`<main class=${`full full-${c.tone}`} role=${c.alert ? 'alert' : 'status'}>
    <div class="full-box">
      <${Icon} name=${c.icon} />
      <h1 id="page-heading" tabindex="-1">${t(`${c.group}.title`)}</h1>
      <p>${body}</p>
      ${f?.detail && html`<pre class="detail">${f.detail}</pre>`}
      ${f?.keyFileOffered && html`<p>${t('full.keyStoreUnreachable.keyFile')}</p>`}
      ${f?.keyFileBeside && html`<p><${Markup} text=${t('full.keyStoreUnreachable.keyFileBeside')} /></p>`}
      ${keyFile.failed &&
      html`<div role="alert"><p class="warn-line">${t('full.keyStoreUnreachable.keyFileFailed')}</p>
        ${keyFile.failed.message && html`<pre class="detail">${keyFile.failed.message}</pre>`}</div>`}
      ${candidate && pv.phase === 'checking' && html`<p class="hint">${t('recovery.checking')}</p>`}
      ${candidate && pv.phase === 'failed' && html`<p class="hint">${t('recovery.unchecked')}</p>`}
      ${refusal && html`<p class="warn-line">${t(`recovery.refusal.${refusal}`)}</p>`}
      ${cli && html`<${CliAdvice} select=${c.hint === 'keyFileNotSelected'} />`}
      ${f && html`<p class="code">${t('full.code')}: <code>${f.code}</code></p>`}
      <div class="full-actions" role="group" aria-label=${t('recovery.actionsLabel')}>
        ${c.retry && html`<button class="button primary" onClick=${() => app.bridge.retry()}>${c.cause ? t('recovery.tryAgain') : t(`${c.group}.button`)}</button>`}
        ${f?.keyFileOffered &&
        html`<button class="button" disabled=${keyFile.working} onClick=${chooseKeyFile}>${t('full.keyStoreUnreachable.useKeyFile')}</button>`}
        ${offersKeep && html`<button class="button" onClick=${() => (app.st.resetOpen.value = 'keepIdentity')}>${t('recovery.resetKeep')}</button>`}
        ${offersFull && html`<button class="button danger" onClick=${() => (app.st.resetOpen.value = 'full')}>${t('recovery.resetFull')}</button>`}
      </div>
      ${offersFull && html`<p class="hint">${t('recovery.undo')}</p>`}
    </div>
  </main>`;
}

export function ResetDialog({ form }) {
  const app = useApp();
  const keep = form === 'keepIdentity';
  const g = keep ? 'reset.keep' : 'reset.full';
  const [st, setSt] = useState({ phase: 'loading', preview: null, failure: null });
  const load = async () => {
    setSt({ phase: 'loading', preview: null, failure: null });
    const r = await app.bridge.resetPreview(keep);
    if (r.ok) setSt({ phase: r.value.refusal ? 'refused' : 'ready', preview: r.value, failure: null });
    else setSt({ phase: 'unavailable', preview: null, failure: null });
  };
  useEffect(() => {
    load();
  }, []);
  const working = st.phase === 'working';
  const close = () => !working && (app.st.resetOpen.value = null);
  const confirm = async () => {
    setSt({ ...st, phase: 'working' });
    const r = await app.bridge.resetDevice(keep);
    if (r.ok) {
      app.st.resetOpen.value = null;
      app.st.resetReport.value = r.value;
    } else if (r.error.error === 'failed') setSt({ ...st, phase: 'failed', failure: r.error });
    else setSt({ ...st, phase: 'unavailable' });
  };
  const p = st.preview;
  return html`<${Dialog} title=${t(`${g}.title`)} titleId="reset-title" closeLabel=${t('reset.close')} closeDisabled=${working} onClose=${close}>
    <h3>${t(`${g}.heading`)}</h3>
    <p>${t(`${g}.lead`)}</p>
    <ul class="effects">${t(`${g}.effects`).map((e) => html`<li><${Icon} name=${e.icon} /><div><strong>${e.title}</strong><p>${e.text}</p></div></li>`)}</ul>
    ${st.phase === 'loading' && html`<p role="status">${t('reset.loading')}</p>`}
    ${p &&
    html`<section class="box" aria-labelledby="reset-this"><h4 id="reset-this">${t('reset.thisDevice')}</h4>
      <p>${t('reset.deviceName')}: ${p.deviceName === null ? t('reset.fingerprintNone') : html`<${Name} text=${p.deviceName} />`}</p>
      <p>${t('reset.fingerprint')}: ${p.fingerprint ? fingerprintGroups(p.fingerprint).map((x) => html`<code>${x}</code> `) : t('reset.fingerprintNone')}</p>
      <p>${t('reset.pairedLabel')}:</p>
      ${p.peers === null
        ? html`<p>${t('reset.pairedUnreadable')}</p>`
        : p.peers.length === 0
          ? html`<p>${t('reset.pairedNone')}</p>`
          : html`<ul>${p.peers.map(
              (x) => html`<li><${Name} text=${x.name} />${x.status === 'revoked' ? ` · ${t('reset.peerRevoked')}` : x.status === 'needsRepair' ? ` · ${t('reset.peerNeedsRepair')}` : ''}</li>`,
            )}</ul>`}
      <p>${p.unfinishedTransfers === null ? t('reset.unfinishedUnreadable') : t('reset.unfinished', p.unfinishedTransfers)}</p>
      ${p.store === 'os' && html`<p class="hint">${t('reset.osShared')}</p>`}
      ${p.keyCheck === 'doesNotVerify' && html`<p class="warn-line">${t('reset.osOtherDirectory')}</p>`}
      ${p.keyFileNextToOsStore && html`<p>${t('reset.keyFile')}${p.keyFileFingerprint && html` ${t('reset.keyFileIdentity')} <code>${p.keyFileFingerprint.toUpperCase()}</code>`}</p>`}
      ${p.onlyDefaultIncomingSearched && html`<p class="hint">${t('reset.onlyDefaultFolder')}</p>`}
    </section>`}
    ${st.phase === 'refused' && html`<p class="warn-line">${t('reset.refused')} ${t(`recovery.refusal.${p.refusal}`)}</p>`}
    ${st.phase === 'unavailable' && html`<p class="warn-line">${t('reset.unavailable')}</p>`}
    ${st.phase === 'failed' &&
    html`<div role="alert"><p><strong>${t('reset.failedTitle')}</strong> ${st.failure.unchanged ? t('reset.failedUnchanged') : t('reset.failedChanged')}</p>
      <p class="code">${t('reset.code')}: <code>${st.failure.code}</code></p></div>
      <div class="dialog-actions"><button class="button" onClick=${load}>${t('reset.tryAgain')}</button>
      <button class="button" onClick=${() => app.bridge.quit()}>${t('reset.quit')}</button></div>`}
    ${(st.phase === 'ready' || st.phase === 'working') &&
    html`<div class="dialog-actions"><button class="button" disabled=${working} onClick=${close}>${t('reset.cancel')}</button>
      <button class="button danger" data-autofocus disabled=${st.phase !== 'ready'} onClick=${confirm}>${working ? t('reset.working') : t(`${g}.confirm`)}</button></div>`}
    ${(st.phase === 'refused' || st.phase === 'unavailable') && html`<div class="dialog-actions"><button class="button" onClick=${close}>${t('reset.close')}</button></div>`}
  <//>`;
}

export function ResetReport({ report, onDismiss }) {
  const g = report.form === 'keepIdentity' ? 'resetDone.keep' : 'resetDone.full';
  return html`<div class="banner banner-ok" role="status">
    <${Icon} name="check" />
    <div class="banner-text">
      <p><strong>${t(`${g}.title`)}</strong>${t(`${g}.detail`)}${report.nothingToRemove ? t('resetDone.nothing') : ''}</p>
      ${report.partFilesLeft?.length > 0 && html`<p>${t('resetDone.left')}</p><ul>${report.partFilesLeft.map((x) => html`<li><code>${x}</code></li>`)}</ul>`}
      ${report.onlyDefaultIncomingSearched && html`<p>${t('resetDone.onlyDefault')}</p>`}
      ${report.damagedKeptAs && html`<p>${t('resetDone.keptDamaged')} <code>${report.damagedKeptAs}</code></p>`}
      <button class="button" onClick=${onDismiss}>${t('resetDone.dismiss')}</button>
    </div>
  </div>`;
}
