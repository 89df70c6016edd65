// Banners of the send flow: the pending send with its countdown, and the busy notice.
import { html, Banner, Name, DeviceName, useApp, useSend } from '../ui.js';
import { useEffect, useState } from 'preact/hooks';
import { t } from '../texts.js';
import { mark, deviceText } from '../format.js';

export function SendBanners() {
  const app = useApp();
  const send = useSend();
  const pending = send.pending.value;
  const [, tick] = useState(0);
  useEffect(() => {
    if (!pending) return;
    const id = setInterval(() => tick((n) => n + 1), 250);
    return () => clearInterval(id);
  }, [pending]);
  const out = [];
  if (pending) {
    const peers = app.st.view.value?.peers ?? [];
    const peer = peers.find((p) => p.peerId === pending.peerId);
    const left = send.secondsLeft();
    const what = pending.files === 1 ? mark(pending.firstName) : t('send.files', pending.files);
    out.push(html`<div class="banner banner-info" role="status" aria-label=${t('send.announce', what, deviceText(peer, peers), left)}>
      <div class="banner-text" aria-hidden="true"><p>${t('send.sending')}${pending.files === 1 ? html`<${Name} text=${pending.firstName} />` : what}${t('send.sendingTo')}<${DeviceName} peer=${peer} peers=${peers} />${t('send.sendingIn', left)}</p></div>
      <button class="button" onClick=${() => send.cancel()}>${t('send.cancel')}</button>
    </div>`);
  }
  if (send.busy.value) {
    out.push(html`<${Banner} tone="warn" icon="warn" title=${t('send.busy')} detail="">
      <button class="button" onClick=${() => send.dismissBusy()}>${t('send.dismiss')}</button>
    <//>`);
  }
  return out;
}
