/*
 * Feeds made-up listings and clock times to the parts of the reconcile loop that need no engine,
 * and checks what they decide. A State compares each listing with what it kept from earlier passes
 * and returns the client events, so the calls within a test build on each other and their order
 * matters. Two further functions, given only times and flags, say when the loop passes next. The
 * last test gives a Monitor a sequence of address lists and checks which count as a change. No
 * test sleeps: time moves only through the arguments.
 */
#include <gtest/gtest.h>

#include "engine/network_monitor.hpp"
#include "engine/reconcile.hpp"
#include "util/log.hpp"

namespace vantor::engine::reconcile {
namespace {

namespace api = protocol::api;
using namespace std::chrono_literals;
using api::TransferState;

// Rows with the same id byte and peer are the same transfer to State, so calling this again with
// another offset or state plays a later reading of one row. The peer is always 32 times 'p'; a
// test that needs another peer overwrites it.
TransferRecord rec(std::uint8_t id, TransferState s, std::uint64_t offset,
                   api::TransferDirection dir = api::TransferDirection::incoming) {
  TransferRecord r;
  r.transfer_id.fill(id);
  r.peer_id = std::string(32, 'p');
  r.direction = dir;
  r.state = s;
  r.offset = offset;
  return r;
}

// Keeps order and count, so comparing the result also catches an extra event or a swapped one. In
// these tests 4 is an offer, 5 a changed transfer and 6 progress.
std::vector<std::uint16_t> kinds(const std::vector<protocol::ipc::Event>& evs) {
  std::vector<std::uint16_t> out;
  for (const auto& e : evs) out.push_back(e.kind());
  return out;
}

// 1000 s is a multiple of both 500 ms and 10 s, which keeps the expected offsets in the table of
// next passes round.
const Clock::time_point T0{std::chrono::seconds(1000)};
constexpr Listing FULL = Listing::full, CHANGED = Listing::changed;

TEST(ReconcilePass, AFreshPassRecordsButPublishesNothing) {
  State s;
  EXPECT_TRUE(s.fresh());
  auto evs = s.apply({rec(1, TransferState::pending_accept, 0), rec(2, TransferState::receiving, 10)}, FULL, T0);
  EXPECT_TRUE(evs.empty());
  EXPECT_EQ(s.size(), 2u);
  EXPECT_FALSE(s.fresh());
}

TEST(ReconcilePass, NewTransfersAreOfferedOrChangedByDirectionAndState) {
  State s;
  (void)s.apply({}, FULL, T0);
  // The empty listing above uses up the silent first pass. Without it these three rows would be
  // recorded and nothing returned.
  auto evs = s.apply({rec(1, TransferState::pending_accept, 0),
                      rec(2, TransferState::queued, 0, api::TransferDirection::outgoing),
                      rec(3, TransferState::receiving, 0)},
                     FULL, T0);
  // Only the incoming row that awaits an answer is an offer; a new row of another kind is told as
  // changed.
  EXPECT_EQ(kinds(evs), (std::vector<std::uint16_t>{4, 5, 5}));
}

TEST(ReconcilePass, ProgressAtMostEvery500msWithTheSaturatingRate) {
  State s;
  (void)s.apply({rec(1, TransferState::receiving, 1000)}, FULL, T0);
  // One millisecond short of the interval, so the reading is held. It must not become the new base
  // for the rate: from 2000 at 499 ms, the next reading would give 1000 bytes in 1 ms, not 4000
  // bytes a second.
  EXPECT_TRUE(s.apply({rec(1, TransferState::receiving, 2000)}, CHANGED, T0 + 499ms).empty());
  auto evs = s.apply({rec(1, TransferState::receiving, 3000)}, CHANGED, T0 + 500ms);
  ASSERT_EQ(kinds(evs), std::vector<std::uint16_t>{6});
  const auto& p = std::get<protocol::ipc::TransferProgress>(evs[0]);
  EXPECT_EQ(p.bytes_transferred, 3000u);
  EXPECT_EQ(p.rate, 4000u);  // measured from the first observation: 2000 bytes in 0.5 s
  EXPECT_TRUE(s.apply({rec(1, TransferState::receiving, 4000)}, CHANGED, T0 + 900ms).empty());
  // Backwards: rate 0 once the interval has passed.
  evs = s.apply({rec(1, TransferState::receiving, 10)}, CHANGED, T0 + 1000ms);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(std::get<protocol::ipc::TransferProgress>(evs[0]).rate, 0u);
  // A huge jump saturates instead of wrapping.
  evs = s.apply({rec(1, TransferState::receiving, UINT64_MAX)}, CHANGED, T0 + 2000ms);
  ASSERT_EQ(evs.size(), 1u);
  // The cap applies before the division: bytes times 1000 stops at UINT64_MAX and is then divided
  // by the 1000 ms since the last event. The result is therefore far below the true rate, but it
  // never wraps to a small number.
  EXPECT_EQ(std::get<protocol::ipc::TransferProgress>(evs[0]).rate, UINT64_MAX / 1000);
}

// An offset held back by the interval goes out once it has passed, though the row, no
// longer moving, is not listed again (or is listed with the same offset).
TEST(ReconcilePass, HeldBackProgressGoesOutOnceItsIntervalHasPassed) {
  State s;
  (void)s.apply({rec(1, TransferState::receiving, 1000), rec(2, TransferState::sending, 0)}, FULL, T0);
  EXPECT_TRUE(s.apply({rec(1, TransferState::receiving, 2000)}, CHANGED, T0 + 200ms).empty());
  EXPECT_TRUE(s.holds_progress());
  EXPECT_TRUE(s.apply({}, CHANGED, T0 + 499ms).empty());
  // The listing is empty, so the id, peer and direction checked below can come only from what
  // State kept. The rate is (2000 - 1000) bytes over 0.5 s.
  auto evs = s.apply({}, CHANGED, T0 + 500ms);
  ASSERT_EQ(kinds(evs), std::vector<std::uint16_t>{6});
  const auto& p = std::get<protocol::ipc::TransferProgress>(evs[0]);
  EXPECT_EQ(p.transfer_id, rec(1, TransferState::receiving, 0).transfer_id);
  EXPECT_EQ(p.peer_id, std::string(32, 'p'));
  EXPECT_EQ(p.direction, api::TransferDirection::incoming);
  EXPECT_EQ(p.bytes_transferred, 2000u);
  EXPECT_EQ(p.rate, 2000u);
  EXPECT_FALSE(s.holds_progress());
  EXPECT_TRUE(s.apply({rec(1, TransferState::receiving, 2000)}, CHANGED, T0 + 2s).empty()) << "published once";

  // Listed again with the offset it stopped at: it goes out as well.
  EXPECT_EQ(kinds(s.apply({rec(1, TransferState::receiving, 2500)}, CHANGED, T0 + 2100ms)), std::vector<std::uint16_t>{6});
  EXPECT_TRUE(s.apply({rec(1, TransferState::receiving, 2700)}, CHANGED, T0 + 2200ms).empty());
  // Exactly 500 ms after the event at 2100 ms. The offset equals the one held since 2200 ms, so
  // this shows that an unchanged row does not cancel what is owed.
  evs = s.apply({rec(1, TransferState::receiving, 2700)}, CHANGED, T0 + 2600ms);
  ASSERT_EQ(kinds(evs), std::vector<std::uint16_t>{6});
  EXPECT_EQ(std::get<protocol::ipc::TransferProgress>(evs[0]).bytes_transferred, 2700u);

  // A transfer that ended meanwhile gets none, nor one that a full listing no longer holds.
  (void)s.apply({rec(1, TransferState::receiving, 3000)}, CHANGED, T0 + 2700ms);
  EXPECT_TRUE(s.holds_progress());
  // The changed event takes the place of the held offset; otherwise a client could hear progress
  // for a transfer it already knows as completed.
  EXPECT_EQ(kinds(s.apply({rec(1, TransferState::completed, 3000)}, CHANGED, T0 + 2800ms)), std::vector<std::uint16_t>{5});
  EXPECT_FALSE(s.holds_progress());
  EXPECT_EQ(kinds(s.apply({rec(2, TransferState::sending, 10)}, CHANGED, T0 + 3s)), std::vector<std::uint16_t>{6});
  (void)s.apply({rec(2, TransferState::sending, 20)}, CHANGED, T0 + 3100ms);
  EXPECT_TRUE(s.holds_progress());
  // The interval of row 2 is long over, so its held offset would be due here. The full listing
  // lacks the row, which drops both the row and the offset.
  EXPECT_TRUE(s.apply({rec(1, TransferState::completed, 3000)}, FULL, T0 + 5s).empty());
  EXPECT_FALSE(s.holds_progress());
}

TEST(ReconcilePass, StateChangeWithMoreBytesIsOneChangedEventAndNoProgress) {
  State s;
  (void)s.apply({rec(1, TransferState::receiving, 0)}, FULL, T0);
  // Two seconds have passed, so progress would be due by time alone; the change of state is what
  // suppresses it.
  auto evs = s.apply({rec(1, TransferState::completed, 5000)}, FULL, T0 + 2s);
  EXPECT_EQ(kinds(evs), std::vector<std::uint16_t>{5});
}

TEST(ReconcilePass, OtherFieldsAloneChangeNothingAndVanishedRowsLeaveQuietly) {
  State s;
  (void)s.apply({rec(1, TransferState::receiving, 0), rec(2, TransferState::receiving, 0)}, FULL, T0);
  auto renamed = rec(1, TransferState::receiving, 0);
  renamed.file_name = "other";
  renamed.updated_at = 99;
  // The new name and update time are not compared, so a client is not told of them.
  EXPECT_TRUE(s.apply({renamed}, CHANGED, T0 + 1s).empty());
  EXPECT_EQ(s.size(), 2u);  // a partial listing removes nothing
  EXPECT_TRUE(s.apply({renamed}, FULL, T0 + 1s).empty());
  EXPECT_EQ(s.size(), 1u);
}

TEST(ReconcilePass, GoneRowsAreForgottenQuietlyAndComeBackAsNew) {
  State s;
  const auto out = rec(2, TransferState::queued, 0, api::TransferDirection::outgoing);
  (void)s.apply({rec(1, TransferState::completed, 0), out, rec(3, TransferState::receiving, 0)}, FULL, T0);
  auto other_peer = rec(1, TransferState::completed, 0);
  other_peer.peer_id = std::string(32, 'q');
  // A peer chooses its incoming ids: another peer's id alone forgets nothing.
  s.forget({{other_peer.peer_id, other_peer.transfer_id}}, {});
  EXPECT_EQ(s.size(), 3u);
  // Incoming rows are named by peer and id together, outgoing ones by id alone. One of each goes
  // here, which leaves row 3.
  s.forget({{std::string(32, 'p'), rec(1, TransferState::completed, 0).transfer_id}}, {out.transfer_id});
  EXPECT_EQ(s.size(), 1u);
  // A row listed again after it went is new to the clients.
  EXPECT_EQ(kinds(s.apply({out}, CHANGED, T0 + 1s)), std::vector<std::uint16_t>{5});
  EXPECT_EQ(s.size(), 2u);
}

// When the loop passes next. T0 sits on both grids; made-up times only.
struct NextPassCase {
  const char* name;
  Clock::duration now;      // after T0
  // The pass the loop was sleeping towards, which may lie before now if the loop woke late.
  Clock::duration planned;  // after T0
  bool came;                // the planned pass came (not a wake-up)
  bool listened;
  Clock::duration want;     // after T0
};
// A planned tick is kept until it has come, even when it is past: woken at 620 ms with 500 ms
// planned, the answer stays 500 ms, so the pass is due at once and not put off to 1000 ms. Only a
// planned time beyond the next tick is pulled in, as from 10 s to 2500 ms. The last case subtracts
// 2000 s from the maximum because T0, itself 1000 s, is added to it and must not overflow.
const NextPassCase next_pass_cases[] = {
    {"a tick while someone listens: the next half second", 30ms, 0ms, true, true, 500ms},
    {"woken between ticks: the tick planned stays", 120ms, 500ms, false, true, 500ms},
    {"woken past the planned tick: it is not moved", 620ms, 500ms, false, true, 500ms},
    {"nobody listens: the idle grid", 30ms, 0ms, true, false, 10s},
    {"woken by a subscription in an idle sleep: ticking again", 2'040ms, 10s, false, true, 2'500ms},
    {"woken by a write in a sleep with no deadline", 2'040ms, Clock::duration::max() - 2000s, false, true, 2'500ms},
};

TEST(ReconcileLoop, NextPassFollowsTheGridAndWhetherAnyoneListens) {
  for (const auto& c : next_pass_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(next_pass(T0 + c.now, T0 + c.planned, c.came, c.listened), T0 + c.want);
  }
}

// When a pass that a wake-up asks for runs, the last pass having ended at T0.
struct WokenCase {
  const char* name;
  Clock::duration now;   // after T0
  Clock::duration want;  // after T0
};
// Each answer is the later of now and the end of the spacing. Waking 1 ms after the last pass or 1
// ms before the spacing ends gives the same time, so repeated wake-ups cannot push the pass
// further away.
const WokenCase woken_cases[] = {
    {"a lone write after a quiet time: at once", 3s, 3s},
    {"just as the spacing ends: at once", SPACING, SPACING},
    {"just after the pass: once the spacing is over", 1ms, SPACING},
    {"late in the spacing: still its end", SPACING - 1ms, SPACING},
};

TEST(ReconcileLoop, AWokenPassWaitsOnlyForTheRestOfTheSpacing) {
  for (const auto& c : woken_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(woken_pass_at(T0 + c.now, T0), T0 + c.want);
  }
  // The minimum time stands for no earlier pass. Adding the spacing to it is fine, but subtracting
  // it from T0 would overflow.
  EXPECT_EQ(woken_pass_at(T0, Clock::time_point::min()), T0) << "the first pass waits for none";
}

// A change of state leaves one debug line naming the transfer and its new state; an
// offset that moves leaves none.
TEST(ReconcilePass, EachStateChangeIsLoggedOnceAtDebug) {
  log::init("vantor_core::engine::reconcile=debug");
  std::vector<log::Record> seen;
  // Declared after the vector it writes to, so it is destroyed first and its reference stays
  // valid. Records of other targets are skipped, since they would upset the counts.
  log::Observer obs([&](const log::Record& r) {
    if (r.target == "vantor_core::engine::reconcile") seen.push_back(r);
  });
  State s;
  (void)s.apply({rec(1, TransferState::receiving, 0)}, FULL, T0);
  (void)s.apply({rec(1, TransferState::receiving, 5000)}, CHANGED, T0 + 1s);
  EXPECT_TRUE(seen.empty()) << "progress is not a state change";
  // State and offset move together here, and still one line is expected, carrying the new offset.
  auto paused = rec(1, TransferState::paused, 6000);
  paused.receiver_paused = true;
  (void)s.apply({paused}, CHANGED, T0 + 2s);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].level, log::Level::debug);
  EXPECT_EQ(seen[0].message, "transfer state changed");
  using F = std::vector<std::pair<std::string, std::string>>;
  // Compared as an ordered list, so the order of the fields counts too. The id is 16 bytes of 1,
  // written as 32 hex digits.
  EXPECT_EQ(seen[0].fields, (F{{"transfer", "01010101010101010101010101010101"},
                               {"direction", "incoming"},
                               {"state", std::to_string(static_cast<int>(TransferState::paused))},
                               {"sender_paused", "false"},
                               {"receiver_paused", "true"},
                               {"code", "0"},
                               {"offset", "6000"}}));
  // The filter is not tied to an object, so the debug setting would otherwise carry over into
  // later tests.
  log::init("info");
}

}  // namespace
}  // namespace vantor::engine::reconcile

