// Banners of the send flow: the pending send with its countdown, and the busy notice.
import { html, Banner, Name, useApp, useSend } from '../ui.js';
import { useEffect, useState } from 'preact/hooks';
import { t } from '../texts.js';
import { mark } from '../format.js';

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
    const peer = app.st.view.value?.peers.find((p) => p.peerId === pending.peerId);
    const left = send.secondsLeft();
    const what = pending.files === 1 ? mark(pending.firstName) : t('send.files', pending.files);
    out.push(html`<div class="banner banner-info" role="status" aria-label=${t('send.announce', what, mark(peer?.name ?? ''), left)}>
      <div class="banner-text" aria-hidden="true"><p>${t('send.sending')}${pending.files === 1 ? html`<${Name} text=${pending.firstName} />` : what}${t('send.sendingTo')}<${Name} text=${peer?.name} />${t('send.sendingIn', left)}</p></div>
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
