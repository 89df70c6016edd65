/*
 * Checks how a stored peer row and the live session table combine into the view shown to clients.
 * Presence comes from the table, then the row's status can override it; names and times come from
 * the row and are tidied on the way. Most expectations build on state left by earlier steps in the
 * same test, so reordering them changes what is proved.
 */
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
  rt::Runtime rt(1, 1);
  peer_links::PeerLinks table(rt.executor());
  auto& links = table.links;
  using peer_links::PeerLinkEntry;
  // An entry lists the live session ids, then the relayed ones, then the dial flag. One live id
  // missing from the relayed set is enough for direct: with {4} live and {9} relayed, session 4 is
  // direct.
  struct Case { const char* name; std::optional<PeerLinkEntry> entry; PeerLink want; };
  const Case cases[] = {
      {"no entry", std::nullopt, PeerLink::offline},
      {"nothing live, dialing", PeerLinkEntry{{}, {}, true}, PeerLink::connecting},
      {"nothing live, not dialing", PeerLinkEntry{{}, {}, false}, PeerLink::offline},
      {"only a relayed session", PeerLinkEntry{{1}, {1}, false}, PeerLink::relay},
      {"relayed and direct", PeerLinkEntry{{1, 2}, {1}, false}, PeerLink::direct},
      {"direct while dialing", PeerLinkEntry{{3}, {}, true}, PeerLink::direct},
      {"relayed set holds a dead session", PeerLinkEntry{{4}, {9}, false}, PeerLink::direct},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner block drops this guard before presence_of reads the table.
      auto t = links.lock_ignoring_poison();
      t->clear();
      if (c.entry) (*t)["p"] = *c.entry;
    }
    EXPECT_EQ(presence_of(table, "p"), c.want);
  }
  // The last case left session 4 in place, so a poisoned lock must still yield direct; offline
  // would mean the entry was ignored.
  links.mutex().poison();
  EXPECT_EQ(presence_of(table, "p"), PeerLink::direct);  // still read
}

TEST(PeerView, Fields) {
  rt::Runtime rt(1, 1);
  peer_links::PeerLinks links(rt.executor());
  auto p = sample();
  (*links.links.lock_ignoring_poison())[p.peer_id] = peer_links::PeerLinkEntry{{1}, {1}, false};

  auto v = peer_view(links, p);
  EXPECT_EQ(v.peer_id, p.peer_id);
  // The stored e plus U+0301 (65 CC 81) comes out as the single U+00E9 (C3 A9).
  EXPECT_EQ(v.name, "Caf\xC3\xA9");
  EXPECT_EQ(v.display_name, "Caf\xC3\xA9");
  EXPECT_FALSE(v.alias);
  EXPECT_EQ(v.fingerprint, crypto::fingerprint(p.static_public));
  EXPECT_EQ(v.paired_at, 1700000000000u);
  EXPECT_EQ(v.last_seen_at, 1700000001000u);
  EXPECT_EQ(v.link, PeerLink::relay);
  EXPECT_EQ(v.platform, 1);

  p.alias = "Mine";
  // The view's times are unsigned, so a negative one must not wrap to a huge number: -5 becomes 0,
  // and -1 becomes no last-seen time.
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
