#include "tray/menu_model.hpp"

#include <algorithm>

#include "engine_view/names.hpp"

namespace brindlex::tray {
namespace ev = engine_view;
using K = TrayMenuItem::Kind;
using T = TrayTextKind;

namespace {

MenuLabel fixed(T kind) { return MenuLabel::texts({TrayText::of(kind)}); }

const ev::Peer* find_peer(const ev::EngineSnapshot& snap, std::string_view id) {
  for (const auto& p : snap.peers)
    if (p.peer_id == id) return &p;
  return nullptr;
}

std::string hex(const std::array<std::uint8_t, 16>& bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += DIGITS[b >> 4];
    out += DIGITS[b & 15];
  }
  return out;
}

// A device's name inside a label, cut, with what tells it apart from a namesake.
std::string shown_name(const std::string& name, const std::string& tag) {
  return tag.empty() ? MenuLabel::name(name) : MenuLabel::name(name) + " \u00b7 " + tag;
}
std::string shown_name(const ev::EngineSnapshot& snap, const ev::Peer& peer) {
  return shown_name(peer.name, ev::namesake_tag(snap.peers, peer));
}
// An entry of its own holds the whole name, cut only with the label; beside a tag the name
// is cut as in the send section, so that the tag stays in view.
std::string entry_name(const ev::EngineSnapshot& snap, const ev::Peer& peer) {
  const auto tag = ev::namesake_tag(snap.peers, peer);
  return tag.empty() ? peer.name : shown_name(peer.name, tag);
}

bool has_attention_condition(const ev::EngineSnapshot& snap) {
  return std::any_of(snap.conditions.begin(), snap.conditions.end(),
                     [](ev::Condition c) { return c != ev::Condition::clipboard_backend_failed; });
}

TrayNode clipboard_entry(const ev::EngineSnapshot& snap, const send_flow::SendTrayView& view) {
  const bool ready = snap.settings && snap.settings->clipboard_sync && snap.clipboard &&
                     snap.clipboard->mode != ev::ClipboardMode::none && view.default_peer;
  if (ready) {
    if (auto target = send_flow::online_target(snap, *view.default_peer)) {
      if (const auto* p = find_peer(snap, *target))
        return TrayNode::entry(MenuLabel::named("Send clipboard now to " + shown_name(snap, *p)),
                               {K::SendClipboard, {}});
      return TrayNode::entry(fixed(T::SendClipboardNow), {K::SendClipboard, {}});
    }
  }
  return TrayNode::disabled(fixed(T::SendClipboardNow), {K::SendClipboard, {}});
}

// An entry that opens a dialog ends in "…": once, also after a name that was cut.
std::string opens_dialog(std::string label) {
  constexpr std::string_view ELLIPSIS = "\u2026";
  if (!label.ends_with(ELLIPSIS)) label += ELLIPSIS;
  return label;
}

void append_send_section(std::vector<TrayNode>& menu, const ev::EngineSnapshot& snap,
                         const send_flow::SendTrayView& view) {
  if (view.pending_target_name) {
    menu.push_back(TrayNode::entry(MenuLabel::named("Cancel sending to " + shown_name(*view.pending_target_name,
                                                                                       view.pending_target_tag)),
                                   {K::CancelSend, {}}));
    menu.push_back(TrayNode::separator());
    return;
  }
  const auto targets = send_targets(snap, view);
  MenuLabel send_file = fixed(T::SendFile);
  if (auto target = send_flow::resolve_target(snap, view.default_peer))
    if (const auto* p = find_peer(snap, *target))
      send_file = MenuLabel::named(opens_dialog("Send file to " + shown_name(snap, *p)));
  menu.push_back(TrayNode::entry(std::move(send_file), {K::SendFile, {}}));
  menu.push_back(clipboard_entry(snap, view));

  std::vector<TrayNode> send_to, defaults;
  for (const auto& t : targets) {
    std::string label = shown_name(t.name, t.tag);
    if (t.is_default && !t.online) label += " (default, offline)";
    else if (t.is_default) label += " (default)";
    else if (!t.online) label += " (offline)";
    TrayMenuItem item{K::SendTo, t.peer_id};
    send_to.push_back(t.online ? TrayNode::entry(MenuLabel::named(std::move(label)), std::move(item))
                               : TrayNode::disabled(MenuLabel::named(std::move(label)), std::move(item)));
    defaults.push_back(
        TrayNode::check(MenuLabel::named(shown_name(t.name, t.tag)), {K::DefaultTarget, t.peer_id}, t.is_default));
  }
  menu.push_back(TrayNode::submenu(fixed(T::SendTo), std::move(send_to)));
  menu.push_back(TrayNode::submenu(fixed(T::DefaultTarget), std::move(defaults)));
  menu.push_back(TrayNode::separator());
}

}  // namespace

