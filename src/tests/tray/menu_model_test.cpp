/*
 * Checks the tray menu and icon state derived from an engine snapshot. menu_of() feeds the
 * snapshot, its attention items, the restart flag and the send view to menu_model(), and render()
 * flattens the resulting tree into text lines that are compared as a table. Several tests change
 * one part of a snapshot and render it again, so later expectations depend on the earlier changes.
 * icon_state() is checked on such snapshots too.
 */
#include "tray/menu_model.hpp"

#include <gtest/gtest.h>

#include "snapshots.hpp"

namespace brindlex::tray {
namespace {
using namespace brindlex::testing;
using N = TrayNode::Kind;

// One line per node: "kind id label", children indented, so a whole menu reads as a table.
void render(const std::vector<TrayNode>& nodes, std::vector<std::string>& out, const std::string& indent = "") {
  // Walks the tree depth first: a node's line comes before those of its children, which are
  // indented two spaces more. Nodes without an item, such as submenus, print no id, and a
  // separator prints no label.
  for (const auto& n : nodes) {
    std::string line = indent;
    switch (n.kind) {
      case N::Item: line += "item "; break;
      case N::DisabledItem: line += "off "; break;
      case N::Check: line += n.checked ? "[x] " : "[ ] "; break;
      case N::Submenu: line += "sub "; break;
      case N::Separator: line += "---"; break;
    }
    if (n.item) line += menu_item_id(*n.item) + " ";
    if (n.kind != N::Separator) line += menu_label(n.label);
    out.push_back(line);
    render(n.children, out, indent + "  ");
  }
}
std::vector<std::string> menu_of(const ev::EngineSnapshot& s, const send_flow::SendTrayView& view = {},
                                 bool restart = false) {
  std::vector<std::string> out;
  render(menu_model(s, attention_items(s), restart, view), out);
  return out;
}
using Lines = std::vector<std::string>;

TEST(TrayMenu, RunningWithoutTrustedPeersHasNoSendSection) {
  // The only peer is revoked, so it neither opens a send section nor counts as a device: the
  // status says 0.
  auto s = running({peer('a', "Old", ev::Link::direct, ev::PeerState::revoked)});
  s.settings = ev::Settings{true};
  EXPECT_EQ(menu_of(s), (Lines{"item open Open brindlex", "---", "off status 0 devices online",
                               "[x] clipboard-sync Clipboard sync", "---", "item quit Quit brindlex"}));
  // While starting, the clipboard entry is gone although the settings are still there; attached
  // mode adds a line of its own.
  s.phase = ev::Phase::starting;
  s.mode = ev::Mode::attached;
  EXPECT_EQ(menu_of(s), (Lines{"item open Open brindlex", "---", "off status Starting\u2026",
                               "off attached Connected to the background service", "---", "item quit Quit brindlex"}));
  EXPECT_EQ(icon_state(s, {}), TrayIconState::Idle);
  s.phase = ev::Phase::failed;
  EXPECT_EQ(icon_state(s, {}), TrayIconState::NeedsAttention);
}

TEST(TrayMenu, TwoDevicesOneOfflineNoDefault) {
  // Beta is online and so comes before Alpha. Being offline disables Alpha under Send to, yet it
  // can still be picked as default. Without a default target, sending a file stays possible but
  // the clipboard entry is off.
  auto s = running({peer('a', "Alpha", ev::Link::offline), peer('b', "Beta")});
  EXPECT_EQ(menu_of(s), (Lines{"item open Open brindlex", "---", "item send-file Send file\u2026",
                               "off send-clipboard Send clipboard now", "sub Send to",
                               "  item send-to:" + pid('b') + " Beta",
                               "  off send-to:" + pid('a') + " Alpha (offline)", "sub Default target",
                               "  [ ] default-target:" + pid('b') + " Beta",
                               "  [ ] default-target:" + pid('a') + " Alpha", "---", "off status 1 device online",
                               "---", "item quit Quit brindlex"}));
}

TEST(TrayMenu, DefaultTargetOfflineIsFirstAndNothingStandsIn) {
  auto s = running({peer('a', "Alpha"), peer('b', "Beta", ev::Link::offline), peer('c', "Gamma")});
  s.settings = ev::Settings{true};
  s.clipboard = ev::ClipboardStatus{ev::ClipboardMode::event_driven};
  // The default target b comes first even though it is offline, then c from the view's second
  // field, then a. No online device takes over the default's role, so the file entry names nobody
  // and the clipboard entry is off.
  const send_flow::SendTrayView view{pid('b'), pid('c'), std::nullopt};
  EXPECT_EQ(menu_of(s, view), (Lines{"item open Open brindlex", "---", "item send-file Send file\u2026",
                                     "off send-clipboard Send clipboard now", "sub Send to",
                                     "  off send-to:" + pid('b') + " Beta (default, offline)",
                                     "  item send-to:" + pid('c') + " Gamma", "  item send-to:" + pid('a') + " Alpha",
                                     "sub Default target", "  [x] default-target:" + pid('b') + " Beta",
                                     "  [ ] default-target:" + pid('c') + " Gamma",
                                     "  [ ] default-target:" + pid('a') + " Alpha", "---",
                                     "off status 2 devices online", "[x] clipboard-sync Clipboard sync", "---",
                                     "item quit Quit brindlex"}));
  // The default online: the send and clipboard entries name it.
  s.peers[1].link = ev::Link::relay;
  // Indices follow the table above: 2 is the file entry, 3 the clipboard entry and 5 the first
  // line under Send to. A relay link counts as online.
  const auto lines = menu_of(s, view);
  EXPECT_EQ(lines[2], "item send-file Send file to Beta\u2026");
  EXPECT_EQ(lines[3], "item send-clipboard Send clipboard now to Beta");
  EXPECT_EQ(lines[5], "  item send-to:" + pid('b') + " Beta (default)");
  // Clipboard sync off disables the clipboard entry again.
  s.settings->clipboard_sync = false;
  EXPECT_EQ(menu_of(s, view)[3], "off send-clipboard Send clipboard now");
  // A cut name brings its own "…": the entry shows one.
  s.peers[1].name = std::string(30, 'y');
  EXPECT_EQ(menu_of(s, view)[2], "item send-file Send file to " + std::string(24, 'y') + "\u2026");
}

TEST(TrayMenu, PendingSendLeavesOnlyTheCancelEntry) {
  auto s = running({peer('a', "Alpha")});
  // In the label the underscore is doubled and the U+202E direction override is dropped, so
  // Lap_top followed by U+202E reads Lap__top. The file, clipboard and target entries are absent
  // while the send is pending.
  const send_flow::SendTrayView view{std::nullopt, std::nullopt, "Lap_top\u202e"};
  EXPECT_EQ(menu_of(s, view), (Lines{"item open Open brindlex", "---", "item cancel-send Cancel sending to Lap__top",
                                     "---", "off status 1 device online", "---", "item quit Quit brindlex"}));
}

TEST(TrayMenu, AttentionItemsAndRestart) {
  auto s = running({peer('a', std::string(30, 'x')), peer('b', "Tab", ev::Link::offline, ev::PeerState::needs_repair)});
  std::array<std::uint8_t, 16> id{};
  // Multiples of 17 give the bytes 00, 11 and so on up to 15 * 17 = 255, or ff, which makes the id
  // easy to recognise in the entry.
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i * 17);
  // pid('z') belongs to no peer of this snapshot, so that offer is shown without a name. Of the
  // pairings, h2 is bound rather than sas and gives no entry, and h1 has no name, which leaves
  // just the ellipsis.
  s.pending_offers = {{pid('a'), id}, {pid('z'), id}};
  s.pairings = {{"h1", ev::PairingState::sas, std::nullopt}, {"h2", ev::PairingState::bound, "Nope"},
                {"h3", ev::PairingState::sas, "Phone"}};
  const auto lines = menu_of(s, {}, true);
  const std::string hex = "00112233445566778899aabbccddeeff";
  // The last eight lines are five attention entries, the restart entry, a separator and quit. The
  // offer entry keeps the name of 30 characters uncut.
  const Lines tail(lines.end() - 8, lines.end());
  EXPECT_EQ(tail, (Lines{"item attention:offer:" + hex + " Incoming file from " + std::string(30, 'x') + "\u2026",
                         "item attention:offer:" + hex + " Incoming file\u2026",
                         "item attention:pairing:h1 Compare digits with \u2026",
                         "item attention:pairing:h3 Compare digits with Phone\u2026",
                         "item attention:repair:" + pid('b') + " Tab needs to be paired again\u2026",
                         "item restart-to-update Restart to update", "---", "item quit Quit brindlex"}));
  // The same long name is cut to 24 in the send section.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "  item send-to:" + pid('a') + " " + std::string(24, 'x') + "\u2026"),
            lines.end());
  EXPECT_EQ(icon_state(s, attention_items(s)), TrayIconState::NeedsAttention);

