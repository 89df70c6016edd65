/*
 * Feeds session and dial events for made-up peers into the peer table and checks three results:
 * the presence derived for a peer, the number of entries and a change counter. A peer has an entry
 * only while it has a session or a dial under way, and a direct session outranks a relayed one,
 * which outranks dialing. Session events raise the counter each time, while a dial call does so
 * only when it alters the flag.
 */
#include "engine/peer_links.hpp"

#include <gtest/gtest.h>

#include "engine/peer_view.hpp"

namespace vantor::engine::peer_links {
namespace {

using protocol::api::PeerLink;

// Members are built in this order: the table needs the runtime's executor, and the receiver needs
// the table. Subscribing before a test's first event lets counter() show its notifications from 0.
struct Table {
  rt::Runtime rt{1, 1};
  PeerLinks links{rt.executor()};
  rt::WatchReceiver<std::uint64_t> changes = links.subscribe();
  std::uint64_t counter() const { return changes.get(); }
  PeerLink presence(std::string_view p) { return presence_of(links, p); }
  std::size_t entries() { return links.links.lock_ignoring_poison()->size(); }
};

TEST(PeerLinks, SessionsDecideThePresence) {
  Table t;
  session_up(t.links, "a", 1, false);
  EXPECT_EQ(t.presence("a"), PeerLink::direct);
  session_up(t.links, "b", 2, true);
  EXPECT_EQ(t.presence("b"), PeerLink::relay);
  session_up(t.links, "b", 3, false);
  EXPECT_EQ(t.presence("b"), PeerLink::direct);
  // Relayed session 2 was never closed, so presence falls back to it. The counter reads 4: three
  // sessions up, one down.
  session_down(t.links, "b", 3);
  EXPECT_EQ(t.presence("b"), PeerLink::relay);
  EXPECT_EQ(t.counter(), 4u);
}

TEST(PeerLinks, TheLastSessionDownRemovesTheEntryAndEveryCallNotifies) {
  Table t;
  session_up(t.links, "a", 1, false);
  session_down(t.links, "a", 1);
  EXPECT_EQ(t.presence("a"), PeerLink::offline);
  EXPECT_EQ(t.entries(), 0u);
  EXPECT_EQ(t.counter(), 2u);
  session_down(t.links, "nobody", 9);  // no entry: still a notification
  EXPECT_EQ(t.counter(), 3u);
  EXPECT_EQ(t.entries(), 0u);
}

TEST(PeerLinks, DialingFlagChangesOnlyWhenItDiffers) {
  Table t;
  EXPECT_FALSE(set_dialing(t.links, "a", false));  // absent: nothing inserted, no notification
  EXPECT_EQ(t.entries(), 0u);
  EXPECT_EQ(t.counter(), 0u);
  EXPECT_TRUE(set_dialing(t.links, "a", true));
  EXPECT_EQ(t.presence("a"), PeerLink::connecting);
  EXPECT_FALSE(set_dialing(t.links, "a", true));
  EXPECT_EQ(t.counter(), 1u);

  // A session while dialing counts at once; ending the dial keeps the entry.
  session_up(t.links, "a", 7, true);
  EXPECT_EQ(t.presence("a"), PeerLink::relay);
  EXPECT_TRUE(set_dialing(t.links, "a", false));
  // The flag is off again, but session 7 still holds the entry.
  EXPECT_EQ(t.entries(), 1u);
  EXPECT_TRUE(has_session(t.links, "a"));

  // The last session ends during a dial: connecting until the dial ends.
  EXPECT_TRUE(set_dialing(t.links, "a", true));
  session_down(t.links, "a", 7);
  EXPECT_EQ(t.presence("a"), PeerLink::connecting);
  EXPECT_FALSE(has_session(t.links, "a"));
  EXPECT_TRUE(set_dialing(t.links, "a", false));
  EXPECT_EQ(t.entries(), 0u);
}

TEST(PeerLinks, ConnectedPeersCountsPeersWithSessionsOnly) {
  Table t;
  // Three sessions of one peer count once, and "c" only dials, so the answer is 2.
  for (std::uint64_t s : {1, 2, 3}) session_up(t.links, "a", s, false);
  session_up(t.links, "b", 4, true);
  set_dialing(t.links, "c", true);
  EXPECT_EQ(connected_peers(t.links), 2u);
}

TEST(PeerLinks, AWaitingReaderSeesTheChange) {
  Table t;
  auto rx = t.links.subscribe();
  session_up(t.links, "a", 1, false);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(rt::block_on(t.rt, rx.changed()));
  EXPECT_EQ(rx.get(), 1u);
}

}  // namespace
}  // namespace vantor::engine::peer_links
