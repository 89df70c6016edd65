// The settings page: this device, incoming files, engine, startup, updates, about, reset.
import { html, Markup, Switch, Choice, Pill, Bar, useApp, useUpdates, useTrust } from '../ui.js';
import { useState, useEffect, useRef } from 'preact/hooks';
import { t } from '../texts.js';
import { fingerprintGroups, nameLength, exactSize, choicesWith, CHOICES, dayAndTime } from '../format.js';
import { trustErrorText, settingsErrorText } from '../errors.js';
import { SUPPORT_EMAIL } from '../config.js';
import { installFailure } from './updates.js';
import { CliAdvice } from './recovery.js';

export const NAME_LIMIT = 64;
// Save is possible for a changed, non-blank name of at most 64 bytes after NFC.
export const nameSavable = (edited, current) => edited !== current && edited.trim() !== '' && nameLength(edited) <= NAME_LIMIT;

function DeviceCard({ view }) {
  const trust = useTrust();
  const own = view.own;
  const [name, setName] = useState(null);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState(null);
  const edited = name ?? own?.name ?? '';
  const can = !saving && nameSavable(edited, own?.name ?? '');
  const tooLong = nameLength(edited) > NAME_LIMIT;
  const save = async () => {
    if (!can) return;
    setSaving(true);
    const r = await trust.setName(edited);
    setSaving(false);
    if (r.ok) {
      setName(null);
      setError(null);
    } else setError(r.error);
  };
  return html`<section class="card"><h2>${t('thisDevice.deviceCard')}</h2>
    <div class="field"><label for="device-name">${t('thisDevice.deviceName')}</label>
      <span class="field-row"><input id="device-name" type="text" value=${edited} aria-describedby="name-hint" onInput=${(e) => setName(e.currentTarget.value)} onKeyDown=${(e) => e.key === 'Enter' && save()} />
      <button class="button primary" disabled=${!can} onClick=${save}>${t('thisDevice.deviceNameSave')}</button></span></div>
    <p class=${tooLong ? 'error' : 'hint'} id="name-hint">${tooLong ? t('thisDevice.deviceNameTooLong') : t('thisDevice.deviceNameHint')}</p>
    ${error && html`<p class="error" role="alert">${t('thisDevice.deviceNameFailed')} ${trustErrorText(error)}</p>`}
    ${own?.fingerprint && html`<p><strong>${t('thisDevice.fingerprint')}</strong> ${fingerprintGroups(own.fingerprint).map((g) => html`<code>${g}</code> `)}</p><p class="hint">${t('thisDevice.fingerprintHint')}</p>`}
    ${own?.listen && html`<p><strong>${t('thisDevice.listening')}</strong> <code>${own.listen}</code></p>`}
  </section>`;
}

function IncomingCard({ view }) {
  const app = useApp();
  const s = view.settings;
  const [working, setWorking] = useState(false);
  const [error, setError] = useState(null);
  if (!s) return null;
  const browse = async () => {
    setWorking(true);
    const r = await app.clipboardBridge.chooseIncomingDir();
    setWorking(false);
    setError(r.ok ? null : r.error);
  };
  return html`<section class="card"><h2>${t('thisDevice.incomingCard')}</h2>
    <div class="field"><label for="incoming-dir">${t('thisDevice.incomingDir')}</label>
      <span class="field-row"><input id="incoming-dir" type="text" readonly value=${s.incomingDir ?? ''} title=${s.incomingDir ?? ''} />
      ${!s.incomingDirFixed && html`<button class="button" disabled=${working} onClick=${browse}>${t('thisDevice.browse')}</button>`}</span></div>
    <p class="hint">${s.incomingDirFixed ? html`🔒 ${t('thisDevice.incomingFixed')}` : t('thisDevice.incomingHint')}</p>
    <${Choice} id="keep-free" label=${t('thisDevice.keepFree')} value=${s.minFreeSpaceMargin}
      options=${choicesWith(CHOICES.keepFree, s.minFreeSpaceMargin).map((v) => ({ value: v, label: exactSize(v) }))}
      onChange=${async (v) => {
        const r = await app.clipboardBridge.set({ minFreeSpaceMargin: v });
        setError(r.ok ? null : r.error);
        return r.ok;
      }} />
    <p class="hint">${t('thisDevice.keepFreeHint')}</p>
    ${error && html`<p class="error" role="alert">${t('thisDevice.incomingFailed')} ${settingsErrorText(error)}</p>`}
  </section>`;
}

