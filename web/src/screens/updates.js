// Update banners above the pages and the shared install texts.
import { html, Banner, useUpdates } from '../ui.js';
import { useEffect, useRef } from 'preact/hooks';
import { t } from '../texts.js';

// Title and detail of a failed install, by its code.
export function installFailure(line) {
  const v = line.version;
  switch (line.code) {
    case 'install':
      return [t('update.install.installFailed'), t('update.install.installFailedDetail')];
    case 'rolledBack':
      return [t('update.install.rolledBack', v), t('update.install.rolledBackDetail')];
    case 'network':
      return [t('update.install.downloadFailed', v), t('update.install.nothingChanged')];
    case 'signature':
      return [t('update.install.checkFailed', v), t('update.install.nothingChanged')];
    case 'version':
      return [t('update.install.versionFailed'), t('update.install.nothingChanged')];
    default:
      return [t('update.install.tooLarge'), t('update.install.nothingChanged')];
  }
}

// Which update banner shows, if any: 'offer', 'install' or 'notice'.
export function updateBannerKind(card, line) {
  if (!card) return null;
  if (card.offer && !card.enabled) return 'offer';
  if (card.enabled && card.notice && line && line.phase !== 'downloading') return 'install';
  if (card.enabled && card.notice && !line) return 'notice';
  return null;
}

export function UpdateBanners() {
  const u = useUpdates();
  const card = u.card.value;
  const line = u.line.value;
  const failed = u.failed.value;
  const busy = u.busy.value;
  const kind = updateBannerKind(card, line);
  const box = useRef(null);
  const hadFocus = useRef(false);
  useEffect(() => {
    if (kind === 'offer') u.offerShown();
  }, [kind]);
  // A banner that held the focus and went away hands it to the page heading.
  useEffect(() => {
    const onFocus = () => (hadFocus.current = !!box.current?.contains(document.activeElement));
    document.addEventListener('focusin', onFocus);
    return () => document.removeEventListener('focusin', onFocus);
  }, []);
  useEffect(() => {
    if (hadFocus.current && !box.current?.contains(document.activeElement)) {
      hadFocus.current = false;
      document.getElementById('page-heading')?.focus();
    }
  });
  const fails = html`${failed.has('apply') && html`<p class="error">${t('update.install.applyFailed')}</p>`}
    ${failed.has('download') && html`<p class="error">${t('update.openFailed')}</p>`}
    ${(failed.has('notice') || failed.has('offer')) && html`<p class="error">${t('update.changeFailed')}</p>`}`;
  let banner = null;
  if (kind === 'offer') {
    banner = html`<${Banner} tone="info" icon="download" title=${t('update.offerTitle')} detail=${` ${t('update.offerDetail')}`}>
      <div class="banner-actions"><button class="button primary" disabled=${busy} onClick=${() => u.turnOn()}>${t('update.turnOn')}</button>
      <button class="button" disabled=${busy} onClick=${() => u.dismiss('offer')}>${t('update.notNow')}</button></div>
      ${failed.has('offer') && html`<p class="error">${t('update.changeFailed')}</p>`}
    <//>`;
  } else if (kind === 'install') {
    const applying = u.applying.value;
    let title;
    let detail;
    let buttons = null;
    if (line.phase === 'ready') {
      title = t('update.install.bannerReady', line.version);
      detail = ` ${t('update.youHave', card.installedVersion)} ${t('update.install.bannerReadyHint')}`;
      buttons = html`<button class="button primary" disabled=${applying} onClick=${() => u.restart()}>${t('update.install.restart')}</button>`;
    } else if (line.phase === 'restarting') {
      title = t('update.install.restarting');
      detail = ` ${t('update.install.restartingHint')}`;
    } else if (line.phase === 'busy') {
      title = t('update.install.bannerBusy', line.version);
      detail = ` ${t('update.install.busyHint')}`;
      buttons = html`<button class="button primary" disabled=${applying} onClick=${() => u.restart()}>${t('update.install.restart')}</button>`;
    } else {
      [title, detail] = installFailure(line);
      buttons = html`<span class="address">${t('update.address')}</span>
        <button class="button" onClick=${() => u.checkNow()}>${t('update.install.tryAgain')}</button>
        <button class="button" onClick=${() => u.open('download')}>${t('update.openDownload')}</button>`;
    }
    banner = html`<${Banner} tone=${line.phase === 'failed' ? 'warn' : 'info'} icon="download" title=${title} detail=${detail}>
      <div class="banner-actions">${buttons}
        ${line.phase !== 'restarting' && html`<button class="button" disabled=${busy} onClick=${() => u.dismiss('notice')}>${t('update.notNow')}</button>`}</div>
      ${fails}
    <//>`;
  } else if (kind === 'notice') {
    banner = html`<${Banner} tone="info" icon="download" title=${t('update.notice', card.notice)} detail=${` ${t('update.youHave', card.installedVersion)}`}>
      <p class="address">${t('update.address')}</p>
      <div class="banner-actions"><button class="button primary" onClick=${() => u.open('download')}>${t('update.openDownload')}</button>
      <button class="button" disabled=${busy} onClick=${() => u.dismiss('notice')}>${t('update.notNow')}</button></div>
      ${fails}
    <//>`;
  }
  // Keyed by kind, so that a banner that goes away takes its focused button with it.
  return html`<div ref=${box}><div key=${kind ? `${kind}-${line?.phase ?? ''}` : 'none'}>${banner}</div></div>`;
}
