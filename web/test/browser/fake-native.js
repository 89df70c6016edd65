// A scripted stand-in for the native side, installed before the page's own script runs. It
// offers exactly what the shell offers: the "brindlex" script-message handler whose
// postMessage answers with a JSON text {"ok": value} or {"err": error}, and window
// CustomEvents named "brindlex:<event>".
(() => {
  const fake = {
    calls: [],
    world: null,
    answers: {},
    held: {},
    emit(name, payload) {
      window.dispatchEvent(new CustomEvent(`brindlex:${name}`, { detail: payload }));
    },
    called(name) {
      return fake.calls.filter((c) => c.command === name).map((c) => c.args);
    },
    // Holds the next answers of a command until release(name) is called.
    hold(name) {
      fake.held[name] = [];
    },
    release(name) {
      const waiting = fake.held[name] ?? [];
      delete fake.held[name];
      for (const go of waiting) go();
    },
  };

  const pageSize = 50;
  const defaults = {
    engine_snapshot: () => fake.world.snapshot,
    tray_status: () => fake.world.tray ?? 'available',
    app_version: () => '0.8.6',
    clipboard_activity: () => fake.world.clipboard ?? [],
    update_notice_get: () => fake.world.card ?? null,
    update_install_get: () => fake.world.install ?? { seq: 1, phase: 'idle' },
    default_target_get: () => fake.world.defaultTarget ?? { defaultPeer: null, lastUsed: null },
    autostart_get: () => false,
    transfer_default_destination: () => '/home/me/Downloads',
    transfer_list: ({ includeTerminal, peerId, cursor }) => {
      const terminal = ['completed', 'cancelled', 'failed'];
      const rows = (fake.world.transfers ?? []).filter(
        (r) => terminal.includes(r.state) === includeTerminal && (peerId === null || r.peerId === peerId),
      );
      const from = cursor === null ? 0 : Number(cursor);
      const next = from + pageSize < rows.length ? String(from + pageSize) : null;
      return { items: rows.slice(from, from + pageSize), next };
    },
    device_reset_preview: ({ keepIdentity }) => ({ ...fake.world.preview, form: keepIdentity ? 'keepIdentity' : 'full' }),
  };

  window.webkit = {
    messageHandlers: {
      brindlex: {
        async postMessage(text) {
          const { command, args } = JSON.parse(text);
          fake.calls.push({ command, args });
          if (fake.held[command]) await new Promise((go) => fake.held[command].push(go));
          const scripted = fake.answers[command];
          let answer;
          if (Array.isArray(scripted) && scripted.length) answer = scripted.shift();
          else if (scripted && !Array.isArray(scripted)) answer = scripted;
          if (answer) return JSON.stringify(answer);
          const fn = defaults[command];
          return JSON.stringify({ ok: fn ? (fn(args) ?? null) : null });
        },
      },
    },
  };
  window.__fake = fake;
})();