  // Without attention items the restart entry gets a section of its own.
  auto quiet = running();
  EXPECT_EQ(menu_of(quiet, {}, true), (Lines{"item open Open brindlex", "---", "off status 0 devices online", "---",
                                             "item restart-to-update Restart to update", "---",
                                             "item quit Quit brindlex"}));
}

TEST(TrayMenu, IconStateRules) {
  struct Case {
    const char* name;
    ev::EngineSnapshot snap;
    TrayIconState want;
  };
  auto online = running({peer('a', "A")});
  auto offline = running({peer('a', "A", ev::Link::connecting)});
  // The snapshots build on each other by copying: storage still has the transfer from busy, and
  // waiting adds a sas pairing to the storage failure. Their cases therefore show which rule wins,
  // not just which one applies.
  auto busy = online;
  busy.active_transfers = 1;
  auto storage = busy;
  storage.conditions = {ev::Condition::storage_failure};
  auto clip = busy;
  clip.conditions = {ev::Condition::clipboard_backend_failed};
  auto waiting = storage;
  waiting.mode = ev::Mode::attached;
  waiting.connection = ev::Connection::reconnecting;
  waiting.pairings = {{"h", ev::PairingState::sas, std::nullopt}};
  auto repair = online;
  repair.peers.push_back(peer('b', "B", ev::Link::offline, ev::PeerState::needs_repair));
  const Case cases[] = {
      {"online peer", online, TrayIconState::Connected},
      {"connecting is not online", offline, TrayIconState::Idle},
      {"transfers", busy, TrayIconState::Transferring},
      {"storage failure", storage, TrayIconState::NeedsAttention},
      {"clipboard backend failure alone", clip, TrayIconState::Transferring},
      {"reconnecting outranks everything but the phase", waiting, TrayIconState::Idle},
      {"a device to repair", repair, TrayIconState::NeedsAttention},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(icon_state(c.snap, attention_items(c.snap)), c.want);
  }
}