function EngineCard({ view }) {
  const app = useApp();
  const [working, setWorking] = useState(false);
  const [message, setMessage] = useState(null);
  const attached = view.mode === 'attached';
  const reconnecting = view.connection === 'reconnecting';
  useEffect(() => {
    if (!reconnecting) setMessage(null);
  }, [reconnecting]);
  const mode = view.clipboard?.mode ?? 'none';
  const pill = { eventDriven: 'thisDevice.clipboardEventDriven', polling: 'thisDevice.clipboardPolling' }[mode] ?? 'thisDevice.clipboardNone';
  const note = attached ? 'thisDevice.clipboardAttached' : mode === 'none' ? 'thisDevice.clipboardEmbeddedNone' : 'thisDevice.clipboardEmbedded';
  const start = async () => {
    setWorking(true);
    const r = await app.bridge.startHere();
    setWorking(false);
    setMessage(r.ok ? null : r.error.reason === 'stateLocked' ? t('thisDevice.startHereLocked') : t('thisDevice.startHereFailed'));
  };
  return html`<section class="card"><h2>${t('thisDevice.engineCard')}</h2>
    <p><strong>${t('thisDevice.clipboard')}</strong> <${Pill}>${t(pill)}<//></p><p class="hint">${t(note)}</p>
    ${attached &&
    html`<p><strong>${t('thisDevice.startHere')}</strong></p><p class="hint">${t('thisDevice.startHereHint')}</p>
      <button class="button" disabled=${!reconnecting || working} onClick=${start}>${t('thisDevice.startHereButton')}</button>
      ${message && html`<p class="error" role="alert">${message}</p>`}`}
  </section>`;
}

function StartupCard() {
  const app = useApp();
  const [value, setValue] = useState(null);
  const [read, setRead] = useState(false);
  const [working, setWorking] = useState(false);
  const [error, setError] = useState(null);
  const errText = (e) => (e.error === 'needsApproval' ? t('thisDevice.autostartNeedsApproval') : t('thisDevice.autostartFailed'));
  useEffect(() => {
    app.bridge.autostart().then((r) => {
      if (r.ok) {
        setValue(!!r.value);
        setRead(true);
      } else setError(r.error);
    });
  }, []);
  const toggle = async () => {
    setWorking(true);
    const r = await app.bridge.setAutostart(!value);
    if (r.ok) {
      setValue(!value);
      setError(null);
    } else {
      const again = await app.bridge.autostart();
      if (again.ok) setValue(!!again.value);
      setError(r.error);
    }
    setWorking(false);
  };
  return html`<section class="card"><h2>${t('thisDevice.startupCard')}</h2>
    <${Switch} id="autostart" label=${t('thisDevice.autostart')} checked=${!!value} disabled=${!read || working} describedBy="autostart-hint" onChange=${toggle} />
    <p class="hint" id="autostart-hint">${t('thisDevice.autostartHint')}</p>
    ${error && html`<p class="error" role="alert">${errText(error)}</p>`}
    <p><strong>${t('thisDevice.closing')}</strong></p><p class="hint">${t('thisDevice.closingHint')}</p>
    <button class="button" onClick=${() => app.bridge.quit()}>${t('thisDevice.quit')}</button>
  </section>`;
}

function InstallLine({ line, card, u }) {
  const applying = u.applying.value;
  if (line.phase === 'downloading')
    return html`<p>${t('update.install.downloading', line.version)}</p>
      <${Bar} fraction=${(line.percent ?? 0) / 100} label=${t('update.install.downloadingBar', line.version)} />
      ${line.percent !== null && html`<p>${t('update.install.percent', line.percent)}</p>`}`;
  if (line.phase === 'ready')
    return html`<p><strong>${t('update.install.cardReady', line.version)}</strong> ${t('update.youHave', card.installedVersion)}</p>
      <p class="hint">${t('update.install.cardReadyHint')}</p>
      <button class="button primary" disabled=${applying} onClick=${() => u.restart()}>${t('update.install.restart')}</button>`;
  if (line.phase === 'restarting') return html`<p><strong>${t('update.install.restarting')}</strong> ${t('update.install.restartingHint')}</p>`;
  if (line.phase === 'busy')
    return html`<p><strong>${t('update.install.cardBusy', line.version)}</strong> ${t('update.install.busyHint')}</p>
      <button class="button" disabled=${applying} onClick=${() => u.restart()}>${t('update.install.tryAgain')}</button>`;
  const [title, detail] = installFailure(line);
  return html`<p><strong>${title}</strong>${detail}</p>
    <p>${card.enabled ? t('update.install.failedHint', line.version) : t('update.install.failedHintOff', line.version)}</p>
    <p class="address">${t('update.address')}</p>
    <button class="button" onClick=${() => u.open('download')}>${t('update.openDownload')}</button>`;
}

