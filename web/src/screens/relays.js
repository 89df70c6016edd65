// The relays page: the configured relays, token replacement and the add form.
import { html, Name, Marks, Dot, Switch, useTrust } from '../ui.js';
import { useState, useEffect } from 'preact/hooks';
import { t } from '../texts.js';
import { isRelayUrl, isOfficialRelay } from '../format.js';
import { OFFICIAL_RELAY } from '../config.js';
import { trustErrorText, relayErrorText } from '../errors.js';

// A relay address may break after a dot or a slash before it breaks inside a word.
const urlPieces = (url) =>
  String(url).split(/(?<=[./])/u).flatMap((p, i) => (i === 0 ? [html`<${Marks} text=${p} />`] : [html`<wbr />`, html`<${Marks} text=${p} />`]));

function relayDot(r) {
  if (r.connected) return 'ok';
  if ((r.provision && r.provision !== 'renewing' && r.provision !== 'ok') || r.reason) return 'bad';
  return 'hollow';
}

function RelayRow({ r, view }) {
  const trust = useTrust();
  const own = r.suppliedBy === null;
  const provisioned = r.provision !== null;
  const [replacing, setReplacing] = useState(false);
  const [token, setToken] = useState('');
  const [shown, setShown] = useState(false);
  const [missing, setMissing] = useState(false);
  const [working, setWorking] = useState(false);
  const [error, setError] = useState(null);
  const [removeError, setRemoveError] = useState(null);
  const offered = own && r.shared ? html` · ${t('relays.offered')}` : '';
  let state;
  if (r.connected) state = html`<span>${t('relays.connected')}${offered}</span>`;
  else if (r.provision && r.provision !== 'ok') state = html`<span>${t(`relays.provision.state.${r.provision}`)}</span>`;
  else if (!r.reason) state = html`<span>${t('relays.connecting')}${offered}</span><span class="hint"> ${t('relays.connectingHint')}</span>`;
  else state = html`<span>${t(`relays.reasonState.${r.reason}`)}${offered}</span>${own && html`<p class="hint">${t(`relays.reasonHint.${r.reason}`)}</p>`}`;
  const submit = async (e) => {
    e.preventDefault();
    if (!token.trim()) {
      setMissing(true);
      return;
    }
    const value = token;
    setToken('');
    setMissing(false);
    setWorking(true);
    const res = await trust.relayAdd(r.url, value, r.shared);
    setWorking(false);
    if (res.ok) {
      setReplacing(false);
      setError(null);
    } else setError(res.error);
  };
  const peer = view.peers.find((p) => p.peerId === r.suppliedBy);
  return html`<li class="relay-row">
    <div class="row"><${Dot} tone=${relayDot(r)} /><div class="grow"><div class="row-title"><code>${urlPieces(r.url)}</code></div><div class="row-sub">${state}</div>
      ${provisioned && html`<p class="hint">${t('relays.provision.rowInfo')} ${t('relays.provision.removeHint')}</p>`}
      ${!own && html`<p class="hint">${t('relays.providedBy')}<${Name} text=${peer?.name} fallback=${t('relays.unknownDevice')} />${t('relays.providedByEnd')}</p>`}
    </div>
    ${own && html`<div class="row-actions">
      ${!provisioned && html`<button class="button" aria-label=${t('relays.replaceLabel', r.url)} onClick=${() => setReplacing(true)}>${t('relays.replace')}</button>`}
      <button class="button danger" aria-label=${t('relays.removeLabel', r.url)} onClick=${async () => {
        const res = await trust.relayRemove(r.url);
        setRemoveError(res.ok ? null : res.error);
      }}>${t('relays.remove')}</button></div>`}
    </div>
    ${removeError && html`<p class="error" role="alert">${trustErrorText(removeError)}</p>`}
    ${replacing &&
    html`<form class="replace-form" onSubmit=${submit}>
      <div class="field"><label for=${`rt-${r.url}`}>${t('relays.newToken')}</label>
        <span class="field-row"><input id=${`rt-${r.url}`} type=${shown ? 'text' : 'password'} autocomplete="off" value=${token} onInput=${(e) => setToken(e.currentTarget.value)} />
        <button type="button" class="button" onClick=${() => setShown(!shown)}>${shown ? t('relays.hideToken') : t('relays.showToken')}</button></span></div>
      <p class=${missing ? 'error' : 'hint'}>${missing ? t('relays.tokenMissing') : t('relays.replaceHint')}</p>
      ${error && html`<p class="error" role="alert">${relayErrorText(error, true)}</p>`}
      <div class="dialog-actions"><button type="button" class="button" onClick=${() => (setReplacing(false), setToken(''))}>${t('relays.replaceCancel')}</button>
        <button type="submit" class="button primary" disabled=${working}>${t('relays.replace')}</button></div>
    </form>`}
  </li>`;
}

