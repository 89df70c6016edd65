#include "tray/texts.hpp"

#include <algorithm>

#include "util/unicode.hpp"

namespace brindlex::tray {
namespace ev = engine_view;

namespace {

constexpr std::string_view SEPARATOR = " \u00b7 ";
constexpr std::string_view ELLIPSIS = "\u2026";

constexpr std::string_view FIXED[] = {
    "brindlex",
    "Open brindlex",
    "Quit brindlex",
    "Clipboard sync",
    "",  // DevicesOnline: counted
    "",  // Transfers: counted
    "Starting\u2026",
    "Waiting for the background service",
    "The engine is not available",
    "Needs attention: open brindlex",
    "Connected to the background service",
    "Restart to update",
    "Send file\u2026",
    "Send to",
    "Default target",
    "Send clipboard now",
    "Clipboard sent",
    "Clipboard is empty",
    "Clipboard text was too large to send",
    "The clipboard is not available",
    "Clipboard sync is off",
    "Clipboard was not delivered to the device",
    "Clipboard could not be sent",
    "No answer: the clipboard may not have been sent",
};

bool is_counted(TrayTextKind k) { return k == TrayTextKind::DevicesOnline || k == TrayTextKind::Transfers; }

bool is_dropped(char32_t c) {
  return c <= 0x1f || (c >= 0x7f && c <= 0x9f) || c == 0xad || c == 0x61c || c == 0x180e ||
         (c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x206f) ||
         (c >= 0xe000 && c <= 0xf8ff) || c == 0xfeff || (c >= 0xfff9 && c <= 0xfffb) || c >= 0xf0000;
}

}  // namespace

bool operator==(const TrayText& a, const TrayText& b) {
  return a.kind == b.kind && (!is_counted(a.kind) || a.count == b.count);
}

std::string text(const TrayText& t) {
  switch (t.kind) {
    case TrayTextKind::DevicesOnline:
      return std::to_string(t.count) + (t.count == 1 ? " device" : " devices") + " online";
    case TrayTextKind::Transfers:
      return std::to_string(t.count) + (t.count == 1 ? " transfer" : " transfers");
    default: {
      const auto i = static_cast<std::size_t>(t.kind);
      return i < std::size(FIXED) ? std::string(FIXED[i]) : std::string();
    }
  }
}

std::string join_texts(const std::vector<TrayText>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += SEPARATOR;
    out += text(texts[i]);
  }
  return out;
}

std::vector<TrayText> status_parts(const ev::EngineSnapshot& snap) {
  switch (snap.phase) {
    case ev::Phase::starting: return {TrayText::of(TrayTextKind::Starting)};
    case ev::Phase::failed: return {TrayText::of(TrayTextKind::EngineUnavailable)};
    case ev::Phase::running: break;
  }
  if (snap.mode == ev::Mode::attached && snap.connection == ev::Connection::reconnecting)
    return {TrayText::of(TrayTextKind::WaitingForService)};
  std::uint32_t online = 0;
  for (const auto& p : snap.peers)
    if (ev::is_online(p) && online < UINT32_MAX) ++online;
  std::vector<TrayText> parts{TrayText::devices_online(online)};
  if (snap.active_transfers > 0) parts.push_back(TrayText::transfers(snap.active_transfers));
  const bool attention = std::any_of(snap.conditions.begin(), snap.conditions.end(),
                                     [](ev::Condition c) { return c != ev::Condition::clipboard_backend_failed; });
  if (attention) parts.push_back(TrayText::of(TrayTextKind::NeedsAttention));
  return parts;
}

std::string tooltip(const ev::EngineSnapshot& snap, bool attention_items) {
  auto parts = status_parts(snap);
  // An offer, a pairing or a repair that waits puts the icon in its attention state (while
  // the engine is reachable, when the line counts devices): the tooltip says so too.
  const auto said = TrayText::of(TrayTextKind::NeedsAttention);
  if (attention_items && parts.front().kind == TrayTextKind::DevicesOnline &&
      std::find(parts.begin(), parts.end(), said) == parts.end())
    parts.push_back(said);
  return text(TrayText::of(TrayTextKind::Product)) + std::string(SEPARATOR) + join_texts(parts);
}

std::string clean_label(std::string_view in, std::size_t limit, Escape escape) {
  std::string out;
  std::size_t kept = 0;
  std::size_t i = 0;
  while (i < in.size()) {
    char32_t c;
    if (auto cp = vantor::unicode::next_code_point(in, i)) {
      c = *cp;
    } else {
      c = 0xfffd;  // one undecodable byte
      ++i;
    }
    if (is_dropped(c)) continue;
    if (kept == limit) {
      out += ELLIPSIS;
      break;
    }
    ++kept;
    if (escape == Escape::mnemonic && c == U'_') out += '_';
    vantor::unicode::append_utf8(out, c);
  }
  return out;
}

std::string MenuLabel::name(std::string_view peer_name) { return clean_label(peer_name, 24, Escape::none); }

std::string menu_label(const MenuLabel& label) {
  if (const auto* texts = std::get_if<std::vector<TrayText>>(&label.value)) return join_texts(*texts);
  return clean_label(std::get<MenuLabel::Name>(label.value).text, 60, Escape::mnemonic);
}

}  // namespace brindlex::tray