// Two devices of one name ("vm, vm") are told apart by their fingerprints' first group,
// wherever the menu names them; a name of its own stays as it is.
TEST(TrayMenu, DevicesOfOneNameAreToldApart) {
  auto s = running({peer('a', "vm"), peer('b', "vm", ev::Link::offline), peer('c', "Desk"),
                    peer('d', "Desk", ev::Link::offline, ev::PeerState::revoked)});
  // The first eight characters, in upper case, become the suffix: 0123abcd gives 0123ABCD. The
  // zeros that follow do not appear.
  s.peers[0].fingerprint = "0123abcd" + std::string(24, '0');
  s.peers[1].fingerprint = "ffee0011" + std::string(24, '0');
  s.peers[2].fingerprint = std::string(32, '9');
  s.settings = ev::Settings{true};
  s.clipboard = ev::ClipboardStatus{ev::ClipboardMode::event_driven};
  const auto lines = menu_of(s, {pid('a'), std::nullopt, std::nullopt});
  // Skips the open entry and its separator and takes the eleven lines up to the separator that
  // ends the send section.
  const Lines head(lines.begin() + 2, lines.begin() + 13);
  EXPECT_EQ(head, (Lines{"item send-file Send file to vm \u00b7 0123ABCD\u2026",
                         "item send-clipboard Send clipboard now to vm \u00b7 0123ABCD", "sub Send to",
                         "  item send-to:" + pid('a') + " vm \u00b7 0123ABCD (default)",
                         "  item send-to:" + pid('c') + " Desk",
                         "  off send-to:" + pid('b') + " vm \u00b7 FFEE0011 (offline)", "sub Default target",
                         "  [x] default-target:" + pid('a') + " vm \u00b7 0123ABCD",
                         "  [ ] default-target:" + pid('c') + " Desk",
                         "  [ ] default-target:" + pid('b') + " vm \u00b7 FFEE0011", "---"}))
      << "a revoked namesake does not count";
}

TEST(TrayMenu, SendTargetOrder) {
  auto s = running({peer('a', "A", ev::Link::offline), peer('b', "B", ev::Link::offline), peer('c', "C"),
                    peer('d', "D", ev::Link::offline), peer('e', "E")});
  auto order = [&](const send_flow::SendTrayView& v) {
    std::string out;
    for (const auto& t : send_targets(s, v)) out += t.name;
    return out;
  };
  // Online peers come first and both groups keep snapshot order: C and E, then A, B and D. The
  // view's first field, the default target, goes to the front even when offline, and its second
  // field comes next: d and b give D, B, then C, E, A. With only the second field set, that peer
  // leads.
  EXPECT_EQ(order({}), "CEABD");
  EXPECT_EQ(order({pid('d'), std::nullopt, std::nullopt}), "DCEAB");
  EXPECT_EQ(order({pid('d'), pid('b'), std::nullopt}), "DBCEA");
  EXPECT_EQ(order({std::nullopt, pid('e'), std::nullopt}), "ECABD");
}

}  // namespace
}  // namespace brindlex::tray
