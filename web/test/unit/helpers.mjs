// Event hub and scripted answers for store tests.
export function hub() {
  const handlers = new Map();
  return {
    on(name) {
      return (h) => {
        if (!handlers.has(name)) handlers.set(name, new Set());
        handlers.get(name).add(h);
        return () => handlers.get(name).delete(h);
      };
    },
    emit(name, payload) {
      for (const h of handlers.get(name) ?? []) h(payload);
    },
    count(name) {
      return handlers.get(name)?.size ?? 0;
    },
  };
}

// A promise with its resolve function, to hold an answer back.
export function deferred() {
  let resolve;
  const promise = new Promise((r) => (resolve = r));
  return { promise, resolve };
}

export const tick = () => new Promise((r) => setImmediate(r));

// A clock and timers under the test's control.
export function fakeTimers(start = 1_000_000) {
  let now = start;
  let nextId = 1;
  const timers = new Map();
  return {
    now: () => now,
    setTimeout: (fn, ms) => {
      const id = nextId++;
      timers.set(id, { fn, at: now + ms });
      return id;
    },
    clearTimeout: (id) => timers.delete(id),
    advance(ms) {
      now += ms;
      for (const [id, tmr] of [...timers].sort((a, b) => a[1].at - b[1].at)) {
        if (tmr.at <= now && timers.has(id)) {
          timers.delete(id);
          tmr.fn();
        }
      }
    },
    pending: () => timers.size,
  };
}

let n = 0;
export function row(over = {}) {
  n += 1;
  return {
    transferId: over.transferId ?? n.toString(16).padStart(32, '0'),
    direction: 'incoming',
    peerId: 'a'.repeat(32),
    fileName: `file-${n}.bin`,
    fileSize: 1000,
    offset: 0,
    state: 'receiving',
    reason: null,
    hasPath: false,
    createdAt: 100 + n,
    updatedAt: 100 + n,
    expiresAt: null,
    senderPaused: false,
    receiverPaused: false,
    pauseReason: null,
    ...over,
  };
}
