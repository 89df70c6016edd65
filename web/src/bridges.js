// The six bridges: one object per command family, each turning a rejection into a small
// error object before any screen sees it.
const isObj = (e) => e !== null && typeof e === 'object' && typeof e.error === 'string';
const codeText = (e) => (e.code == null ? '' : String(e.code));

export const normalize = {
  settings(e) {
    if (!isObj(e)) return { error: 'unavailable' };
    if (['notFound', 'invalid', 'disconnected', 'unavailable'].includes(e.error)) return { error: e.error };
    if (e.error === 'refused') return { error: 'refused', code: codeText(e) };
    return { error: 'unavailable' };
  },
  trust(e) {
    if (!isObj(e)) return { error: 'unavailable' };
    if (['badToken', 'disconnected'].includes(e.error)) return { error: e.error };
    if (e.error === 'refused' || e.error === 'engine') return { error: 'refused', code: codeText(e) };
    return { error: 'unavailable' };
  },
  transfer(e) {
    if (!isObj(e)) return { error: 'unavailable' };
    if (['invalid', 'disconnected', 'local', 'unavailable'].includes(e.error)) return { error: e.error };
    if (e.error === 'refused') return { error: 'refused', code: codeText(e) };
    return { error: 'unavailable' };
  },
  pairing(e) {
    if (!isObj(e)) return { error: 'notApplicable' };
    if (e.error === 'notApplicable' || e.error === 'copyUnavailable') return { error: e.error };
    if (e.error === 'engine') return { error: 'engine', code: typeof e.code === 'string' ? e.code : 'E_UNKNOWN' };
    return { error: 'notApplicable' };
  },
  reset(e) {
    if (isObj(e) && e.error === 'failed') {
      return {
        error: 'failed',
        code: codeText(e),
        message: typeof e.message === 'string' ? e.message : '',
        unchanged: e.unchanged === true,
      };
    }
    return { error: 'notApplicable' };
  },
  autostart: (e) => (isObj(e) && e.error === 'needsApproval' ? { error: 'needsApproval' } : { error: 'failed' }),
  notice: (e) => (isObj(e) && ['storage', 'opener'].includes(e.error) ? { error: e.error } : { error: 'unavailable' }),
  install: (e) =>
    isObj(e) && ['notReady', 'busy', 'refused', 'unsupported', 'failed'].includes(e.error)
      ? { error: e.error }
      : { error: 'unavailable' },
  defaultTarget: (e) => (isObj(e) && ['invalid', 'notPaired'].includes(e.error) ? { error: e.error } : { error: 'unavailable' }),
  keyFile: (e) =>
    isObj(e) && e.error === 'failed'
      ? { error: 'failed', message: typeof e.message === 'string' ? e.message : '' }
      : { error: 'notApplicable' },
  startHere: (e) =>
    isObj(e) && e.error === 'failed' && typeof e.failure?.kind === 'string'
      ? { error: 'failed', reason: e.failure.kind }
      : { error: 'notApplicable' },
};

// ok: {ok: true, value} or {ok: false, error}
async function call(invoke, norm, command, args) {
  try {
    return { ok: true, value: await invoke(command, args) };
  } catch (e) {
    return { ok: false, error: norm(e) };
  }
}
async function orNull(invoke, command, args) {
  try {
    return await invoke(command, args);
  } catch {
    return null;
  }
}
async function swallow(invoke, command, args) {
  try {
    await invoke(command, args);
  } catch {
    /* the page does not read this answer */
  }
}

// Event subscriptions that pass a payload on only when its seq is greater than the last one.
function seqListener(listen, name) {
  return (handler) => {
    let last = null;
    return listen(name, (p) => {
      if (!p || typeof p.seq !== 'number') return;
      if (last !== null && p.seq <= last) return;
      last = p.seq;
      handler(p);
    });
  };
}

