// Formatting and limit rules shared by every screen. Pure functions: no DOM, no clock of
// their own (callers pass "now").
import { t } from './texts.js';
import { OFFICIAL_RELAY } from './config.js';

const UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB'];
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
export const KiB = 1024;
export const MiB = KiB * 1024;
export const GiB = MiB * 1024;
export const TiB = GiB * 1024;

export function size(bytes) {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes < 0) return '0 B';
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const whole = unit <= 1 || (unit === 2 && value >= 10);
  return `${whole ? Math.round(value) : value.toFixed(1)} ${UNITS[unit]}`;
}

// Choice lists label a value by the largest unit that divides it exactly.
export function exactSize(bytes) {
  if (bytes > 0) {
    for (let unit = 4; unit >= 1; unit -= 1) {
      const f = 1024 ** unit;
      if (bytes % f === 0) return `${bytes / f} ${UNITS[unit]}`;
    }
  }
  return size(bytes);
}

export function byteCount(n) {
  if (n === 1) return '1 byte';
  if (n >= 0 && n < 1024) return `${n} bytes`;
  return size(n);
}

export const rate = (bytesPerSecond) => `${size(bytesPerSecond)}/s`;

export function timeLeft(seconds) {
  const s = Math.max(1, Math.round(seconds));
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.round(s / 60)} min`;
  return `${Math.round(s / 3600)} h`;
}

export function progressText(done, total, bytesPerSecond) {
  const parts = [t('transfers.progress', size(done), size(total))];
  if (bytesPerSecond > 0) {
    parts.push(t('transfers.rate', rate(bytesPerSecond)));
    const left = (total - done) / bytesPerSecond;
    if (Number.isFinite(left) && left > 0) parts.push(t('transfers.left', timeLeft(left)));
  }
  return parts.join(' · ');
}

const two = (n) => String(n).padStart(2, '0');
export function clock(ms) {
  const d = new Date(ms);
  return `${two(d.getHours())}:${two(d.getMinutes())}`;
}

function dayNumber(ms) {
  const d = new Date(ms);
  return Date.UTC(d.getFullYear(), d.getMonth(), d.getDate()) / 86400000;
}

// "today, 14:05", "yesterday, 09:00" or "3 Mar, 18:20" by local calendar day.
export function dayAndTime(ms, now, today, yesterday) {
  const diff = Math.round(dayNumber(now) - dayNumber(ms));
  if (diff === 0) return `${today}, ${clock(ms)}`;
  if (diff === 1) return `${yesterday}, ${clock(ms)}`;
  const d = new Date(ms);
  return `${d.getDate()} ${MONTHS[d.getMonth()]}, ${clock(ms)}`;
}

export function date(ms) {
  const d = new Date(ms);
  return `${d.getDate()} ${MONTHS[d.getMonth()]} ${d.getFullYear()}`;
}

export function fingerprintGroups(fp) {
  const up = String(fp ?? '').toUpperCase();
  const groups = [];
  for (let i = 0; i < up.length; i += 8) groups.push(up.slice(i, i + 8));
  return groups;
}

// What tells a device apart from another of this user's devices of the same name: the first
// group of its fingerprint; '' while its name is its own. A revoked device makes nobody a
// namesake, though it is told apart itself. The tray keeps the same rule
// (engine_view::namesake_tag); testdata/namesakes.json holds the cases both must pass.
export function tellApart(peer, peers) {
  if (!peer) return '';
  const twin = (peers ?? []).some((p) => p.peerId !== peer.peerId && p.state !== 'revoked' && p.name === peer.name);
  return twin ? (fingerprintGroups(peer.fingerprint)[0] ?? '') : '';
}

// A device's name as one string (marked), with its tag when it has one: for attributes,
// options and texts built whole.
export function deviceText(peer, peers, fallback = '') {
  if (!peer || peer.name == null || peer.name === '') return fallback;
  const tag = tellApart(peer, peers);
  return tag ? `${mark(peer.name)} ${tag}` : mark(peer.name);
}

export const countdown = (deadline, now) => Math.max(0, Math.ceil((deadline - now) / 1000));

export function inviteClock(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${two(s % 60)}`;
}

