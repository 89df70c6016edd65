#pragma once
// The two scripts the shell puts into every frame before the page's own scripts run.
//
// The real message handler lives in an isolated script world that page scripts cannot
// reach. Its script sees the frame as the engine does (top frame or not, the document's
// origin), wraps each message with these facts and forwards it; the shell decides on
// them. The page world gets a stand-in window.webkit.messageHandlers.brindlex whose
// postMessage answers with a promise, so the page's channel code works unchanged. The
// two worlds share only the DOM, hence the two document events carrying plain text.

namespace brindlex::shell {

constexpr const char* CHANNEL_WORLD = "brindlex-channel";
constexpr const char* HANDLER_NAME = "brindlex";

constexpr const char* CHANNEL_WORLD_SCRIPT = R"JS((() => {
  const handler = window.webkit.messageHandlers.brindlex;
  const main = window.top === window;
  const origin = String(window.origin);
  const answer = (id, reply) =>
    document.dispatchEvent(new CustomEvent('brindlex-channel-reply', { detail: id + '\n' + reply }));
  document.addEventListener('brindlex-channel-call', (e) => {
    const d = e.detail;
    if (typeof d !== 'string') return;
    const cut = d.indexOf('\n');
    if (cut < 0) return;
    const id = d.slice(0, cut);
    const message = d.slice(cut + 1);
    handler.postMessage(JSON.stringify({ main, origin, message })).then(
      (reply) => answer(id, String(reply)),
      (err) => answer(id, JSON.stringify({ err: String((err && err.message) || err) })));
  });
})();)JS";

constexpr const char* PAGE_WORLD_SCRIPT = R"JS((() => {
  const pending = new Map();
  let next = 0;
  document.addEventListener('brindlex-channel-reply', (e) => {
    const d = e.detail;
    if (typeof d !== 'string') return;
    const cut = d.indexOf('\n');
    const id = d.slice(0, cut);
    const resolve = pending.get(id);
    if (!resolve) return;
    pending.delete(id);
    resolve(d.slice(cut + 1));
  });
  const brindlex = Object.freeze({
    postMessage(text) {
      return new Promise((resolve) => {
        const id = String(++next);
        pending.set(id, resolve);
        document.dispatchEvent(new CustomEvent('brindlex-channel-call', { detail: id + '\n' + String(text) }));
      });
    },
  });
  Object.defineProperty(window, 'webkit', {
    value: Object.freeze({ messageHandlers: Object.freeze({ brindlex }) }),
    writable: false, enumerable: false, configurable: false,
  });
})();)JS";

}  // namespace brindlex::shell
