#include <gtest/gtest.h>

#include "crypto/derive.hpp"
#include "engine/peer_view.hpp"

namespace vantor::engine {
namespace {

using protocol::api::PeerLink;
using protocol::api::PeerStatus;

StoredPeer sample() {
  StoredPeer p;
  p.static_public.fill(0x42);
  p.peer_id = crypto::peer_id(p.static_public);
  p.display_name = "Cafe\xCC\x81";  // "Café" with a combining accent
  p.paired_at = 1700000000000;
  p.last_seen_at = 1700000001000;
  p.platform = 1;
  return p;
}

TEST(PresenceOf, LinkFromSessions) {
  peer_links::LinkTable links("peer links");
  struct Case { const char* name; std::optional<peer_links::Entry> entry; PeerLink want; };
  const Case cases[] = {
      {"no entry", std::nullopt, PeerLink::offline},
      {"nothing live, stored connecting", peer_links::Entry{{}, {}, PeerLink::connecting}, PeerLink::connecting},
      {"nothing live, stored offline", peer_links::Entry{{}, {}, PeerLink::offline}, PeerLink::offline},
      {"only a relayed session", peer_links::Entry{{1}, {1}, PeerLink::offline}, PeerLink::relay},
      {"relayed and direct", peer_links::Entry{{1, 2}, {1}, PeerLink::offline}, PeerLink::direct},
      {"direct, empty relayed set", peer_links::Entry{{3}, {}, PeerLink::connecting}, PeerLink::direct},
      {"relayed set holds a dead session", peer_links::Entry{{4}, {9}, PeerLink::offline}, PeerLink::direct},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto t = links.lock_ignoring_poison();
      t->clear();
      if (c.entry) (*t)["p"] = *c.entry;
    }
    EXPECT_EQ(presence_of(links, "p"), c.want);
  }
  links.mutex().poison();
  EXPECT_EQ(presence_of(links, "p"), PeerLink::direct);  // still read
}

TEST(PeerView, Fields) {
  peer_links::LinkTable links("peer links");
  auto p = sample();
  (*links.lock_ignoring_poison())[p.peer_id] = peer_links::Entry{{1}, {1}, PeerLink::offline};

  auto v = peer_view(links, p);
  EXPECT_EQ(v.peer_id, p.peer_id);
  EXPECT_EQ(v.name, "Caf\xC3\xA9");
  EXPECT_EQ(v.display_name, "Caf\xC3\xA9");
  EXPECT_FALSE(v.alias);
  EXPECT_EQ(v.fingerprint, crypto::fingerprint(p.static_public));
  EXPECT_EQ(v.paired_at, 1700000000000u);
  EXPECT_EQ(v.last_seen_at, 1700000001000u);
  EXPECT_EQ(v.link, PeerLink::relay);
  EXPECT_EQ(v.platform, 1);

  p.alias = "Mine";
  p.paired_at = -5;
  p.last_seen_at = -1;
  v = peer_view(links, p);
  EXPECT_EQ(v.name, "Mine");                   // the alias is what is shown
  EXPECT_EQ(v.display_name, "Caf\xC3\xA9");    // the stored name is still reported
  EXPECT_EQ(v.alias, "Mine");
  EXPECT_EQ(v.paired_at, 0u);
  EXPECT_FALSE(v.last_seen_at);

  for (auto status : {PeerStatus::revoked, PeerStatus::needs_repair}) {
    p.status = status;
    EXPECT_EQ(peer_view(links, p).link, PeerLink::offline);  // even with a live session
  }
}

TEST(PeerIdText, NameOrShortId) {
  std::array<std::uint8_t, 32> key{};
  key[0] = 7;
  EXPECT_EQ(peer_id_text(std::string("Laptop"), key), "Laptop");
  EXPECT_EQ(peer_id_text(std::nullopt, key), crypto::peer_id(key).substr(0, 8));
}

}  // namespace
}  // namespace vantor::engine