const TRANSFER_COMMANDS = new Set([
  'transfer_list',
  'transfer_accept',
  'transfer_cancel',
  'transfer_pause',
  'transfer_resume',
  'transfer_choose_files',
  'transfer_reveal',
  'transfer_choose_folder',
  'transfer_default_destination',
]);

export function makeBridges(invoke, listen) {
  const safeListen = (name, handler) => {
    try {
      return listen(name, handler) ?? (() => {});
    } catch {
      return () => {};
    }
  };
  const pair = (command, args) => call(invoke, normalize.pairing, command, args);
  const reset = (command, args) => call(invoke, normalize.reset, command, args);
  const trust = (command, args) => call(invoke, normalize.trust, command, args);
  const tInvoke = (command, args) => {
    if (!TRANSFER_COMMANDS.has(command)) return Promise.reject(new Error('not a transfer command'));
    return invoke(command, args);
  };
  const transfer = (command, args) => call(tInvoke, normalize.transfer, command, args);
  const settings = (command, args) => call(invoke, normalize.settings, command, args);
  const notice = (command, args) => call(invoke, normalize.notice, command, args);

  const bridge = {
    autostart: () => call(invoke, normalize.autostart, 'autostart_get', {}),
    setAutostart: (enabled) => call(invoke, normalize.autostart, 'autostart_set', { enabled }),
    resetPreview: (keepIdentity) => reset('device_reset_preview', { keepIdentity }),
    resetDevice: (keepIdentity) => reset('device_reset', { keepIdentity }),
    quit: () => swallow(invoke, 'app_quit', {}),
    snapshot: () => orNull(invoke, 'engine_snapshot', {}),
    onState: (h) => safeListen('engine-state', h),
    retry: () => swallow(invoke, 'engine_retry', {}),
    onTray: (h) => safeListen('tray-status', h),
    tray: () => orNull(invoke, 'tray_status', {}),
    version: () => orNull(invoke, 'app_version', {}),
    pairInvite: (useRelay) => pair('pair_invite', { useRelay }),
    pairJoin: (uri) => pair('pair_join', { uri }),
    pairConfirm: (handle, accept) => pair('pair_confirm', { handle, accept }),
    pairCancel: (handle) => pair('pair_cancel', { handle }),
    pairCopyLink: (handle) => pair('pair_copy_link', { handle }),
    peerSetPolicy: (peerId, policy) => pair('peer_set_policy', { peerId, policy }),
    onPairingDone: (h) => safeListen('engine-pairing-done', h),
    onAttention: (h) => safeListen('tray-attention', h),
    startHere: () => call(invoke, normalize.startHere, 'engine_start_here', {}),
    useKeyFile: () => call(invoke, normalize.keyFile, 'engine_use_key_file', {}),
  };

  const transferBridge = {
    invoke: tInvoke,
    list: ({ direction = null, peerId = null, includeTerminal, cursor = null }) =>
      transfer('transfer_list', { direction, peerId, includeTerminal, cursor }),
    accept: (peerId, transferId, destination) => transfer('transfer_accept', { peerId, transferId, destination: destination ?? null }),
    cancel: (peerId, transferId, direction) => transfer('transfer_cancel', { peerId, transferId, direction }),
    pause: (peerId, transferId, direction) => transfer('transfer_pause', { peerId, transferId, direction }),
    resume: (peerId, transferId, direction) => transfer('transfer_resume', { peerId, transferId, direction }),
    chooseFiles: (peerIds) => transfer('transfer_choose_files', { peerIds }),
    chooseFolder: () => orNull(tInvoke, 'transfer_choose_folder', {}),
    defaultDestination: () => orNull(tInvoke, 'transfer_default_destination', {}),
    reveal: (peerId, transferId) => transfer('transfer_reveal', { peerId, transferId }),
    onTransfer: (h) => safeListen('engine-transfer', h),
    onProgress: (h) => safeListen('engine-transfer-progress', h),
    onReset: (h) => safeListen('engine-transfers-reset', h),
    onDrop: (h) => safeListen('transfer-drop', h),
    onAttention: (h) => safeListen('tray-attention', h),
  };

  const trustBridge = {
    rename: (peerId, alias) => trust('peer_rename', { peerId, alias }),
    revoke: (peerId) => trust('peer_revoke', { peerId }),
    setPolicy: (peerId, policy) => trust('peer_set_policy', { peerId, policy }),
    setName: (name) => trust('set_display_name', { name }),
    relayAdd: (url, token, shared) => trust('relay_add', { url, token, shared }),
    relayRemove: (url) => trust('relay_remove', { url }),
    async relayProvision(url) {
      const r = await trust('relay_provision', { url });
      if (!r.ok) return r;
      const known = ['registered', 'rateLimited', 'issuanceOff', 'unreachable', 'tlsFailure', 'overloaded', 'unsupported', 'busy'];
      return { ok: true, value: known.includes(r.value) ? r.value : 'unsupported' };
    },
  };

  const clipboardBridge = {
    async activity() {
      try {
        const rows = await invoke('clipboard_activity', {});
        return Array.isArray(rows) ? rows : [];
      } catch {
        return [];
      }
    },
    onReset: (h) => safeListen('engine-clipboard-reset', h),
    onActivity: (h) => safeListen('engine-clipboard-activity', h),
    get: (eventId) => settings('clipboard_get', { eventId: eventId ?? null }),
    set: (patch) => settings('settings_set', { patch }),
    chooseIncomingDir: () => settings('settings_choose_incoming_dir', {}),
  };

  const updateBridge = {
    get: () => orNull(invoke, 'update_notice_get', {}),
    setEnabled: (enabled) => notice('update_notice_set_enabled', { enabled }),
    checkNow: () => notice('update_notice_check_now', {}),
    openDownloadPage: () => notice('update_notice_open_download_page', {}),
    openPrivacyPage: () => notice('update_notice_open_privacy_page', {}),
    openHelpPage: () => notice('update_notice_open_help_page', {}),
    openTermsPage: () => notice('update_notice_open_terms_page', {}),
    dismiss: (kind) => notice('update_notice_dismiss', { kind }),
    offerShown: () => orNull(invoke, 'update_notice_offer_shown', {}),
    onChange: seqListener(safeListen, 'update-notice-state'),
    installGet: () => orNull(invoke, 'update_install_get', {}),
    installApply: () => call(invoke, normalize.install, 'update_install_apply', {}),
    onInstallChange: seqListener(safeListen, 'update-install-state'),
  };

  const sendBridge = {
    async defaultTarget() {
      const v = await orNull(invoke, 'default_target_get', {});
      return { defaultPeer: v?.defaultPeer ?? null, lastUsed: v?.lastUsed ?? null };
    },
    setDefault: (peerId) => call(invoke, normalize.defaultTarget, 'default_target_set', { peerId: peerId ?? null }),
    startDropped: (dropId, folders) => swallow(invoke, 'send_dropped_start', { dropId, folders }),
    cancel: (id) => swallow(invoke, 'send_cancel', { id }),
    choosePick: (id, peerId) => call(invoke, normalize.transfer, 'send_choose_pick', { id, peerId }),
    chooseDiscard: (id) => swallow(invoke, 'send_choose_discard', { id }),
    onPending: (h) => safeListen('send-pending', h),
    onEnded: (h) => safeListen('send-ended', h),
    onChoose: (h) => safeListen('send-choose', h),
    onDone: (h) => safeListen('send-done', h),
    onFailed: (h) => safeListen('send-failed', h),
    onDefaultChanged: (h) => safeListen('default-target-changed', h),
    onBusy: (h) => safeListen('send-busy', h),
  };

  return { bridge, transferBridge, trustBridge, clipboardBridge, updateBridge, sendBridge };
}
