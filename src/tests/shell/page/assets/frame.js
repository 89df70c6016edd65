// A sandboxed copy has an opaque origin: its frameElement is hidden from it.
const frame = window.frameElement ? 'same' : 'foreign';
window.webkit.messageHandlers.brindlex
  .postMessage(JSON.stringify({ command: 'app_version', args: { frame } }))
  .then((reply) => parent.postMessage({ frame, result: JSON.parse(reply) }, '*'));
