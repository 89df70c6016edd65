// The hub under a flood: one peer sends faster than the engine takes b's events while
// another peer stays silent after its handshake. b's clock is moved past the silent
// peer's 15 s HELLO limit; the hub must close that session at its next pass, while the
// flood goes on, not once the flood ends, and remove it once its task has ended.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "hub_fixture.hpp"
#include "rt/on_strand.hpp"

namespace vantor::session::testing {
namespace {

namespace ps = protocol::session;

// The system clocks plus an offset the test moves forward.
struct MovableClock {
  std::shared_ptr<std::atomic<std::int64_t>> offset_ms = std::make_shared<std::atomic<std::int64_t>>(0);
  std::function<clock::Timestamp()> fn() const {
    return [off = offset_ms] {
      auto t = clock::Timestamp::now();
      const auto ms = off->load();
      t.unix_ms += static_cast<std::uint64_t>(ms);
      t.mono += std::chrono::milliseconds(ms);
      return t;
    };
  }
  void advance(std::chrono::milliseconds d) { *offset_ms += d.count(); }
};

// Bytes that arrive on the stream within `limit`: 0 when none came.
std::size_t bytes_within(rt::Runtime& rt, rt::ByteStream& s, rt::Clock::duration limit) {
  return rt::block_on(rt, [&]() -> awaitable<std::size_t> {
    using namespace boost::asio::experimental::awaitable_operators;
    std::array<std::uint8_t, 4096> buf{};
    auto race = s.read(buf) || rt::sleep_for(limit);
    auto raced = co_await rt::on_strand(std::move(race));
    if (raced.index() != 0 || !std::get<0>(raced)) co_return 0;
    co_return *std::get<0>(raced);
  }());
}

// a floods b through a session while a third peer has completed its handshake with b
// and stays silent; b's engine takes its events slower than they come.
class HubLoad : public ::testing::Test {
 protected:
  rt::Runtime rt{2, 2};
  MovableClock b_clock;
  Device a{rt, "peer-a", 1};
  Device b{rt, "peer-b", 2, {}, nullptr, b_clock.fn()};
  Device silent{rt, "peer-c", 3};
  std::unique_ptr<rt::ByteStream> client;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> flood_done = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> engine_stop{false};
  std::atomic<std::size_t> messages{0};
  std::mutex seen_mutex;
  std::optional<rt::Clock::time_point> silent_removed_at;
  std::size_t messages_at_removal = 0;
  std::thread engine;

