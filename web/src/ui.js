// Small shared components: marked names, catalogue markup, dialogs, switches, banners, icons.
import { html } from 'htm/preact';
import { useEffect, useRef } from 'preact/hooks';
import { createContext } from 'preact';
import { useContext } from 'preact/hooks';
import { markPieces, mark, splitExtension, tellApart } from './format.js';

export { html };

// Text from another device with each hidden character drawn as a mark of its own. Marks are
// plain ‹U+XXXX› text only where no element can stand: attributes and options.
export function Marks({ text }) {
  return markPieces(String(text ?? '').normalize('NFC')).map((p) => (p.hidden ? html`<span class="hidden-char">‹${p.hidden}›</span>` : p.text));
}

// A name from another device: hidden characters marked, direction isolated.
export function Name({ text, fallback }) {
  if (text == null || text === '') return html`<bdi>${fallback ?? ''}</bdi>`;
  return html`<bdi class="name"><${Marks} text=${text} /></bdi>`;
}

// A name on one line, cut with an ellipsis where it does not fit; the whole name, marked,
// is its tooltip. A file name keeps its extension in view: only the part before it is cut.
// The two parts are flex items, which screen readers take as two words, so a name with an
// extension is read from a whole copy instead.
export function Cut({ text, fallback, file = false }) {
  if (text == null || text === '') return html`<${Name} fallback=${fallback} />`;
  const whole = String(text);
  const [stem, ext] = file ? splitExtension(whole) : [whole, ''];
  const shown = html`<span class="cut" title=${mark(whole)} aria-hidden=${ext ? 'true' : undefined}
    ><span class="cut-stem"><${Name} text=${stem} /></span
    >${ext && html`<span class="cut-end"><${Name} text=${ext} /></span>`}</span
  >`;
  return ext ? html`${shown}<span class="sr-only"><${Name} text=${whole} /></span>` : shown;
}

// A device's name, and beside it, when another of the user's devices has the same name, the
// first group of its fingerprint. `peers` is every device the page knows; `cut` draws the
// name on one line like Cut.
export function DeviceName({ peer, peers, fallback, cut = false }) {
  const name = cut ? html`<${Cut} text=${peer?.name} fallback=${fallback} />` : html`<${Name} text=${peer?.name} fallback=${fallback} />`;
  const tag = tellApart(peer, peers);
  return tag ? html`${name} <code class="fp-short">${tag}</code>` : name;
}

// Catalogue text with `code`, **bold** and {variables}.
export function Markup({ text, vars = {} }) {
  const out = [];
  String(text)
    .split('`')
    .forEach((piece, i) => {
      if (i % 2 === 1) {
        if (piece) out.push(html`<code>${piece}</code>`);
        return;
      }
      piece.split('**').forEach((part, j) => {
        const nodes = [];
        part.split(/(\{[A-Za-z]+\})/).forEach((frag) => {
          const m = /^\{([A-Za-z]+)\}$/.exec(frag);
          if (m && Object.prototype.hasOwnProperty.call(vars, m[1])) nodes.push(html`<${Name} text=${vars[m[1]]} />`);
          else if (frag) nodes.push(frag);
        });
        out.push(j % 2 === 1 ? html`<strong>${nodes}</strong>` : nodes);
      });
    });
  return out;
}

const FOCUSABLE = 'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

