/*
 * Checks the engine's small helpers one at a time, through their return values and the state they
 * leave behind. Where a helper reports through a callback, inbox or channel, the test collects
 * what arrives and compares it, so a lost or repeated message shows up as a failure. The tests
 * share no state: each builds its own slots, guards or runtime. Guard tests rely on scopes,
 * because leaving the inner block runs the destructor before the queue is read.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/flags.hpp"
#include "engine/helpers.hpp"
#include "engine/helpers_dial.hpp"
#include "engine/helpers_events.hpp"
#include "engine/helpers_wakeup.hpp"
#include "rt/runtime.hpp"

namespace vantor::engine {
namespace {

struct Bits { int apply, mode, concealed, reason; };

// Splits the packed status word into four bytes, lowest first: apply, mode, concealed, reason. The
// initialiser list follows the field order of Bits, so reordering that struct would silently mix
// up the values.
Bits unpack(std::uint32_t w) {
  return {int(w & 0xff), int(w >> 8 & 0xff), int(w >> 16 & 0xff), int(w >> 24 & 0xff)};
}

// Builds the input word, whose layout differs from the output that unpack reads: concealed sits at
// bit 8, mode at bit 24 and reason at bit 32. For example, report(1, 0, 2, 255) gives
// 0xFF02000001. low_byte_extra is ORed into the same byte as apply, so a report can carry 2 there
// while apply is 0.
std::uint64_t report(int apply, int concealed, int mode, int reason, int low_byte_extra = 0) {
  return std::uint64_t(apply) | std::uint64_t(low_byte_extra) | std::uint64_t(concealed) << 8 |
         std::uint64_t(mode) << 24 | std::uint64_t(reason) << 32;
}

TEST(ClipboardStatusBits, PacksTheCapabilityReport) {
  struct Case { const char* name; std::optional<std::uint64_t> r; bool failed; Bits want; };
  // Concealed has three values in the result: 0, 1, and 2 when there is no usable backend to ask.
  // A failed backend gets reason 3 and loses apply and mode, but its concealed value survives.
  // Reason 255 passes through for a working backend and turns into 1 when apply or mode is 0; a
  // given reason such as 2 is kept.
  const Case cases[] = {
      {"no backend", std::nullopt, false, {0, 0, 2, 0}},
      {"no working backend", report(0, 1, 1, 255, 2), false, {0, 0, 2, 0}},
      {"no working backend wins over the failure", report(0, 1, 1, 255, 2), true, {0, 0, 2, 0}},
      {"failed backend keeps concealed", report(1, 1, 1, 255), true, {0, 0, 1, 3}},
      {"failed backend, not concealing", report(1, 0, 2, 255), true, {0, 0, 0, 3}},
      {"working with notifications", report(1, 1, 1, 255), false, {1, 1, 1, 255}},
      {"working by polling", report(1, 0, 2, 255), false, {1, 2, 0, 255}},
      {"not applying, no reason given", report(0, 0, 1, 255), false, {0, 1, 0, 1}},
      {"applying without a mode, no reason", report(1, 0, 0, 255), false, {1, 0, 0, 1}},
      {"not applying, unsupported session", report(0, 0, 0, 2), false, {0, 0, 0, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = unpack(clipboard_status_bits(c.r, c.failed));
    EXPECT_EQ(got.apply, c.want.apply);
    EXPECT_EQ(got.mode, c.want.mode);
    EXPECT_EQ(got.concealed, c.want.concealed);
    EXPECT_EQ(got.reason, c.want.reason);
  }
}

protocol::api::PeerRecord peer(std::optional<std::uint8_t> platform) {
  protocol::api::PeerRecord r;
  r.peer_id = "abcdefghijklmnopqrstuvwxyz234567";
  r.name = "laptop";
  r.fingerprint = std::string(32, 'a');
  r.display_name = "laptop";
  r.platform = platform;
  return r;
}

// The third argument decides how much of a record the client can tell apart. At 3 a move from
// PLATFORM_UNKNOWN to PLATFORM_ANDROIDTV looks unchanged and is withheld, while at 5 it is sent.
// Platform 1 differs from unknown even at 3, and so does a new name. Without a previous record the
// event is not withheld.
TEST(PeerEventFilter, WithholdsWhatTheClientWouldSeeUnchanged) {
  const auto unknown = peer(protocol::api::PLATFORM_UNKNOWN);
  const auto tv = peer(protocol::api::PLATFORM_ANDROIDTV);
  auto renamed = tv;
  renamed.name = "tv";
  auto direct = tv;
  direct.link = protocol::api::PeerLink::direct;
  EXPECT_FALSE(peer_event_unchanged_for(nullptr, tv, 3));
  EXPECT_TRUE(peer_event_unchanged_for(&unknown, tv, 3));
  EXPECT_FALSE(peer_event_unchanged_for(&unknown, tv, 5));
  EXPECT_FALSE(peer_event_unchanged_for(&tv, renamed, 3));
  const auto linux_peer = peer(1);
  EXPECT_FALSE(peer_event_unchanged_for(&unknown, linux_peer, 3));
  // The reloads that follow one reconnect build the same record again and again.
  EXPECT_FALSE(peer_event_unchanged_for(&tv, direct, 5));
  EXPECT_TRUE(peer_event_unchanged_for(&direct, direct, 5));
  EXPECT_TRUE(peer_event_unchanged_for(&direct, direct, 0));
}

TEST(SeenIds, ForgetsTheLeastRecentlySeen) {
  const clipboard::engine::ItemId a{1}, b{2}, c{3};
  clipboard::engine::SeenIds seen(2);
  EXPECT_FALSE(seen.record_seen(a));
  EXPECT_FALSE(seen.record_seen(b));
  // Seeing an id again moves it to the back of the ring, so the order goes from {a, b} to {b, a}.
  // That is why c, arriving at capacity 2, pushes out b and not the older a.
  EXPECT_TRUE(seen.record_seen(a));
  EXPECT_EQ(seen.ring(), (std::deque<clipboard::engine::ItemId>{b, a}));
  EXPECT_FALSE(seen.record_seen(c));
  EXPECT_EQ(seen.ring(), (std::deque<clipboard::engine::ItemId>{a, c}));
  EXPECT_FALSE(seen.contains(b));
  EXPECT_TRUE(seen.contains(a));
  // A capacity of 0 is raised to 1.
  EXPECT_EQ(clipboard::engine::SeenIds(0).capacity(), 1u);
}

TEST(JoinRaceClaim, OnlyTheFirstAdmittedClaimWins) {
  auto slot = std::make_shared<pairing::race::WinnerSlot>();
  int checks = 0;
  pairing::race::Claim refused{slot, [&] { ++checks; return false; }, 1};
  pairing::race::Claim direct{slot, [&] { ++checks; return true; }, 2};
  pairing::race::Claim relay{slot, [&] { ++checks; return true; }, 3};
  // A claim whose check refuses leaves the slot empty, so a later claim can still win. The winner
  // cannot claim twice either: the second attempt with direct fails like any other once the slot
  // is filled.
  EXPECT_FALSE(pairing::race::claim(refused));
  EXPECT_FALSE(slot->winner.has_value());
  EXPECT_TRUE(pairing::race::claim(direct));
  EXPECT_FALSE(pairing::race::claim(relay));
  EXPECT_FALSE(pairing::race::claim(direct));
  EXPECT_EQ(slot->winner, std::optional<std::uint64_t>(2));
  EXPECT_EQ(checks, 2);  // a filled slot answers without asking
}

TEST(JoinRaceClaim, ConcurrentClaimsHaveOneWinner) {
  auto slot = std::make_shared<pairing::race::WinnerSlot>();
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  // Each thread takes its own copy of i, since the loop variable changes while the threads run.
  // The slot and the counter are captured by reference, which holds because all threads are joined
  // before the test returns. A winning claim adds 1 to wins, so two winners would give 2.
  for (std::uint64_t i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { wins += pairing::race::claim({slot, [] { return true; }, i}); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
}

TEST(FlagSet, PublishesOnlyChanges) {
  std::vector<std::pair<Condition, bool>> published;
  // The callback fires when a flag's value really changes, and set returns that same fact. Setting
  // a flag that is already on, or clearing one that was not set, returns false and must leave the
  // list untouched, so five calls end in two entries.
  FlagSet flags([&](Condition c, bool on) { published.emplace_back(c, on); });
  EXPECT_TRUE(flags.set(Condition::storage_failure, true));
  EXPECT_FALSE(flags.set(Condition::storage_failure, true));
  EXPECT_TRUE(flags.contains(Condition::storage_failure));
  EXPECT_FALSE(flags.contains(Condition::clipboard_backend_failed));
  EXPECT_FALSE(flags.set(Condition::key_store_unreachable, false));
  EXPECT_TRUE(flags.set(Condition::storage_failure, false));
  EXPECT_FALSE(flags.contains(Condition::storage_failure));
  const std::vector<std::pair<Condition, bool>> want{{Condition::storage_failure, true},
                                                     {Condition::storage_failure, false}};
  EXPECT_EQ(published, want);
}

TEST(PeerWakeups, ASignalBeforeTheWaitIsRemembered) {
  rt::Runtime rt(1, 1);
  PeerWakeups table("peer wake-up table");
  auto a = std::make_shared<PeerWakeup>(rt.executor());
  auto b = std::make_shared<PeerWakeup>(rt.executor());
  table.lock_ignoring_poison()->emplace("a", a);
  table.lock_ignoring_poison()->emplace("b", b);
  // The signal comes before anything waits on a, so the wait below can succeed only if the wake-up
  // kept it. A name missing from the table is ignored.
  notify_peer(table, "a");
  notify_peer(table, "unknown");
  EXPECT_TRUE(rt::block_on(rt, a->wait()));
  notify_all_peers(table);
  EXPECT_TRUE(rt::block_on(rt, b->wait()));
  // The earlier wait on a used up its first signal, so this one is answered by notify_all_peers.
  EXPECT_TRUE(rt::block_on(rt, a->wait()));
}

TEST(DialGuard, AnUnfinishedGuardWithdrawsOnceAFinishedOneNever) {
  rt::Runtime rt(1, 1);
  auto inbox = rt::Inbox<session::hub::HubCommand>::unbounded(rt.executor());
  // The hub handle sends into the inbox kept here, so the test can read the commands in place of a
  // running hub.
  session::hub::HubHandle hub(inbox, std::make_shared<session::hub::DeviceIdentity>());
  {
    // The 7 in the ticket comes back as registration_id in the command. Two explicit releases and
    // the destructor must together leave one ReleaseDial, which the second, empty try_receive
    // confirms.
    dialer::DialGuard guard("peer", hub, session::hub::TicketParts{{}, 7, {}});
    dialer::dial_guard_release(guard);
    dialer::dial_guard_release(guard);  // a second release sends nothing
  }
  auto cmd = inbox->try_receive();
  ASSERT_TRUE(cmd);
  auto* withdraw = std::get_if<session::hub::cmd::ReleaseDial>(&*cmd);
  ASSERT_NE(withdraw, nullptr);
  EXPECT_EQ(withdraw->peer_id, "peer");
  EXPECT_EQ(withdraw->registration_id, 7u);
  EXPECT_FALSE(inbox->try_receive());
  inbox->shut();
  dialer::DialGuard late("peer", hub, session::hub::TicketParts{{}, 8, {}});
  dialer::dial_guard_release(late);  // the hub has stopped: dropped without an error
}

}  // namespace
}  // namespace vantor::engine

namespace vantor::engine {
namespace {

struct FakeConnection {
  mutable std::mutex mu;
  bool is_closed = false;
  bool closed() const {
    std::lock_guard lk(mu);
    return is_closed;
  }
};
struct FakeSender {};

// Writes its text to an outside string when it is destroyed, which lets a test see what the memory
// held at the moment of release.
struct HeldItem {
  std::string text;
  std::string* seen_at_release = nullptr;
  HeldItem(std::string t, std::string* seen) : text(std::move(t)), seen_at_release(seen) {}
  // Takes the pointer away from the source. Otherwise the moved-from object would also report on
  // destruction and could overwrite what the real holder wrote.
  HeldItem(HeldItem&& o) noexcept : text(std::move(o.text)), seen_at_release(std::exchange(o.seen_at_release, nullptr)) {}
  ~HeldItem() {
    if (seen_at_release) *seen_at_release = text;
  }
};

TEST(PendingClipboardItem, DiscardWipesTheTextAndEmptiesTheSlot) {
  Mutexed<std::optional<HeldItem>> slot("clipboard pending item");
  std::string seen = "unset";
  slot.lock_ignoring_poison()->emplace("secret text", &seen);
  discard_pending_clipboard_item(slot);
  EXPECT_FALSE(slot.lock_ignoring_poison()->has_value());
  // Passes for a string of zero characters or an empty one. The starting value "unset" would fail
  // here, so an item that was never destroyed is caught as well.
  EXPECT_EQ(seen.find_first_not_of('\0'), std::string::npos) << "text was not wiped before release";
  discard_pending_clipboard_item(slot);  // an empty slot stays empty
  EXPECT_FALSE(slot.lock_ignoring_poison()->has_value());
}

TEST(EventSubscribers, OnlyLiveSubscribedConnectionsCount) {
  events::SubscriberList<FakeConnection, FakeSender> list("event subscriber list");
  auto conn = std::make_shared<FakeConnection>();
  // Kind index 1 is matched by bit 2, so the bit lies one above the index.
  auto mask = std::make_shared<std::atomic<std::uint32_t>>(1u << 2);  // kind index 1
  events::add_connection(list, std::weak_ptr(conn), mask, std::make_shared<FakeSender>());
  EXPECT_TRUE(events::live_connections(list, 1));
  EXPECT_FALSE(events::live_connections(list, 0));  // mask lacks the bit
  // An index past the 32 bits of the mask counts as not subscribed.
  EXPECT_FALSE(events::live_connections(list, 40));
  conn->is_closed = true;
  EXPECT_FALSE(events::live_connections(list, 1));
  // Reopened first, so that the last check depends on the dropped connection alone. The list
  // received a weak pointer, and reset gives up the one strong reference.
  conn->is_closed = false;
  conn.reset();  // dropped
  EXPECT_FALSE(events::live_connections(list, 1));
}

TEST(StopGuard, SendsTheStopCommandOnce) {
  rt::Runtime rt(1, 1);
  auto [tx, rx] = rt::channel<int>(rt.executor(), rt::Inbox<int>::UNBOUNDED);
  {
    StopGuard<int> guard(tx, 12);
    stop_guard_release(guard);
    stop_guard_release(guard);
  }  // and not again when it goes
  EXPECT_EQ(rx.try_receive(), std::optional<int>(12));
  EXPECT_FALSE(rx.try_receive());
  {
    // Never released by hand, so the 13 must come from the destructor.
    StopGuard<int> dropped(tx, 13);
  }
  EXPECT_EQ(rx.try_receive(), std::optional<int>(13));
}

}  // namespace
}  // namespace vantor::engine