  void SetUp() override {
    a.trust(b);
    b.trust(a);
    b.trust(silent);
    ASSERT_TRUE(dial(rt, a, b));
    ASSERT_TRUE(a.wait_for<hub::ev::SessionUp>(rt) && b.wait_for<hub::ev::SessionUp>(rt));

    // The silent peer completes its handshake with b and then never says HELLO.
    auto [c, server] = loopback_pair(rt);
    client = std::move(c);
    hub::accept_task(rt, std::move(server), rt::Clock::now(), nullptr, b.hub.handle, {});
    auto shaken = rt::block_on(rt, [&]() -> awaitable<bool> {
      auto out = co_await channel::handshake_initiator(*client, silent.identity->static_private, b.identity->static_public);
      co_return out.has_value();
    }());
    ASSERT_TRUE(shaken);
    // b's HELLO and CAPABILITIES arrive: the session is attached and waits for ours.
    ASSERT_GT(bytes_within(rt, *client, 5s), 0u);
    while (bytes_within(rt, *client, 300ms) > 0) {
    }

    // a floods b; bounded in count and time, and stopped once the test has its answer.
    constexpr int FLOOD_LIMIT = 5'000'000;
    const auto until = rt::Clock::now() + 40s;
    boost::asio::co_spawn(
        rt.executor(),
        [](hub::HubHandle h, std::string to, std::shared_ptr<std::atomic<bool>> stop,
           std::shared_ptr<std::atomic<bool>> done, rt::Clock::time_point until) -> awaitable<void> {
          for (int i = 0; i < FLOOD_LIMIT && !*stop && rt::Clock::now() < until; ++i) {
            // A full queue is answered and the flood goes on; a gone hub ends it.
            if (co_await h.send_to_peer(to, ps::TransferStatus{}) == hub::SendOutcome::HubGone) break;
          }
          *done = true;
        }(a.hub.handle, b.id, stop, flood_done, until),
        rt.supervised("flood"));

    // b's engine, slower than the flood: b's inbox stays full and its receive never
    // times out.
    engine = std::thread([this] {
      while (!engine_stop) {
        auto got = rt::block_on(rt, [&]() -> awaitable<std::optional<std::optional<SessionEvent>>> {
          co_return co_await rt::receive_until(b.hub.events.inbox(), rt::Clock::now() + 50ms);
        }());
        if (!got) break;
        if (*got && std::holds_alternative<hub::ev::Message>(**got)) ++messages;
        if (*got && std::holds_alternative<hub::ev::AttemptEnded>(**got) &&
            std::get<hub::ev::AttemptEnded>(**got).peer_id == silent.id) {
          std::lock_guard l(seen_mutex);
          silent_removed_at = rt::Clock::now();
          messages_at_removal = messages.load();
        }
        std::this_thread::sleep_for(200us);
      }
    });
    for (int i = 0; i < 100 && messages == 0; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_GT(messages.load(), 0u);  // the flood reaches b
  }

  void TearDown() override {
    *stop = true;
    engine_stop = true;
    if (engine.joinable()) engine.join();
    // b's engine stops listening: what is still on its way is discarded, not waited on.
    b.hub.events = {};
    a.stop(rt);
    b.stop(rt);
    silent.stop(rt);
  }
};

TEST_F(HubLoad, SilentPeersHelloTimeoutIsServedDuringAFlood) {
  // Past the silent peer's limit on b's clock: b's ERROR must reach the silent peer
  // while the flood goes on.
  b_clock.advance(16s);
  const auto closed_bytes = bytes_within(rt, *client, 10s);
  const bool flood_was_running = !*flood_done;
  EXPECT_GT(closed_bytes, 0u) << "the HELLO timeout was not served during the flood";
  EXPECT_TRUE(flood_was_running);
}

// The session b closed ends cleanly (the silent peer closes its side too): its removal
// must not wait behind the flooding peer's queued events. Its event reaches b's engine
// behind those already in b's inbox (256), which b's engine takes at whatever pace the
// machine allows; so the hub's own delay is counted in flood messages that b took
// between the close and the removal, not in wall time: the removal may pass no more
// than a full inbox, and a few frames that the hub was serving as the session ended.
// Queueing behind the flood's own events (64 task events, each a read of many frames)
// brought 500-660 when tried, and waiting out the close grace a grace's worth of flood.
TEST_F(HubLoad, ASessionTheHubClosedIsRemovedWithinTheCloseGraceDuringAFlood) {
  constexpr std::size_t INBOX = 256, SERVED_MEANWHILE = 64;
  b_clock.advance(16s);
  ASSERT_GT(bytes_within(rt, *client, 10s), 0u);
  const auto closed_at = rt::Clock::now();
  const std::size_t messages_at_close = messages.load();
  ASSERT_TRUE(rt::block_on(rt, client->shutdown()));
  std::optional<rt::Clock::time_point> removed;
  std::size_t at_removal = 0;
  // The flood stops after 40 s: a removal only after it proves nothing.
  for (int i = 0; i < 600 && !removed && !*flood_done; ++i) {
    std::this_thread::sleep_for(50ms);
    std::lock_guard l(seen_mutex);
    removed = silent_removed_at;
    at_removal = messages_at_removal;
  }
  ASSERT_TRUE(removed) << "the closed session was not removed while the flood went on";
  const auto passed = at_removal > messages_at_close ? at_removal - messages_at_close : 0;
  EXPECT_LE(passed, INBOX + SERVED_MEANWHILE)
      << "the removal came behind " << passed << " flood messages, "
      << std::chrono::duration_cast<std::chrono::milliseconds>(*removed - closed_at).count() << " ms after the close";
}

}  // namespace
}  // namespace vantor::session::testing