// A modal dialog: focus moves in and returns on close, Tab cycles inside, Escape asks to
// close. Keys are taken on the window in the capture phase, so they work even when the focused
// control went away, and the page's own Escape handler does not see them.
export function Dialog({ title, titleId, onClose, closeLabel = 'Close', closeDisabled = false, children, className = '', wide = false }) {
  const ref = useRef(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  useEffect(() => {
    const before = document.activeElement;
    const el = ref.current;
    const first = el?.querySelector('[data-autofocus]:not([disabled])') ?? el?.querySelector('h2');
    (first ?? el)?.focus();
    const onKey = (e) => {
      if (e.defaultPrevented) return;
      if (e.key === 'Escape') {
        e.preventDefault();
        closeRef.current?.('escape');
      } else if (e.key === 'Tab') {
        const items = [...el.querySelectorAll(`h2[tabindex], ${FOCUSABLE}`)];
        if (items.length === 0) return;
        const i = items.indexOf(document.activeElement);
        const next = e.shiftKey ? (i <= 0 ? items.length - 1 : i - 1) : i === -1 || i === items.length - 1 ? 0 : i + 1;
        e.preventDefault();
        items[next].focus();
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      if (before && typeof before.focus === 'function' && document.contains(before)) before.focus();
    };
  }, []);
  return html`<div class="backdrop">
    <div class=${`dialog ${wide ? 'wide' : ''} ${className}`} role="dialog" aria-modal="true" aria-labelledby=${titleId} ref=${ref} tabindex="-1">
      <div class="dialog-bar">
        <h2 id=${titleId} tabindex="-1">${title}</h2>
        ${onClose && html`<button class="icon-button" aria-label=${closeLabel} disabled=${closeDisabled} onClick=${() => closeRef.current('button')}>${Icon({ name: 'close' })}</button>`}
      </div>
      <div class="dialog-body">${children}</div>
    </div>
  </div>`;
}

export function Switch({ label, checked, disabled, onChange, id, describedBy }) {
  return html`<label class="switch">
    <input type="checkbox" role="switch" id=${id} checked=${!!checked} disabled=${disabled} aria-describedby=${describedBy}
      onChange=${(e) => {
        // The switch shows what the engine reports; the change arrives with the next state.
        const wanted = e.currentTarget.checked;
        e.currentTarget.checked = !!checked;
        onChange?.(wanted);
      }} />
    <span class="track" aria-hidden="true"></span>
    <span class="switch-label">${label}</span>
  </label>`;
}

// A select box that goes back to the earlier choice when its change fails.
export function Choice({ label, id, value, options, onChange, disabled }) {
  return html`<label class="choice" for=${id}>
    <span>${label}</span>
    <select id=${id} disabled=${disabled}
      onChange=${async (e) => {
        const el = e.currentTarget;
        const idx = Number(el.value);
        const ok = await onChange(options[idx].value);
        if (ok === false) el.value = String(options.findIndex((o) => o.value === value));
      }}>
      ${options.map((o, i) => html`<option value=${String(i)} selected=${o.value === value}>${o.label}</option>`)}
    </select>
  </label>`;
}

export function Dot({ tone, label }) {
  return html`<span class=${`dot dot-${tone}`} role=${label ? 'img' : undefined} aria-label=${label} aria-hidden=${label ? undefined : 'true'}></span>`;
}

export function Pill({ tone = 'plain', children }) {
  return html`<span class=${`pill pill-${tone}`}>${children}</span>`;
}

export function Bar({ fraction, tone = 'accent', label }) {
  const pct = Math.round(Math.min(1, Math.max(0, fraction)) * 100);
  return html`<div class=${`bar bar-${tone}`} role="progressbar" aria-label=${label ?? 'Progress'} aria-valuemin="0" aria-valuemax="100" aria-valuenow=${pct}>
    <div class="bar-fill" style=${{ width: `${pct}%` }}></div>
  </div>`;
}

export function Spinner({ label }) {
  return html`<div class="spinner-line" role="status"><span class="spinner" aria-hidden="true"></span>${label}</div>`;
}

export function Banner({ tone, icon = 'info', title, detail, hint, children }) {
  return html`<div class=${`banner banner-${tone}`} role=${tone === 'bad' ? 'alert' : 'status'}>
    ${Icon({ name: icon })}
    <div class="banner-text">
      <p><strong>${title}</strong>${detail}</p>
      ${hint && html`<p class="hint">${hint}</p>`}
      ${children}
    </div>
  </div>`;
}

const PATHS = {
  close: 'M6 6l12 12M18 6L6 18',
  info: 'M12 8v1M12 11v6M12 3a9 9 0 100 18 9 9 0 000-18z',
  warn: 'M12 3l10 18H2zM12 10v5M12 17v1',
  lock: 'M6 11h12v10H6zM8 11V7a4 4 0 018 0v4',
  download: 'M12 3v12M7 10l5 5 5-5M4 20h16',
  computer: 'M3 5h18v11H3zM8 20h8M12 16v4',
  phone: 'M8 2h8v20H8zM11 18h2',
  browser: 'M3 4h18v16H3zM3 8h18',
  tv: 'M3 6h18v11H3zM8 21h8M12 17v4',
  device: 'M5 4h14v16H5z',
  incoming: 'M12 4v12M7 11l5 5 5-5M5 20h14',
  outgoing: 'M12 20V8M7 13l5-5 5 5M5 4h14',
  pause: 'M8 5v14M16 5v14',
  play: 'M7 5l12 7-12 7z',
  stop: 'M6 6h12v12H6z',
  check: 'M5 12l5 5 9-10',
  identity: 'M12 12a4 4 0 100-8 4 4 0 000 8zM4 21c1-5 15-5 16 0',
  folder: 'M3 6h7l2 2h9v11H3z',
  relay: 'M4 12h16M12 4l8 8-8 8',
  devices: 'M2 6h12v9H2zM16 9h6v11h-6z',
  shield: 'M12 3l8 3v6c0 5-4 8-8 9-4-1-8-4-8-9V6z',
  erase: 'M4 20h16M7 16l9-9 3 3-9 9H7z',
  clipboard: 'M8 4h8v3H8zM6 5H4v16h16V5h-2',
  sent: 'M4 12l16-8-6 16-3-7z',
  cross: 'M6 6l12 12M18 6L6 18',
};

export function Icon({ name }) {
  return html`<svg class="icon" viewBox="0 0 24 24" width="20" height="20" aria-hidden="true" focusable="false">
    <path d=${PATHS[name] ?? PATHS.info} fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" />
  </svg>`;
}

export function platformIcon(platform) {
  if (['windows', 'macos', 'linux'].includes(platform)) return 'computer';
  if (['android', 'ios'].includes(platform)) return 'phone';
  if (platform === 'web') return 'browser';
  if (platform === 'androidtv') return 'tv';
  return 'device';
}

// Stores and bridges reach the screens through one context; asking outside App is a bug.
export const AppContext = createContext(null);
function need(key, message) {
  const ctx = useContext(AppContext);
  if (!ctx || !ctx[key]) throw new Error(message);
  return ctx[key];
}
export const useTransfers = () => need('transfers', 'the transfer store is provided by the App component');
export const useSend = () => need('send', 'the send store is provided by the App component');
export const useUpdates = () => need('updates', 'the update store is provided by the App component');
export const useClipboard = () => need('clipboard', 'the clipboard store is provided by the App component');
export const useTrust = () => need('trustBridge', 'the trust bridge is provided by the App component');
export const useApp = () => useContext(AppContext);

// Peer classes shared by every screen.
export const listed = (peers) => (peers ?? []).filter((p) => p.state !== 'revoked');
export const trusted = (peers) => (peers ?? []).filter((p) => p.state === 'trusted');
export const isOnline = (p) => p.state === 'trusted' && (p.link === 'direct' || p.link === 'relay');
export const peerById = (view, id) => view?.peers?.find((p) => p.peerId === id) ?? null;
