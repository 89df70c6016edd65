#pragma once
// The tray menu as data: which entries exist for an engine snapshot and a send state,
// in which order, with which labels and ids, and which icon state goes with them. The
// native menu is built from this model, and a rebuild compares models to apply only
// what changed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_view/snapshot.hpp"
#include "send_flow/targets.hpp"
#include "tray/glyph.hpp"
#include "tray/texts.hpp"

namespace brindlex::tray {

struct TrayMenuItem {
  enum class Kind : std::uint8_t {
    Open, Status, Attached, ClipboardSync, Attention, RestartToUpdate, SendFile, SendTo, DefaultTarget,
    CancelSend, SendClipboard, Quit,
  };
  Kind kind;
  std::string arg;  // attention id or peer id for the kinds that carry one

  bool operator==(const TrayMenuItem&) const = default;
};

// "open", "send-to:<peer id>", "attention:<attention id>", …
std::string menu_item_id(const TrayMenuItem& item);

struct TrayNode {
  enum class Kind : std::uint8_t { Item, DisabledItem, Check, Submenu, Separator };
  Kind kind = Kind::Separator;
  MenuLabel label;
  std::optional<TrayMenuItem> item;  // Item, DisabledItem, Check
  bool checked = false;              // Check
  std::vector<TrayNode> children;    // Submenu

  bool operator==(const TrayNode&) const = default;

  static TrayNode entry(MenuLabel l, TrayMenuItem i) { return {Kind::Item, std::move(l), std::move(i), false, {}}; }
  static TrayNode disabled(MenuLabel l, TrayMenuItem i) {
    return {Kind::DisabledItem, std::move(l), std::move(i), false, {}};
  }
  static TrayNode check(MenuLabel l, TrayMenuItem i, bool on) { return {Kind::Check, std::move(l), std::move(i), on, {}}; }
  static TrayNode submenu(MenuLabel l, std::vector<TrayNode> c) {
    return {Kind::Submenu, std::move(l), std::nullopt, false, std::move(c)};
  }
  static TrayNode separator() { return {}; }
};

// Something waiting for the user: an offer, a pairing to confirm, a device to repair.
struct AttentionItem {
  std::string id;     // "offer:<hex>", "pairing:<handle>", "repair:<peer id>"
  std::string label;  // holds a peer-supplied name, cleaned when the entry is built
  bool operator==(const AttentionItem&) const = default;
};

struct TraySendTarget {
  std::string peer_id;
  std::string name;
  bool online = false;
  bool is_default = false;
  std::string tag;  // the fingerprint's first group when another device has the same name
};

std::vector<AttentionItem> attention_items(const engine_view::EngineSnapshot& snap);
// Trusted peers, default first, then the last used, then online ones; otherwise in snapshot order.
std::vector<TraySendTarget> send_targets(const engine_view::EngineSnapshot& snap, const send_flow::SendTrayView& view);
std::vector<TrayNode> menu_model(const engine_view::EngineSnapshot& snap, const std::vector<AttentionItem>& attention,
                                 bool restart_ready, const send_flow::SendTrayView& view);
TrayIconState icon_state(const engine_view::EngineSnapshot& snap, const std::vector<AttentionItem>& attention);

}  // namespace brindlex::tray
