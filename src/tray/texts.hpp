#pragma once
// Every text the tray shows: the fixed texts, the status line and tooltip drawn from the
// engine snapshot, menu labels, and the cleaning that each peer-supplied text (a device
// or file name, untrusted) passes before the tray or a notification shows it.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine_view/snapshot.hpp"

namespace brindlex::tray {

enum class TrayTextKind : std::uint32_t {
  Product, Open, Quit, ClipboardSync, DevicesOnline, Transfers, Starting, WaitingForService,
  EngineUnavailable, NeedsAttention, ConnectedToService, RestartToUpdate, SendFile, SendTo,
  DefaultTarget, SendClipboardNow, ClipboardSent, ClipboardEmpty, ClipboardTooLarge,
  ClipboardUnavailable, ClipboardSyncOff, ClipboardNotDelivered, ClipboardNotSent, ClipboardNoAnswer,
};

struct TrayText {
  TrayTextKind kind;
  std::uint32_t count = 0;  // only DevicesOnline and Transfers read it

  static TrayText of(TrayTextKind k) { return {k, 0}; }
  static TrayText devices_online(std::uint32_t n) { return {TrayTextKind::DevicesOnline, n}; }
  static TrayText transfers(std::uint32_t n) { return {TrayTextKind::Transfers, n}; }
};
bool operator==(const TrayText& a, const TrayText& b);

std::string text(const TrayText& t);
// Joined with " · "; an empty list gives "".
std::string join_texts(const std::vector<TrayText>& texts);
std::vector<TrayText> status_parts(const engine_view::EngineSnapshot& snap);
// attention_items: the menu lists entries that wait for the user (tray::attention_items).
std::string tooltip(const engine_view::EngineSnapshot& snap, bool attention_items);

// The label of a node of the tray menu: fixed texts shown joined, or a free text built
// around a peer-supplied name, cleaned when it becomes a menu entry.
struct MenuLabel {
  struct Name {
    std::string text;
    bool operator==(const Name&) const = default;
  };
  std::variant<std::vector<TrayText>, Name> value;

  static MenuLabel texts(std::vector<TrayText> t) { return {std::move(t)}; }
  static MenuLabel named(std::string text) { return {Name{std::move(text)}}; }
  // A device name as it goes inside a larger label: cleaned, at most 24 characters kept.
  static std::string name(std::string_view peer_name);

  bool operator==(const MenuLabel&) const = default;
};

// The text of a native menu entry. Name labels are cleaned (60 characters) and their "_"
// doubled: the menu protocol reads a single "_" as a mnemonic marker.
std::string menu_label(const MenuLabel& label);

enum class Escape : std::uint8_t { none, mnemonic };
// Drops invisible and bidirectional-control characters, keeps at most `limit` others and
// adds "…" only when another kept character would follow. Bytes that are not UTF-8 count
// as one U+FFFD each, so the result is always valid UTF-8.
std::string clean_label(std::string_view text, std::size_t limit, Escape escape);

}  // namespace brindlex::tray
