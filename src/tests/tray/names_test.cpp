// The rule that tells devices of one name apart, on the table the page's tests read too,
// and the tray's entries that name one device each.
#include "engine_view/names.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "snapshots.hpp"
#include "tray/menu_model.hpp"

namespace brindlex::tray {
namespace {
using namespace brindlex::testing;

ev::PeerState state_of(const std::string& s) {
  if (s == "revoked") return ev::PeerState::revoked;
  if (s == "needsRepair") return ev::PeerState::needs_repair;
  return ev::PeerState::trusted;
}

TEST(Namesakes, SharedTableOfCases) {
  std::ifstream in(std::string(VANTOR_TESTDATA_DIR) + "/namesakes.json");
  ASSERT_TRUE(in) << "testdata/namesakes.json";
  const auto table = nlohmann::json::parse(in);
  ASSERT_GE(table.at("cases").size(), 5u);
  for (const auto& c : table.at("cases")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    std::vector<ev::Peer> peers;
    for (const auto& p : c.at("peers")) {
      ev::Peer q{p.at("peerId"), p.at("name"), state_of(p.at("state"))};
      q.fingerprint = p.at("fingerprint");
      peers.push_back(std::move(q));
    }
    std::vector<std::string> got;
    for (const auto& p : peers) got.push_back(ev::namesake_tag(peers, p));
    EXPECT_EQ(got, c.at("want").get<std::vector<std::string>>());
  }
}

// Two devices called "vm": an offer from one, the other to pair again, and a send waiting
// to go to the first. Every entry says which "vm" it means.
TEST(Namesakes, EntriesThatNameOneDeviceCarryItsTag) {
  auto s = running({peer('a', "vm"), peer('b', "vm", ev::Link::offline, ev::PeerState::needs_repair),
                    peer('c', std::string(40, 'w')), peer('d', std::string(40, 'w'), ev::Link::offline)});
  s.peers[0].fingerprint = "0123abcd" + std::string(24, '0');
  s.peers[1].fingerprint = "ffee0011" + std::string(24, '0');
  s.peers[2].fingerprint = "12345678" + std::string(24, '0');
  s.pending_offers = {{pid('a'), {}}, {pid('c'), {}}};
  const auto attention = attention_items(s);
  ASSERT_EQ(attention.size(), 3u);
  EXPECT_EQ(attention[0].label, "Incoming file from vm \u00b7 0123ABCD\u2026");
  EXPECT_EQ(attention[2].label, "vm \u00b7 FFEE0011 needs to be paired again\u2026");
  // A long name is cut where it meets its tag, so the whole entry keeps the tag in view.
  const auto long_offer = menu_label(MenuLabel::named(attention[1].label));
  EXPECT_EQ(long_offer, "Incoming file from " + std::string(24, 'w') + "\u2026 \u00b7 12345678\u2026");

  const send_flow::SendTrayView pending{std::nullopt, std::nullopt, "vm", "0123ABCD"};
  const auto menu = menu_model(s, attention, false, pending);
  ASSERT_GE(menu.size(), 3u);
  EXPECT_EQ(menu_label(menu[2].label), "Cancel sending to vm \u00b7 0123ABCD");
}

}  // namespace
}  // namespace brindlex::tray
