/*
 * Checks the sender's bookkeeping tables by direct calls with hand-made instants, so nothing here
 * sleeps or touches a socket. An in-flight entry stands for one offer of a transfer, told apart
 * from older offers by its generation, and is bound to at most one stream. The tests insert an
 * entry, bind it with set_stream, then edit it through the pointer that find returns, playing the
 * part of the sender. The session and backoff tables are keyed by peer instead. Each test builds
 * its own table, so no state passes between them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "transfer/sender_tables.hpp"

namespace vantor::transfer::sender {
namespace {

using std::chrono::seconds;

// Every byte is b, so ids made from different values differ and the first byte alone tells them
// apart.
TransferId id_of(std::uint8_t b) {
  TransferId id{};
  id.fill(b);
  return id;
}

// The stream stays unset, so a new entry counts as offered but unbound; tests that ignore age
// leave the instant at its default.
InFlight entry(std::string peer, std::uint64_t generation, Instant at = {}) {
  InFlight e;
  e.peer_id = std::move(peer);
  e.generation = generation;
  e.offered_at = at;
  return e;
}

TEST(InFlightTable, OnlyItsOwnOffersStreamBindsAnEntryAndTheFirstBindingSticks) {
  InFlightTable t;
  t.insert(id_of(1), entry("alice", 7));
  // A late hub answer for an older offer of the same transfer does not bind it.
  t.set_stream({1, 3}, id_of(1), 6);
  EXPECT_FALSE(t.find(id_of(1))->stream);
  t.set_stream({1, 3}, id_of(1), 7);
  EXPECT_TRUE(t.bound({1, 3}, id_of(1)));
  // The generation is right this time; the call is refused because the entry already has a stream,
  // and {1, 5} must not become a key either.
  t.set_stream({1, 5}, id_of(1), 7);
  EXPECT_TRUE(t.bound({1, 3}, id_of(1)));
  EXPECT_FALSE(t.at({1, 5}));
  // A stream that carries one transfer is not taken by another.
  t.insert(id_of(2), entry("alice", 8));
  // Generation 8 is the current one for this entry, so only the stream being taken can stop the
  // binding.
  t.set_stream({1, 3}, id_of(2), 8);
  EXPECT_FALSE(t.find(id_of(2))->stream);

  // Removal has to clear the lookup by stream as well, or {1, 3} would still lead to a transfer
  // that is gone.
  t.remove(id_of(1));
  EXPECT_FALSE(t.at({1, 3}));
  EXPECT_FALSE(t.contains(id_of(1)));
}

// An orphan is noted for an id with no entry in the table. Inserting a new offer keeps the note;
// binding any stream, here a different one, drops it.
TEST(InFlightTable, AnOrphanStreamIsRememberedUntilTheTransferIsBoundAgain) {
  InFlightTable t;
  t.note_orphan(id_of(1), {1, 3});
  EXPECT_EQ(t.orphan(id_of(1)), (StreamRef{1, 3}));
  t.insert(id_of(1), entry("alice", 2));
  EXPECT_EQ(t.orphan(id_of(1)), (StreamRef{1, 3}));  // the new offer may still take it
  t.set_stream({1, 5}, id_of(1), 2);
  EXPECT_FALSE(t.orphan(id_of(1)));
}

TEST(InFlightTable, UnbindMakesTheEntryOfferedAgainWithItsPositions) {
  InFlightTable t;
  t.insert(id_of(1), entry("p", 1));
  t.set_stream({2, 1}, id_of(1), 1);
  auto* e = t.find(id_of(1));
  e->data_started = true;
  e->sent_offset = 99;
  EXPECT_EQ(t.streaming_ids(), std::vector<TransferId>{id_of(1)});
  // The entry itself stays in the table: e is read again below, and its offset must survive for
  // the next stream.
  t.unbind({2, 1});
  EXPECT_FALSE(e->stream);
  EXPECT_EQ(e->sent_offset, 99u);
  EXPECT_TRUE(t.streaming_ids().empty());
  // Generation 1 is still valid after unbind, so no new insert is needed to bind again.
  t.set_stream({2, 7}, id_of(1), 1);
  EXPECT_TRUE(t.bound({2, 7}, id_of(1)));
}

TEST(InFlightTable, EndReadClearsOnlyTheSameGeneration) {
  InFlightTable t;
  t.insert(id_of(1), entry("p", 4));
  t.find(id_of(1))->read_pending = true;
  // A read begun for generation 3 ends late; clearing the flag would hide the read that generation
  // 4 still has running.
  t.end_read(id_of(1), 3);
  EXPECT_TRUE(t.find(id_of(1))->read_pending);
  t.end_read(id_of(1), 4);
  EXPECT_FALSE(t.find(id_of(1))->read_pending);
}

// A stream task lets go of its read in the job that sent it only when nothing more can
// follow: an entry whose size it never learnt (adopted, recovered) keeps the old path.
TEST(InFlightTable, AllSentOnlyForTheSameGenerationAtTheKnownEnd) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> end;
    std::uint64_t sent;
    std::uint64_t asked_generation;
    bool want;
  };
  // An end of 0 is a known size, so the empty file is all sent at once, while an unset end is
  // never reached whatever the offset.
  const Case cases[] = {
      {"every byte sent", 4096, 4096, 5, true},
      {"bytes still to send", 4096, 4095, 5, false},
      {"an older generation's read", 4096, 4096, 4, false},
      {"size never learnt", std::nullopt, 4096, 5, false},
      {"empty file", 0, 0, 5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InFlightTable t;
    t.insert(id_of(1), entry("p", 5));
    auto* e = t.find(id_of(1));
    e->data_end = c.end;
    e->sent_offset = c.sent;
    EXPECT_EQ(t.all_sent(id_of(1), c.asked_generation), c.want);
  }
  // With no entry for the id the answer is false.
  EXPECT_FALSE(InFlightTable{}.all_sent(id_of(1), 5));
}

// Streaming takes three things together: a bound stream, data started and no fin queued. The test
// adds them one at a time, and an unknown id is simply not streaming.
TEST(InFlightTable, StreamingMatchesTheListOfStreamingIds) {
  InFlightTable t;
  t.insert(id_of(1), entry("p", 1));
  EXPECT_FALSE(t.streaming(id_of(1)));  // offered, unbound
  t.set_stream({2, 1}, id_of(1), 1);
  EXPECT_FALSE(t.streaming(id_of(1)));  // bound, no data yet
  t.find(id_of(1))->data_started = true;
  EXPECT_TRUE(t.streaming(id_of(1)));
  t.find(id_of(1))->fin_queued = true;  // the whole file acknowledged
  EXPECT_FALSE(t.streaming(id_of(1)));
  EXPECT_TRUE(t.streaming_ids().empty());
  EXPECT_FALSE(t.streaming(id_of(9)));
}

TEST(InFlightTable, UnansweredEntriesExpireAfterTwentyNineWholeSeconds) {
  InFlightTable t;
  const Instant t0{seconds(1000)};
  t.insert(id_of(1), entry("p", 1, t0));
  t.insert(id_of(2), entry("p", 2, t0));
  t.insert(id_of(3), entry("p", 3, t0));
  t.set_stream({1, 1}, id_of(2), 2);
  t.find(id_of(2))->data_started = true;  // answered: never swept
  t.set_stream({1, 3}, id_of(3), 3);      // bound, but nothing came on its stream
  // Age is cut to whole seconds and must exceed the limit: 29.999 s counts as 29 and stays, 30 s
  // is due.
  EXPECT_TRUE(t.offered_older_than(t0 + seconds(29) + std::chrono::milliseconds(999), 29).empty());
  auto due = t.offered_older_than(t0 + seconds(30), 29);
  // Sorted so that the check does not depend on the order the table lists them in.
  std::sort(due.begin(), due.end());
  EXPECT_EQ(due, (std::vector<TransferId>{id_of(1), id_of(3)}));
  // The sweep only lists entries, so all three still count for the peer, bound or not.
  EXPECT_EQ(t.count_for_peer("p"), 3u);
  EXPECT_EQ(t.count_for_peer("q"), 0u);
}

TEST(PeerSessions, LaterSessionDecidesAndLosingItRestoresTheEarlier) {
  PeerSessions s;
  PeerLimits a, b;
  a.max_streams = 2;
  b.max_streams = 9;
  s.register_session("p", 1, a);
  s.register_session("p", 2, b);
  EXPECT_EQ(s.limits("p")->max_streams, 9u);
  s.register_session("p", 1, a);  // announced again: moves to the end
  EXPECT_EQ(s.limits("p")->max_streams, 2u);
  // Session 1 now stands last, so removing it hands the decision back to session 2 and its limit
  // of 9.
  s.remove("p", 1);
  EXPECT_EQ(s.limits("p")->max_streams, 9u);
  s.remove("p", 2);
  EXPECT_FALSE(s.limits("p"));
}

TEST(BackoffTable, DoublesForCurrentProbesUpToThirtyMinutes) {
  BackoffTable b;
  Instant now{seconds(10)};
  // Seconds, doubling from 60; the sixth step would be 1920 and is held at 1800.
  const std::int64_t want[] = {60, 120, 240, 480, 960, 1800, 1800};
  for (auto w : want) {
    SCOPED_TRACE(w);
    auto& rec = b.of("p");
    // A probe stores the failure count it was made at; matching the current count is what makes
    // take_probe answer yes.
    rec.probes[id_of(1)] = rec.failures;
    ASSERT_EQ(b.take_probe("p", id_of(1)), ProbeAnswer::yes);
    b.note_failure("p", now, true);
    EXPECT_EQ(std::chrono::duration_cast<seconds>(*b.find("p")->delay).count(), w);
    EXPECT_EQ(*b.find("p")->retry_at, now + seconds(w));
    // A failure reported before the retry time changes nothing.
    b.note_failure("p", now + seconds(1), true);
    EXPECT_EQ(*b.find("p")->retry_at, now + seconds(w));
    // Lands exactly on the retry time, where a failure counts again.
    now += seconds(w);
  }
  // A probe made at an earlier failure count is stale; it answers no.
  b.of("p").probes[id_of(2)] = 0;
  EXPECT_EQ(b.take_probe("p", id_of(2)), ProbeAnswer::no);
  // The stale probe was used up by the call before, although that call answered no.
  EXPECT_EQ(b.take_probe("p", id_of(2)), ProbeAnswer::none);
  EXPECT_EQ(b.take_probe("nobody", id_of(2)), ProbeAnswer::none);

  // The record survives a reset: only the delay goes, and the peer counts as active.
  b.reset("p");
  EXPECT_FALSE(b.find("p")->delay);
  EXPECT_TRUE(b.find("p")->active);
}

TEST(BackoffTable, DueRetriesAreTakenOnce) {
  BackoffTable b;
  const Instant t0{seconds(5)};
  b.note_failure("p", t0, false);
  EXPECT_TRUE(b.take_due(t0 + seconds(59)).empty());
  // Due at exactly 60 s, and taking it uses it up, so a later call does not start the same retry
  // twice.
  EXPECT_EQ(b.take_due(t0 + seconds(60)), std::vector<std::string>{"p"});
  EXPECT_TRUE(b.take_due(t0 + seconds(61)).empty());
}

}  // namespace
}  // namespace vantor::transfer::sender