function UpdatesCard({ view }) {
  const u = useUpdates();
  const card = u.card.value;
  const line = u.line.value;
  const failed = u.failed.value;
  if (!card) return null;
  const checking = u.checkBusy.value || card.checking;
  let status = null;
  if (line && !(checking && line.phase === 'failed')) status = html`<${InstallLine} line=${line} card=${card} u=${u} />`;
  else if (checking) status = html`<p role="status">${t('update.checking')}</p>`;
  else if (failed.has('check')) status = html`<p class="error">${t('update.failed')}</p>`;
  else if (card.result?.code === 'latest') status = html`<p>${t('update.latest', card.result.version ?? card.installedVersion)}</p>`;
  else if (card.result?.code === 'newer' && card.result.version)
    status = html`<p><strong>${t('update.cardAvailable', card.result.version)}</strong> ${t('update.youHave', card.installedVersion)}</p>
      <p class="address">${t('update.address')}</p><button class="button" onClick=${() => u.open('download')}>${t('update.openDownload')}</button>`;
  else if (card.result?.code === 'failed') status = html`<p class="error">${t('update.failed')}</p>`;
  else if (card.result?.code === 'noInformation') status = html`<p>${t('update.noInformation')}</p>`;
  return html`<section class="card"><h2>${t('update.card')}</h2>
    <${Switch} id="update-check" label=${t('update.switchLabel')} checked=${card.enabled} disabled=${u.busy.value} describedBy="update-body" onChange=${(v) => u.setEnabled(v)} />
    <p class="hint" id="update-body">${view.inAppUpdate ? t('update.bodyWindows') : t('update.body')}</p>
    <p>${card.lastChecked == null ? t('update.neverChecked') : t('update.lastChecked', dayAndTime(card.lastChecked * 1000, Date.now(), t('devices.today'), t('devices.yesterday')))}</p>
    <button class="button" disabled=${checking} onClick=${() => u.checkNow()}>${t('update.checkNow')}</button>
    ${!card.enabled && html`<p class="hint">${t('update.checkNowHint')}</p>`}
    ${status}
    ${(failed.has('switch') || failed.has('check')) && html`<p class="error">${t('update.changeFailed')}</p>`}
    ${failed.has('download') && html`<p class="error">${t('update.openFailed')}</p>`}
    ${card.testMarker && html`<p class="hint">${card.testMarker}</p>`}
  </section>`;
}

function AboutCard({ view }) {
  const app = useApp();
  const u = useUpdates();
  const row = (k, v) => html`<div class="about-row"><dt>${t(k)}</dt><dd>${v}</dd></div>`;
  return html`<section class="card"><h2>${t('thisDevice.aboutCard')}</h2><dl class="about">
    ${row('thisDevice.version', app.st.version.value ?? '')}
    ${row('thisDevice.engineKind', t(view.mode === 'attached' ? 'thisDevice.engineService' : 'thisDevice.engineInside'))}
    ${row('thisDevice.language', t('thisDevice.languageValue'))}
    ${row('thisDevice.updates', html`${t(view.inAppUpdate ? 'thisDevice.updatesValueWindows' : 'thisDevice.updatesValue')} <button class="link" onClick=${() => u.open('privacy')}>${t('thisDevice.updatesPrivacy')}</button>`)}
    ${row('thisDevice.support', html`${t('thisDevice.supportText')} <span>${SUPPORT_EMAIL}</span> <button class="button" onClick=${() => u.open('help')}>${t('thisDevice.supportReport')}</button>`)}
    ${row('thisDevice.telemetry', t('thisDevice.telemetryValue'))}
    ${row('thisDevice.uninstall', t('thisDevice.uninstallValue'))}
  </dl>
  ${(u.failed.value.has('privacy') || u.failed.value.has('help')) && html`<p class="error" role="alert">${t('update.openFailed')}</p>`}
  </section>`;
}

function ResetCard({ view }) {
  const app = useApp();
  const attached = view.mode === 'attached';
  const closed = app.st.resetOpen.value === null;
  const [st, setSt] = useState({ phase: 'checking', preview: null });
  const ticket = useRef(0);
  useEffect(() => {
    if (attached || !closed) return;
    const mine = ++ticket.current;
    setSt({ phase: 'checking', preview: null });
    app.bridge.resetPreview(false).then((r) => {
      if (mine === ticket.current) setSt(r.ok ? { phase: 'ready', preview: r.value } : { phase: 'unchecked', preview: null });
    });
  }, [attached, closed]);
  const refusal = st.preview?.refusal ?? null;
  return html`<section class="card"><h2>${t('thisDevice.resetCard')}</h2><p>${t('thisDevice.resetBody')}</p>
    ${attached
      ? html`<p class="hint"><${Markup} text=${t('thisDevice.resetAttached')} /></p>`
      : html`${st.phase === 'checking' && html`<p class="hint">${t('thisDevice.resetChecking')}</p>`}
        ${st.phase === 'unchecked' && html`<p class="hint">${t('recovery.unchecked')}</p>`}
        ${refusal && html`<p class="warn-line">${t('reset.refused')} ${t(`recovery.refusal.${refusal}`)}</p>`}
        ${(refusal === 'keyFileNextToOsStore' || refusal === 'osEntriesWithoutState') && html`<${CliAdvice} select=${false} />`}
        ${st.phase === 'ready' && !refusal && html`<button class="button danger" onClick=${() => (app.st.resetOpen.value = 'full')}>${t('thisDevice.resetButton')}</button>`}`}
  </section>`;
}

export function SettingsPage({ view }) {
  return html`<section class="page">
    <header class="page-head"><div><h1 id="page-heading" tabindex="-1">${t('thisDevice.title')}</h1><p class="sub">${t('thisDevice.subtitle')}</p></div></header>
    <${DeviceCard} view=${view} />
    <${IncomingCard} view=${view} />
    <${EngineCard} view=${view} />
    <${StartupCard} />
    <${UpdatesCard} view=${view} />
    <${AboutCard} view=${view} />
    <${ResetCard} view=${view} />
  </section>`;
}
