// The one catalogue of texts the page shows. Plain texts come from texts-data.js; texts
// built from values are the functions below.
import { data } from './texts-data.js';
import { MAKER_HOST, UPDATE_HOST, OFFICIAL_RELAY_HOST } from './config.js';

const plural = (n, one, many) => (n === 1 ? one : many);
const v = (ver, without, withV) => (ver == null || ver === '' ? without : withV(ver));
const NUMBER_WORDS = ['zero', 'one', 'two', 'three', 'four', 'five', 'six', 'seven', 'eight', 'nine', 'ten'];

const built = {
  'app.versionLine': (version) => `brindlex · Version ${version}`,
  'devices.paired': (n) => `${n} paired`,
  'devices.summary': (online, total) => `${online} of ${total} ${plural(total, 'device', 'devices')} online`,
  'devices.lastSeen': (when) => `Last seen ${when}`,
  'update.body': () =>
    `When this is on, brindlex asks ${UPDATE_HOST} about once a day, and when it starts, whether a newer version exists. The request shows ${UPDATE_HOST} your IP address and the time and that a brindlex app is asking; it carries no device name, no version and no data from your devices. When this is off, brindlex contacts only your relays and your own devices; “Check now” sends one request when you click it.`,
  'update.bodyWindows': () =>
    `When this is on, brindlex asks ${UPDATE_HOST} about once a day, and when it starts, whether a newer version exists. The request shows ${UPDATE_HOST} your IP address and the time and that a brindlex app is asking; it carries no device name, no version and no data from your devices. If a newer version exists, brindlex downloads it from ${UPDATE_HOST}/download/files/ and keeps it until you press “Restart to update”; nothing else is sent. When this is off, brindlex contacts only your relays and your own devices; “Check now” sends one request when you click it and downloads nothing.`,
  'update.lastChecked': (when) => `Last checked: ${when}`,
  'update.latest': (ver) => `You have the latest version (${ver}).`,
  'update.cardAvailable': (ver) => `Version ${ver} may be available.`,
  'update.youHave': (ver) => `You have ${ver}.`,
  'update.address': () => `${MAKER_HOST}/download/`,
  'update.notice': (ver) => `brindlex ${ver} may be available.`,
  'update.offerDetail': () =>
    `Do you want it to check for new versions? It asks ${UPDATE_HOST} about once a day, and when it starts; this shows that site your IP address and the time, and that a brindlex app is asking. You can change this under Settings.`,
  'update.install.downloading': (ver) => `Downloading version ${ver}…`,
  'update.install.downloadingBar': (ver) => `Download of version ${ver}`,
  'update.install.percent': (p) => `${p}%`,
  'update.install.cardReady': (ver) => `Version ${ver} is ready to install.`,
  'update.install.bannerReady': (ver) => `brindlex ${ver} is ready to install.`,
  'update.install.cardBusy': (ver) => `Version ${ver} is ready, but a transfer is running.`,
  'update.install.bannerBusy': (ver) => `brindlex ${ver} is ready, but a transfer is running.`,
  'update.install.downloadFailed': (ver) =>
    v(ver, 'Could not download the update.', (x) => `Could not download version ${x}.`),
  'update.install.checkFailed': (ver) =>
    v(ver, 'The download did not pass its check and was not used.', (x) => `The download of version ${x} did not pass its check and was not used.`),
  'update.install.rolledBack': (ver) =>
    v(ver, 'The new version stopped soon after it started.', (x) => `Version ${x} stopped soon after it started.`),
  'update.install.failedHint': (ver) =>
    v(ver, 'Use “Check now” to try again, or get the new version from the download page.', (x) => `Use “Check now” to try again, or get version ${x} from the download page.`),
  'update.install.failedHintOff': (ver) =>
    v(ver, 'Get the new version from the download page.', (x) => `Get version ${x} from the download page.`),
  'banner.reconnectingAttempt': (n) => `Reconnecting… (attempt ${n})`,
  'recovery.cli.select': () =>
    'To use the key file, start brindlex with the environment variable `BRINDLEX_KEY_STORE=file` (on Linux, `key_store = "file"` in the settings file works too).',
  'reset.unfinished': (n) =>
    n === 0 ? 'No unfinished transfers.' : `${n} unfinished ${plural(n, 'transfer', 'transfers')} will be removed.`,
  'pairing.invite.expiresIn': (clock) => `Code expires in ${clock}`,
  'pairing.invite.copyHint': (s = 60) => `Copied privately: not shared with your devices, and removed from the clipboard after ${s} seconds.`,
  'pairing.sas.digitsLabel': (digits) => `Pairing digits: ${[...digits].join(', ')}`,
  'pairing.sas.left': (clock) => `About **${clock}** left to decide`,
  'pairing.waiting.digitsLabel': (digits) => `Digits you confirmed: ${[...digits].join(', ')}`,
  'pairing.waiting.left': (clock) => `About **${clock}** left`,
  'pairing.done.ownNoPrompt': (file = '10 GiB', unfinished = '20 GiB') =>
    `A file from it arrives without a prompt: up to ${file} each, and up to ${unfinished} unfinished at a time.`,
  'pairing.done.autoLimitsHint': (file = '10 GiB', unfinished = '20 GiB') =>
    `“Accept automatically” also limits this device to ${file} per file and ${unfinished} unfinished.`,
  'pairing.ending.expiredInvite.body': (m = 3) => `Codes work for up to ${m} ${plural(m, 'minute', 'minutes')} and only once. Nothing was paired.`,
  'pairing.ending.joinExpired.first.text': (m = 3) =>
    `Codes work for up to ${m} ${plural(m, 'minute', 'minutes')} and only once. If it ran out, ask for a new one.`,
  'pairing.ending.timeout.decide.title': (m = 2) => `You have ${NUMBER_WORDS[m] ?? m} ${plural(m, 'minute', 'minutes')} to decide`,
  'send.sendingIn': (s) => ` in ${s} s`,
  'send.files': (n) => `${n} files`,
  'send.announce': (what, target, s) => `Sending ${what} to ${target}. Cancel in ${s} s`,
  'send.selector.device': (name) => `Default: ${name}`,
  'transfers.summarySending': (n) => `${n} sending`,
  'transfers.summaryReceiving': (n) => `${n} receiving`,
  'transfers.summaryWaiting': (n) => `${n} waiting for you`,
  'transfers.waitingForYou': (n) => `${n} waiting for you`,
  'transfers.progress': (done, total) => `${done} of ${total}`,
  'transfers.rate': (rate) => rate,
  'transfers.left': (t) => `about ${t} left`,
  'transfers.reasonOther': (code) => `Stopped (${code})`,
  'transfers.pauseFile': (name) => `Pause ${name}`,
  'transfers.resumeFile': (name) => `Resume ${name}`,
  'transfers.cancelFile': (name) => `Cancel ${name}`,
  'transfers.sendFailedMore': (n) => `${n} more could not be sent.`,
  'transfers.foldersSkipped': (n) => `${n} ${plural(n, 'folder was', 'folders were')} skipped. Folders are not supported yet.`,
  'transfers.offer.offeredAt': (clock) => `Offered at ${clock}`,
  'trust.pairedSeen': (date, seen) => `Paired ${date} · ${seen}`,
  'trust.lastSeen': (when) => `Last seen ${when}`,
  'trust.thisDevice': (name) => `${name} (this device)`,
  'clipboard.polling': (ms = 500) => `Polling: changes are noticed within ${ms === 500 ? 'half a second' : `${ms} ms`}.`,
  'clipboard.sendToDevice': (name) => `Send to ${name}`,
  'clipboard.receiveFromDevice': (name) => `Receive from ${name}`,
  'clipboard.sentToMany': (n) => `Sent to ${n} devices`,
  'clipboard.aboveLimit': (len, limit) => `${len} is above your ${limit} limit`,
  'clipboard.aboveDeviceLimit': (len) => `${len} is above the limit of the receiving device`,
  'clipboard.receivedAt': (clock) => `Received at ${clock}`,
  'clipboard.lines': (n) => `${n} ${plural(n, 'line', 'lines')}`,
  'clipboard.cut': (bytes) => `The rest of the text (${bytes}) is not shown here.`,
  'clipboard.newerBody': (clock) => ` brindlex keeps only the latest text it received, so the text from ${clock} can’t be shown anymore.`,
  'clipboard.newerFrom': (name, clock, bytes) => `From ${name} · ${clock} · ${bytes}`,
  'clipboard.openedFrom': (clock) => `Opened from the notification of ${clock}`,
  'relays.summary': (connected, total) => `${connected} of ${total} ${plural(total, 'relay', 'relays')} connected`,
  'relays.replaceLabel': (url) => `Replace token of ${url}`,
  'relays.removeLabel': (url) => `Remove ${url}`,
  'relays.relayOfficial': () => `brindlex official relay (${OFFICIAL_RELAY_HOST})`,
  'relays.addressPlaceholder': () => 'wss://relay.example.org',
};

for (const [key, fn] of Object.entries(built)) {
  const parts = key.split('.');
  let node = data;
  for (const p of parts.slice(0, -1)) node = node[p] ??= {};
  node[parts.at(-1)] = fn;
}

export const texts = data;

// Looks a text up by its dotted key; a built text is called with the values.
export function t(key, ...values) {
  let node = data;
  for (const p of key.split('.')) {
    node = node?.[p];
    if (node === undefined) throw new Error(`no text for ${key}`);
  }
  return typeof node === 'function' ? node(...values) : node;
}

// Looks a text up when the catalogue may not hold it (codes, reasons).
export function tOpt(key, ...values) {
  try {
    return t(key, ...values);
  } catch {
    return null;
  }
}
