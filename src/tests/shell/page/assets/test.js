// Runs in the top frame before the frames load: records what the tests read back.
window.events = [];
window.addEventListener('brindlex:test-event', (e) => window.events.push(e.detail));
window.frameResults = {};
window.addEventListener('message', (e) => {
  if (e.data && typeof e.data.frame === 'string') window.frameResults[e.data.frame] = e.data.result;
});
window.postRaw = (text) => window.webkit.messageHandlers.brindlex.postMessage(text).then((r) => JSON.parse(r));
window.invoke = (command, args = {}) => window.postRaw(JSON.stringify({ command, args }));
document.addEventListener('DOMContentLoaded', () => window.invoke('app_version', { ready: true }));
window.addEventListener('drop', () => { window.dropSeen = true; });