namespace vantor::engine::netmon {
namespace {

// A name may appear more than once, for an adapter with several addresses. The parse result is
// used unchecked, so each entry must be a valid address with a port.
net::AddressSnapshot snap(std::initializer_list<std::pair<const char*, const char*>> entries) {
  net::AddressSnapshot s;
  for (auto [name, addr] : entries) s.emplace(name, *SocketAddr::parse(addr));
  return s;
}

TEST(NetworkMonitor, ReportsOnlyRealDifferencesOncePerChange) {
  Monitor m(snap({{"eth0", "10.0.0.2:0"}, {"wlan0", "192.168.1.5:0"}}));
  struct Step {
    const char* what;
    net::AddressSnapshot next;
    bool changed;
  };
  // Each expectation is relative to the step before, so the order matters: "seen again" is no
  // change only because "address added" was remembered. Order within a list and ports do not
  // count, while an empty list is a change once.
  const Step steps[] = {
      {"same list", snap({{"wlan0", "192.168.1.5:0"}, {"eth0", "10.0.0.2:0"}}), false},
      {"port differs only", snap({{"eth0", "10.0.0.2:7"}, {"wlan0", "192.168.1.5:0"}}), false},
      {"address added", snap({{"eth0", "10.0.0.2:0"}, {"eth0", "10.0.0.3:0"}, {"wlan0", "192.168.1.5:0"}}), true},
      {"seen again", snap({{"eth0", "10.0.0.2:0"}, {"eth0", "10.0.0.3:0"}, {"wlan0", "192.168.1.5:0"}}), false},
      {"adapter renamed", snap({{"eth1", "10.0.0.2:0"}, {"eth1", "10.0.0.3:0"}, {"wlan0", "192.168.1.5:0"}}), true},
      {"v6 replaces v4", snap({{"eth1", "[fd00::2]:0"}, {"eth1", "10.0.0.3:0"}, {"wlan0", "192.168.1.5:0"}}), true},
      {"listing failed", snap({}), true},
      {"still nothing", snap({}), false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    // The call both compares and stores the new list, so it must run exactly once per step.
    EXPECT_EQ(m.observe(s.next), s.changed);
  }
}

}  // namespace
}  // namespace vantor::engine::netmon
