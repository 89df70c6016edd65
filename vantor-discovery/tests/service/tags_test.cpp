/*
 * Checks the two tables behind discovery without a service or a clock, passing the time in as an
 * argument. ExpectedTags turns an announced tag into a peer id by comparing it with tags derived
 * for the hours around now; FoundTable uses it to turn announcements into Found and Lost events.
 * The helpers `secret` and `tag` build a peer's secret and its expected tag from the same fill
 * byte, so the two must stay in step.
 */
#include <gtest/gtest.h>

#include "crypto/derive.hpp"
#include "discovery/tags.hpp"

namespace vantor::discovery::service {
namespace {

constexpr std::uint64_t HOUR = 3600;
// The middle of hour 500000: NOW + 1799 is its last second and NOW + 1800 the first of the next.
const std::uint64_t NOW = 500000 * HOUR + 1800;

SecretArray<32> secret(std::uint8_t fill) { return SecretArray<32>(Bytes(32, fill)); }
std::string tag(std::uint8_t fill, std::uint64_t hour) { return *crypto::mdns_label(Bytes(32, fill), hour); }

std::vector<PeerSecret> peers(std::initializer_list<std::pair<const char*, std::uint8_t>> list) {
  std::vector<PeerSecret> out;
  for (auto& [id, fill] : list) out.push_back(PeerSecret{id, secret(fill)});
  return out;
}

TEST(ExpectedTags, NeighbouringHoursAcrossTheBoundary) {
  struct Case {
    const char* name;
    std::int64_t hour_offset;  // of the tag, against the lookup's hour
    std::uint64_t now;
    bool found;
  };
  const Case cases[] = {
      {"current", 0, NOW, true},
      {"previous", -1, NOW, true},
      {"next", 1, NOW, true},
      {"two hours old", -2, NOW, false},
      {"two hours ahead", 2, NOW, false},
      {"last second of the hour: next hour's tag", 1, 500000 * HOUR + 3599, true},
      {"first second of the hour: last hour's tag", -1, 500001 * HOUR, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectedTags t(peers({{"peer-a", 1}}));
    // Signed, so that a negative offset works: -2 from hour 500000 gives 499998, outside the
    // accepted window of one hour either side.
    const auto h = static_cast<std::int64_t>(c.now / HOUR) + c.hour_offset;
    auto got = t.lookup(tag(1, static_cast<std::uint64_t>(h)), c.now);
    EXPECT_EQ(got.has_value(), c.found);
    if (got) {
      EXPECT_EQ(*got, "peer-a");
    }
  }
}

TEST(ExpectedTags, CacheRebuiltOncePerHourAndHourZeroHasTwo) {
  ExpectedTags t(peers({{"a", 1}, {"b", 2}}));
  // A lookup that misses still builds the cache. Hour 0 has no hour before it, so two peers get
  // two tags each, 4 in all, instead of three each.
  EXPECT_FALSE(t.lookup("x", 0));
  EXPECT_EQ(t.cached(), 4u) << "hours 0 and 1 for each peer";
  EXPECT_EQ(t.lookup(tag(2, 1), 10), "b");

  EXPECT_FALSE(t.lookup("x", NOW));
  EXPECT_EQ(t.cache_hour(), NOW / HOUR);
  // Two peers times hours 499999, 500000 and 500001.
  EXPECT_EQ(t.cached(), 6u);
  EXPECT_FALSE(t.lookup(tag(1, NOW / HOUR + 2), NOW + 1799)) << "same hour: the cache is reused";
  // Hour 500002 enters the window when the lookup's hour becomes 500001; one second earlier the
  // same tag still misses.
  EXPECT_EQ(t.lookup(tag(1, NOW / HOUR + 2), NOW + 1800), "a") << "a new hour rebuilds it";
}

TEST(ExpectedTags, LengthMustMatch) {
  ExpectedTags t(peers({{"a", 1}}));
  const auto good = tag(1, NOW / HOUR);
  // Neither a shortened tag nor one with a character added may match, so a shared prefix is not
  // enough.
  EXPECT_FALSE(t.lookup(good.substr(0, 15), NOW));
  EXPECT_FALSE(t.lookup(good + "a", NOW));
  EXPECT_TRUE(t.lookup(good, NOW));
}

ResolvedAnnouncement announce(std::string name, const std::string& t, std::vector<SocketAddr> addrs = {}) {
  return ResolvedAnnouncement{std::move(name),
                              {TxtEntry{"v", Bytes{'1'}}, TxtEntry{"t", Bytes(t.begin(), t.end())}},
                              std::move(addrs),
                              7000};
}

struct Fixture {
  ExpectedTags tags{peers({{"a", 1}, {"b", 2}})};
  FoundTable found;
  std::vector<DiscoveryEvent> browse(const ResolvedAnnouncement& a) {
    return found.handle_browse(a, "0000000000000000", tags, NOW);
  }
};

// Joins the events into one string, so a single comparison checks kind, peer and order. An empty
// string means no events.
std::string kinds(const std::vector<DiscoveryEvent>& evs) {
  std::string out;
  for (const auto& ev : evs) {
    if (auto* f = std::get_if<event::Found>(&ev)) out += "Found(" + f->peer_id + ")";
    if (auto* l = std::get_if<event::Lost>(&ev)) out += "Lost(" + l->peer_id + ")";
  }
  return out;
}

TEST(FoundTable, FoundEveryTimeWithTheAnnouncedAddresses) {
  Fixture f;
  const auto ta = tag(1, NOW / HOUR);
  // Given as .9 then .2 with port 0; expected back sorted and with the announcement's port, 7000.
  auto first = f.browse(announce("i1", ta, {SocketAddr::v4(10, 0, 0, 9, 0), SocketAddr::v4(10, 0, 0, 2, 0)}));
  ASSERT_EQ(kinds(first), "Found(a)");
  EXPECT_EQ(std::get<event::Found>(first[0]).addresses,
            (std::vector<SocketAddr>{SocketAddr::v4(10, 0, 0, 2, 7000), SocketAddr::v4(10, 0, 0, 9, 7000)}));
  auto second = f.browse(announce("i1", ta));
  ASSERT_EQ(kinds(second), "Found(a)");
  // The addresses come from this announcement alone: those of the first one are not carried over,
  // though the name keeps its single entry.
  EXPECT_TRUE(std::get<event::Found>(second[0]).addresses.empty());
  EXPECT_EQ(f.found.size(), 1u);
}

TEST(FoundTable, TransitionsTable) {
  const auto ta = tag(1, NOW / HOUR);
  const auto tb = tag(2, NOW / HOUR);
  // The steps below share this table, so their order matters: each starts from the names the
  // earlier ones left.
  Fixture f;
  EXPECT_EQ(kinds(f.browse(announce("0000000000000000", ta))), "") << "our own label";
  EXPECT_EQ(kinds(f.browse(announce("i1", ta))), "Found(a)");
  EXPECT_EQ(kinds(f.browse(announce("i2", ta))), "Found(a)");
  EXPECT_EQ(kinds(f.found.update_found("i1")), "") << "a still has i2";
  // i2 was the last name a had, so a is lost before b is found.
  EXPECT_EQ(kinds(f.browse(announce("i2", tb))), "Lost(a)Found(b)") << "the name moved to b";
  EXPECT_EQ(kinds(f.browse(announce("i2", "zzzzzzzzzzzzzzzz"))), "Lost(b)") << "a tag nobody has";
  EXPECT_EQ(kinds(f.browse(announce("i3", ta))), "Found(a)");
  auto refused = announce("i3", ta);
  refused.port = 0;
  EXPECT_EQ(kinds(f.browse(refused)), "Lost(a)") << "a refused announcement forgets the name";
  EXPECT_EQ(kinds(f.found.update_found("nothing")), "");
}

TEST(FoundTable, FullTableReplacesOnlyThePeersOwnEntry) {
  Fixture f;
  const auto ta = tag(1, NOW / HOUR);
  const auto tb = tag(2, NOW / HOUR);
  // Peer a takes all places but one and b0 takes the last, so the table is exactly full.
  for (std::size_t i = 0; i < MAX_FOUND - 1; ++i) ASSERT_EQ(f.browse(announce("a" + std::to_string(i), ta)).size(), 1u);
  ASSERT_EQ(kinds(f.browse(announce("b0", tb))), "Found(b)");
  ASSERT_EQ(f.found.size(), MAX_FOUND);
  // No Lost(b) is reported, since b is still present under its new name.
  EXPECT_EQ(kinds(f.browse(announce("b1", tb))), "Found(b)") << "b's old entry made room";
  EXPECT_FALSE(f.found.peer_of("b0"));
  EXPECT_EQ(f.found.size(), MAX_FOUND);

  ExpectedTags three(peers({{"a", 1}, {"b", 2}, {"c", 3}}));
  // Peer a's many entries are not given up for c, so the announcement yields no event and no
  // entry.
  EXPECT_EQ(kinds(f.found.handle_browse(announce("c0", tag(3, NOW / HOUR)), "", three, NOW)), "")
      << "c has nothing to replace";
  EXPECT_FALSE(f.found.peer_of("c0"));
}

TEST(FoundTable, ReplacingThePeerListForgetsDepartedPeersOnce) {
  Fixture f;
  const auto ta = tag(1, NOW / HOUR);
  for (auto name : {"i1", "i2", "i3"}) f.browse(announce(name, ta));
  f.browse(announce("j1", tag(2, NOW / HOUR)));
  auto evs = f.found.replace_peers(f.tags, peers({{"b", 2}}));
  // Three names of a go, but the event is per peer, so there is one Lost.
  EXPECT_EQ(kinds(evs), "Lost(a)");
  EXPECT_EQ(f.found.size(), 1u);
  EXPECT_FALSE(f.tags.lookup(ta, NOW));
  // b stays and z has not been announced, so the new list by itself causes no event.
  EXPECT_EQ(kinds(f.found.replace_peers(f.tags, peers({{"b", 2}, {"z", 9}}))), "");
}

}  // namespace
}  // namespace vantor::discovery::service