function AddForm({ view }) {
  const trust = useTrust();
  const [choice, setChoice] = useState('official');
  const [address, setAddress] = useState('');
  const [token, setToken] = useState('');
  const [share, setShare] = useState(null);
  const [shown, setShown] = useState(false);
  const [invalid, setInvalid] = useState(false);
  const [missing, setMissing] = useState(false);
  const [working, setWorking] = useState(false);
  const [error, setError] = useState(null);
  const [provisionFailed, setProvisionFailed] = useState(null);
  const [added, setAdded] = useState(false);
  useEffect(() => () => setToken(''), []);
  const url = choice === 'official' ? OFFICIAL_RELAY : address.trim();
  const ownSame = view.relays.find((r) => r.suppliedBy === null && (choice === 'official' ? isOfficialRelay(r.url) : r.url === url));
  const provision = choice === 'official' && !(ownSame && ownSame.provision === null);
  const shareOn = share ?? ownSame?.shared ?? false;
  const resetErrors = () => {
    setInvalid(false);
    setMissing(false);
    setError(null);
    setProvisionFailed(null);
    setAdded(false);
  };
  const pick = (c) => {
    setChoice(c);
    resetErrors();
    setShare(null);
  };
  const submit = async (e) => {
    e.preventDefault();
    if (working) return;
    resetErrors();
    if (provision) {
      setWorking(true);
      const r = await trust.relayProvision(OFFICIAL_RELAY);
      setWorking(false);
      if (!r.ok) setError(r.error);
      else if (r.value !== 'registered') setProvisionFailed(r.value);
      else setAdded(true);
      return;
    }
    const badUrl = !isRelayUrl(url);
    const noToken = !token.trim();
    setInvalid(badUrl);
    setMissing(noToken);
    if (badUrl || noToken) return;
    const value = token;
    setToken('');
    setWorking(true);
    const r = await trust.relayAdd(url, value, shareOn);
    setWorking(false);
    if (r.ok) {
      setChoice('official');
      setAddress('');
      setShare(null);
      setAdded(true);
    } else setError(r.error);
  };
  return html`<form class="card" onSubmit=${submit} aria-labelledby="add-title">
    <h2 id="add-title">${t('relays.add')}</h2>
    <fieldset><legend>${t('relays.relayChoice')}</legend>
      <label class="radio"><input type="radio" name="relay-choice" checked=${choice === 'official'} onChange=${() => pick('official')} /> ${t('relays.relayOfficial')}</label>
      <label class="radio"><input type="radio" name="relay-choice" checked=${choice === 'other'} onChange=${() => pick('other')} /> ${t('relays.relayOther')}</label>
    </fieldset>
    ${choice === 'other' &&
    html`<div class="field"><label for="relay-address">${t('relays.address')}</label>
      <input id="relay-address" type="text" autocomplete="off" spellcheck="false" value=${address} placeholder=${t('relays.addressPlaceholder')}
        aria-invalid=${invalid ? 'true' : 'false'} aria-describedby="address-hint" onInput=${(e) => setAddress(e.currentTarget.value)} /></div>
      <p class=${invalid ? 'error' : 'hint'} id="address-hint">${t('relays.addressHint')}</p>`}
    ${provision
      ? html`<p class="hint">${t('relays.provision.note')}</p>`
      : html`<div class="field"><label for="relay-token">${t('relays.token')}</label>
          <span class="field-row"><input id="relay-token" type=${shown ? 'text' : 'password'} autocomplete="off" value=${token} aria-describedby="token-hint" onInput=${(e) => setToken(e.currentTarget.value)} />
          <button type="button" class="button" onClick=${() => setShown(!shown)}>${shown ? t('relays.hideToken') : t('relays.showToken')}</button></span></div>
        <p class=${missing ? 'error' : 'hint'} id="token-hint">${missing ? t('relays.tokenMissing') : t('relays.tokenHint')}</p>
        <${Switch} id="relay-share" label=${t('relays.share')} checked=${shareOn} describedBy="share-hint" onChange=${(v) => setShare(v)} />
        <p class="hint" id="share-hint">${t('relays.shareHint')}</p>`}
    ${working && provision && html`<p role="status">${t('relays.provision.working')}</p>`}
    ${provisionFailed && html`<p class="error" role="alert">${t(`relays.provision.failed.${provisionFailed}`)}</p>`}
    ${error && html`<p class="error" role="alert">${relayErrorText(error, !provision)}</p>`}
    ${added && html`<p class="ok-line" role="status">${t('relays.added')}</p>`}
    <div class="dialog-actions">
      ${!provision && html`<button type="button" class="button" onClick=${() => (setAddress(''), setToken(''), resetErrors())}>${t('relays.clear')}</button>`}
      <button type="submit" class="button primary" disabled=${working}>${t('relays.addButton')}</button>
    </div>
  </form>`;
}

export function RelaysPage({ view }) {
  const relays = view.relays;
  const connected = relays.filter((r) => r.connected).length;
  return html`<section class="page">
    <header class="page-head"><div>
      <h1 id="page-heading" tabindex="-1">${t('relays.title')}</h1>
      <p class="sub">${relays.length ? t('relays.summary', connected, relays.length) : t('relays.summaryNone')}</p>
      <p class="hint">${t('relays.info')}</p></div></header>
    <div class="two-col">
      ${relays.length === 0
        ? html`<section class="card"><h2>${t('relays.emptyTitle')}</h2><p>${t('relays.emptyText')}</p><p class="hint">${t('relays.emptyHint')}</p></section>`
        : html`<section class="card" aria-labelledby="relay-list"><h2 id="relay-list">${t('relays.listLabel')}</h2>
            <ul class="rows">${relays.map((r) => html`<${RelayRow} key=${r.url} r=${r} view=${view} />`)}</ul></section>`}
      <${AddForm} view=${view} />
    </div>
  </section>`;
}