std::string menu_item_id(const TrayMenuItem& item) {
  switch (item.kind) {
    case K::Open: return "open";
    case K::Status: return "status";
    case K::Attached: return "attached";
    case K::ClipboardSync: return "clipboard-sync";
    case K::Attention: return "attention:" + item.arg;
    case K::RestartToUpdate: return "restart-to-update";
    case K::SendFile: return "send-file";
    case K::SendTo: return "send-to:" + item.arg;
    case K::DefaultTarget: return "default-target:" + item.arg;
    case K::CancelSend: return "cancel-send";
    case K::SendClipboard: return "send-clipboard";
    case K::Quit: return "quit";
  }
  return {};
}

std::vector<AttentionItem> attention_items(const ev::EngineSnapshot& snap) {
  std::vector<AttentionItem> out;
  for (const auto& offer : snap.pending_offers) {
    const auto* p = find_peer(snap, offer.peer_id);
    out.push_back({"offer:" + hex(offer.transfer_id),
                   p ? "Incoming file from " + entry_name(snap, *p) + "\u2026" : std::string("Incoming file\u2026")});
  }
  for (const auto& pairing : snap.pairings)
    if (pairing.state == ev::PairingState::sas)
      out.push_back({"pairing:" + pairing.handle, "Compare digits with " + pairing.remote_name.value_or("") + "\u2026"});
  for (const auto& p : snap.peers)
    if (p.state == ev::PeerState::needs_repair)
      out.push_back({"repair:" + p.peer_id, entry_name(snap, p) + " needs to be paired again\u2026"});
  return out;
}

std::vector<TraySendTarget> send_targets(const ev::EngineSnapshot& snap, const send_flow::SendTrayView& view) {
  std::vector<TraySendTarget> out;
  for (const auto& p : snap.peers)
    if (ev::is_paired(p))
      out.push_back({p.peer_id, p.name, ev::is_online(p), view.default_peer && *view.default_peer == p.peer_id,
                     ev::namesake_tag(snap.peers, p)});
  auto last_used = [&](const TraySendTarget& t) { return view.last_used && *view.last_used == t.peer_id; };
  std::stable_sort(out.begin(), out.end(), [&](const TraySendTarget& a, const TraySendTarget& b) {
    if (a.is_default != b.is_default) return a.is_default;
    if (last_used(a) != last_used(b)) return last_used(a);
    return a.online && !b.online;
  });
  return out;
}

std::vector<TrayNode> menu_model(const ev::EngineSnapshot& snap, const std::vector<AttentionItem>& attention,
                                 bool restart_ready, const send_flow::SendTrayView& view) {
  std::vector<TrayNode> menu;
  menu.push_back(TrayNode::entry(fixed(T::Open), {K::Open, {}}));
  menu.push_back(TrayNode::separator());
  const bool running = snap.phase == ev::Phase::running;
  if (running && std::any_of(snap.peers.begin(), snap.peers.end(), ev::is_paired))
    append_send_section(menu, snap, view);
  menu.push_back(TrayNode::disabled(MenuLabel::texts(status_parts(snap)), {K::Status, {}}));
  if (snap.mode == ev::Mode::attached) menu.push_back(TrayNode::disabled(fixed(T::ConnectedToService), {K::Attached, {}}));
  if (running && snap.settings)
    menu.push_back(TrayNode::check(fixed(T::ClipboardSync), {K::ClipboardSync, {}}, snap.settings->clipboard_sync));
  if (!attention.empty() || restart_ready) {
    menu.push_back(TrayNode::separator());
    for (const auto& a : attention) menu.push_back(TrayNode::entry(MenuLabel::named(a.label), {K::Attention, a.id}));
    if (restart_ready) menu.push_back(TrayNode::entry(fixed(T::RestartToUpdate), {K::RestartToUpdate, {}}));
  }
  menu.push_back(TrayNode::separator());
  menu.push_back(TrayNode::entry(fixed(T::Quit), {K::Quit, {}}));
  return menu;
}

TrayIconState icon_state(const ev::EngineSnapshot& snap, const std::vector<AttentionItem>& attention) {
  if (snap.phase == ev::Phase::starting) return TrayIconState::Idle;
  if (snap.phase == ev::Phase::failed) return TrayIconState::NeedsAttention;
  if (snap.mode == ev::Mode::attached && snap.connection == ev::Connection::reconnecting) return TrayIconState::Idle;
  if (has_attention_condition(snap) || !attention.empty()) return TrayIconState::NeedsAttention;
  if (snap.active_transfers > 0) return TrayIconState::Transferring;
  if (std::any_of(snap.peers.begin(), snap.peers.end(), ev::is_online)) return TrayIconState::Connected;
  return TrayIconState::Idle;
}

}  // namespace brindlex::tray
