// The page's one channel to the native side.
//
// Commands: the page posts a JSON text {"command": name, "args": {...}} to the script-message
// handler "brindlex" (window.webkit.messageHandlers.brindlex.postMessage), registered by the
// shell with a reply. The reply is a JSON text (or an already parsed value) of the form
//   {"ok": <result>}   the command resolved with <result> (null when it has none), or
//   {"err": <error>}   the command rejected with <error>: an object with an "error" tag, or a
//                      string for a refused argument or an unknown command.
// A promise that the shell rejects itself counts as a rejection with its message text.
//
// Events: the native side dispatches window.dispatchEvent(new CustomEvent("brindlex:" + name,
// {detail: <payload>})) for every event it emits, e.g. "brindlex:engine-state".
export const HANDLER = 'brindlex';
export const EVENT_PREFIX = 'brindlex:';

export async function invoke(command, args = {}) {
  const handler = globalThis.window?.webkit?.messageHandlers?.[HANDLER];
  if (!handler) throw 'the native command channel is missing';
  let reply;
  try {
    reply = await handler.postMessage(JSON.stringify({ command, args }));
  } catch (e) {
    throw String(e?.message ?? e);
  }
  if (typeof reply === 'string') reply = JSON.parse(reply);
  if (reply && typeof reply === 'object' && 'err' in reply) throw reply.err;
  return reply?.ok ?? null;
}

// Registers a handler for one event; returns the function that removes it. A subscription
// that cannot be made gives a function that does nothing.
export function listen(name, handler) {
  try {
    const type = EVENT_PREFIX + name;
    const fn = (e) => handler(e.detail);
    window.addEventListener(type, fn);
    return () => window.removeEventListener(type, fn);
  } catch {
    return () => {};
  }
}