export function digitsClock(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  return s >= 60 ? `${Math.floor(s / 60)} min ${s % 60} s` : `${s} s`;
}

// Characters that can hide or reorder text: controls, format characters, default-ignorable
// code points and a few separators and invisible operators listed by hand.
const HIDDEN =
  /[\p{Cc}\p{Cf}\p{Default_Ignorable_Code_Point}\u00AD\u061C\u180E\u200B-\u200F\u2028-\u202E\u2060-\u2064\u2066-\u206F\uFEFF\uFFF9-\uFFFB]/u;
const HIDDEN_G = new RegExp(HIDDEN.source, 'gu');

export const isHidden = (ch) => HIDDEN.test(ch);
export const hasHidden = (text) => HIDDEN.test(String(text ?? ''));
export const codePoint = (ch) => `U+${ch.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')}`;

// Names from other devices and files: every hidden character becomes ‹U+XXXX›.
export function mark(text) {
  return String(text ?? '').normalize('NFC').replace(HIDDEN_G, (ch) => `\u2039${codePoint(ch)}\u203A`);
}

// The same split into pieces, for places that draw the marks as their own elements.
export function markPieces(text) {
  const pieces = [];
  let plain = '';
  for (const ch of String(text ?? '')) {
    if (HIDDEN.test(ch)) {
      if (plain) pieces.push({ text: plain });
      plain = '';
      pieces.push({ hidden: codePoint(ch) });
    } else {
      plain += ch;
    }
  }
  if (plain) pieces.push({ text: plain });
  return pieces;
}

// A file name split before its extension (the last dot and what follows, when that is
// short enough to be one), so a cut name can keep the extension in view.
export function splitExtension(name) {
  const dot = name.lastIndexOf('.');
  if (dot <= 0 || name.length - dot > 16) return [name, ''];
  return [name.slice(0, dot), name.slice(dot)];
}

// A marked name wrapped in first-strong isolates, for texts built as one string.
export const isolate = (name) => `\u2068${mark(name)}\u2069`;

export const nameLength = (text) => new TextEncoder().encode(String(text).normalize('NFC')).length;

export function isRelayUrl(url) {
  return (
    typeof url === 'string' &&
    url.startsWith('wss://') &&
    url.length > 6 &&
    !/\s/u.test(url) &&
    new TextEncoder().encode(url).length <= 255
  );
}

export function isOfficialRelay(url) {
  if (typeof url !== 'string') return false;
  let u = url.trim().toLowerCase();
  if (u.endsWith('/')) u = u.slice(0, -1);
  if (u.endsWith(':443')) u = u.slice(0, -4);
  return u === OFFICIAL_RELAY.toLowerCase();
}

// A pairing link names the official relay in its fragment's "relay" parameter.
export function linkNamesOfficialRelay(link) {
  const hash = String(link ?? '').indexOf('#');
  if (hash < 0) return false;
  for (const param of link.slice(hash + 1).split('&')) {
    const eq = param.indexOf('=');
    if (eq < 0 || param.slice(0, eq) !== 'relay') continue;
    try {
      return isOfficialRelay(decodeURIComponent(param.slice(eq + 1).replace(/\+/g, ' ')));
    } catch {
      return false;
    }
  }
  return false;
}

// Choice lists: the current value joins the choices; null (no limit) sorts first.
export function choicesWith(choices, current) {
  const all = choices.includes(current) || current === undefined ? [...choices] : [...choices, current];
  return all.sort((a, b) => (a === null ? -1 : b === null ? 1 : a - b));
}

export const CHOICES = {
  largestFile: [null, 100 * MiB, GiB, 10 * GiB, 100 * GiB, TiB],
  unfinished: [null, GiB, 5 * GiB, 20 * GiB, 100 * GiB, TiB],
  pending: [1, 2, 4, 8, 16, 32, 64],
  clipboard: [4 * KiB, 16 * KiB, 64 * KiB, 256 * KiB, 512 * KiB],
  keepFree: [256 * MiB, 512 * MiB, GiB, 2 * GiB, 5 * GiB, 10 * GiB],
};

export const sizeLimit = (value) => (value === null ? 'unlimited' : { bytes: value });
