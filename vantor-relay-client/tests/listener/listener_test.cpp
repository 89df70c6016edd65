#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "relay_client/listener.hpp"
#include "rt/runtime.hpp"
#include "test_relay.hpp"
#include "util/log.hpp"

namespace vantor::relay_client::listener {
namespace {

using namespace std::chrono_literals;
namespace relay = protocol::relay;
using test_relay::TestRelay;

Timings fast() {
  Timings t;
  t.ping_period = 100ms;
  t.silence = 250ms;
  t.send_limit = 1s;
  t.listen_window = 600ms;
  t.backoff_unit = 10ms;
  t.open_deadline = 2s;
  return t;
}

relay::Token token(std::uint8_t fill) { return relay::Token(Bytes(32, fill)); }

// A listener against a relay, with everything the tests look at.
struct Rig {
  explicit Rig(test_relay::Options opts = {}, Timings timings = fast(), std::optional<std::string> url = {})
      : relay(opts), tokens(rt.executor(), TokenList{token(1), token(2)}) {
    auto tls = tls::client_config({relay.ca().root_der});
    handle.emplace(spawn(rt.executor(), *tls, RelayTarget{url.value_or(relay.url()), SecretBytes(Bytes(32, 3))},
                         tokens.subscribe(), timings));
    // Record every published status, in order.
    boost::asio::co_spawn(
        rt.executor(),
        [rx = handle->status, this]() mutable -> boost::asio::awaitable<void> {
          while (co_await rx.changed()) {
            std::lock_guard lock(m);
            statuses.push_back(rx.get());
          }
        },
        boost::asio::detached);
  }
  ~Rig() {
    if (handle) handle->task.abort();
    relay.wait_until([&] { return handle->task.finished(); }, 2s);
    rt.stop();  // nothing of this rig runs while its members go
  }

  // The limit only tells a hang: registering takes seconds on a busy machine.
  bool wait_status(Status s, std::chrono::milliseconds limit = 60s) {
    return relay.wait_until([&] { return handle->status.get() == s; }, limit);
  }
  std::vector<Status> seen() {
    std::lock_guard lock(m);
    return statuses;
  }

  rt::Runtime rt;
  TestRelay relay;
  rt::WatchSender<TokenList> tokens;
  std::optional<ListenerHandle> handle;
  std::mutex m;
  std::vector<Status> statuses;
};

std::vector<Bytes> bytes_of(const TokenList& l) {
  std::vector<Bytes> out;
  for (const auto& t : l) out.emplace_back(t.reveal().begin(), t.reveal().end());
  return out;
}

TEST(RelayListenerBackoff, DelayTable) {
  using std::chrono::milliseconds;
  struct Case {
    std::uint32_t step;
    milliseconds lo, hi;
  };
  const Case cases[] = {{0, 500ms, 1000ms},   {1, 1000ms, 2000ms},   {2, 2000ms, 4000ms},  {3, 4000ms, 8000ms},
                        {4, 8000ms, 16000ms}, {5, 16000ms, 32000ms}, {6, 30000ms, 60000ms}, {40, 30000ms, 60000ms},
                        {0xffffffffu, 30000ms, 60000ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    EXPECT_EQ(backoff_delay(c.step, 0), c.lo);
    EXPECT_EQ(backoff_delay(c.step, 1000), c.hi);
    EXPECT_EQ(backoff_delay(c.step, 1001), c.lo);  // the random number is taken modulo 1001
  }
  EXPECT_EQ(backoff_delay(0, 1), std::chrono::nanoseconds(500'500'000));
  EXPECT_EQ(backoff_delay(2, 500, 10ms), 30ms);
}

TEST(RelayListener, RegistersTheTokenSetAndHandsOverAnnouncements) {
  Rig rig;
  ASSERT_TRUE(rig.wait_status(Status::Registered));
  EXPECT_EQ(rig.handle->failed_attempts.get(), 0u);
  EXPECT_FALSE(rig.handle->failure.get());
  auto sets = rig.relay.token_sets();
  ASSERT_FALSE(sets.empty());
  EXPECT_EQ(sets[0].second, bytes_of({token(1), token(2)}));

  // 33 announcements that nobody takes: 32 wait, the last is declined as busy.
  for (std::uint8_t i = 0; i < 33; ++i) {
    relay::Incoming inc;
    inc.connection_id.fill(i);
    inc.token = token(1);
    inc.text = "vantor.v1";
    ASSERT_TRUE(rig.relay.send_control(inc));
  }
  ASSERT_TRUE(rig.relay.wait_until([&] { return rig.relay.declines().size() == 1; }));
  auto declined = rig.relay.declines()[0];
  EXPECT_EQ(declined.connection_id[0], 32);
  EXPECT_EQ(declined.reason.wire(), 1u);
  auto first = rig.handle->incoming.try_receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->connection_id[0], 0);
  EXPECT_EQ(first->text, "vantor.v1");

  // The owner declines one itself.
  Decline d;
  d.reason = relay::Reason::unsupported();
  d.connection_id.fill(7);
  ASSERT_TRUE(rig.handle->commands.try_send(Command{d}));
  ASSERT_TRUE(rig.relay.wait_until([&] { return rig.relay.declines().size() == 2; }));
  EXPECT_EQ(rig.relay.declines()[1].reason.wire(), 2u);
  EXPECT_EQ(rig.relay.declines()[1].connection_id[0], 7);
}

TEST(RelayListener, EmptyTokenSetIsSent) {
  Rig rig;
  rig.tokens.set(TokenList{});
  ASSERT_TRUE(rig.relay.wait_until([&] {
    auto sets = rig.relay.token_sets();
    return !sets.empty() && sets.back().second.empty();
  }));
}

TEST(RelayListener, RefusedTokenKeepsRetryingWithGrowingDelay) {
  log::init("vantor_relay_client::listener=debug");
  std::mutex m;
  std::vector<std::string> lines;
  log::Observer obs([&](const log::Record& r) {
    std::lock_guard lock(m);
    if (r.target == "vantor_relay_client::listener") lines.push_back(r.message);
  });
  test_relay::Options opts;
  opts.required_token = Bytes(32, 9);  // the listener offers another one
  Rig rig(opts);
  ASSERT_TRUE(rig.relay.wait_until([&] { return rig.handle->failed_attempts.get() >= 4; }));
  EXPECT_EQ(rig.handle->failure.get(), Failure::TokenRefused);
  // A reader may miss a value published right after another; what it sees still
  // moves between Connecting and Disconnected only.
  auto seen = rig.seen();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), Status::Registered), 0);
  EXPECT_GE(std::count(seen.begin(), seen.end(), Status::Connecting), 2);
  EXPECT_GE(std::count(seen.begin(), seen.end(), Status::Disconnected), 2);
  std::lock_guard lock(m);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "relay control connection ended: the relay refused the connection with HTTP 401");
}

TEST(RelayListener, SilentRelayEndsTheConnectionAfterTwoPings) {
  std::atomic<int> pings{0};
  std::atomic<int> connections{0};
  Rig rig;
  ASSERT_TRUE(rig.wait_status(Status::Registered));
  rig.relay.set_script([&](std::shared_ptr<test_relay::Conn> c) -> boost::asio::awaitable<void> {
    const bool first = connections++ == 0;
    co_await c->read_silently([&, first](std::uint8_t opcode) {
      if (first && opcode == 0x9) ++pings;
    });
  });
  rig.handle->commands.try_send(Command{Reconnect{}});  // start again on the silent relay
  ASSERT_TRUE(rig.relay.wait_until([&] { return connections.load() >= 2; }));
  // Pings at 100 and 200 ms, the end at 250 ms. A loaded machine may wake for the second
  // tick only once the silence is over, and then rightly ends without that ping.
  EXPECT_GE(pings.load(), 1);
  EXPECT_LE(pings.load(), 2);
  EXPECT_EQ(rig.handle->failure.get(), Failure::Unreachable);
  EXPECT_GE(rig.handle->failed_attempts.get(), 1u);
}

// The listener's clock runs ahead of the steady clock by `offset`: its deadlines then lie
// beyond any real wait of the test, so only a pass that something else starts (here a
// change of the token set) can serve them. Against a relay that never answers.
TEST(RelayListener, PassedDeadlinesAreServedOnPassesThatEventsStart) {
  auto offset = std::make_shared<std::atomic<Clock::rep>>(0);
  Timings t = fast();
  t.ping_period = std::chrono::hours(1);
  t.silence = std::chrono::hours(2);
  t.clock = [offset] { return Clock::now() + Clock::duration(offset->load()); };
  auto advance = [&](Clock::duration d) { offset->fetch_add(d.count()); };

  std::atomic<int> connections{0}, pings{0}, binaries{0};
  Rig rig({}, t);
  ASSERT_TRUE(rig.wait_status(Status::Registered));
  rig.relay.set_script([&](std::shared_ptr<test_relay::Conn> c) -> boost::asio::awaitable<void> {
    const bool first = connections++ == 0;
    co_await c->read_silently([&, first](std::uint8_t opcode) {
      if (!first) return;
      if (opcode == 0x9) ++pings;
      if (opcode == 0x2) ++binaries;
    });
  });
  ASSERT_TRUE(rig.handle->commands.try_send(Command{Reconnect{}}));
  ASSERT_TRUE(rig.relay.wait_until([&] { return binaries.load() == 1; }));  // the first TOKEN_SET
  EXPECT_EQ(pings.load(), 0);

  // A ping is due: the change's pass sends it, with the new token set.
  advance(std::chrono::hours(1) + std::chrono::seconds(1));
  rig.tokens.set(TokenList{token(5)});
  ASSERT_TRUE(rig.relay.wait_until([&] { return pings.load() == 1 && binaries.load() == 2; }));
  EXPECT_EQ(connections.load(), 1);

  // Nothing heard for longer than the silence allows: the next pass ends the connection.
  advance(std::chrono::hours(1));
  rig.tokens.set(TokenList{token(6)});
  ASSERT_TRUE(rig.relay.wait_until([&] { return connections.load() == 2; }));
  EXPECT_EQ(rig.handle->failure.get(), Failure::Unreachable);
  EXPECT_EQ(pings.load(), 1);
}

// An upgrade policy that holds the relay's answer until the test releases it.
class HeldUpgrade {
 public:
  test_relay::UpgradeAnswer answer(const test_relay::UpgradeRequest& r) {
    std::unique_lock lock(m_);
    arrived_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    test_relay::UpgradeAnswer a;
    a.protocol = r.protocols.front();
    return a;
  }
  bool wait_arrived() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 30s, [&] { return arrived_; });
  }
  void release() {
    std::lock_guard lock(m_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool arrived_ = false;
  bool released_ = false;
};

struct EndCase {
  const char* name;
  std::function<bool(TestRelay&)> act;
  Failure want;
};

TEST(RelayListener, HowConnectionsEnd) {
  relay::RelayError not_found;
  not_found.code = relay::RelayErrorCode::not_found;
  const std::vector<EndCase> cases = {
      {"close 4001", [](TestRelay& r) { return r.close_control(4001); }, Failure::RelayError},
      {"close 1000", [](TestRelay& r) { return r.close_control(1000); }, Failure::Unreachable},
      {"WAITING", [](TestRelay& r) { return r.send_control(relay::Waiting{1}); }, Failure::RelayError},
      {"text", [](TestRelay& r) { return r.send_control_text("hi"); }, Failure::RelayError},
      {"NotFound", [&](TestRelay& r) { return r.send_control(not_found); }, Failure::RelayError},
  };
  // The failure shows until the next connection registers: the relay holds that
  // connection's upgrade while the test looks, and the listener waits for it that long.
  // Nor may a connection end on its own meanwhile: on a busy machine a missed pong
  // would end it as unreachable before the case's own ending arrives.
  Timings patient = fast();
  patient.open_deadline = 60s;
  patient.ping_period = 30s;
  patient.silence = 70s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig({}, patient);
    ASSERT_TRUE(rig.wait_status(Status::Registered));
    // Shared with the policy, which the relay may still call as the rig goes; released
    // on every way out, or the relay's thread would never end.
    auto held = std::make_shared<HeldUpgrade>();
    rig.relay.set_upgrade_policy([held](const test_relay::UpgradeRequest& r) { return held->answer(r); });
    const struct LetGo {
      HeldUpgrade& h;
      ~LetGo() { h.release(); }
    } let_go{*held};
    ASSERT_TRUE(c.act(rig.relay));
    ASSERT_TRUE(held->wait_arrived());
    EXPECT_EQ(rig.handle->failure.get(), c.want);
    // The attempt had been acknowledged: it does not count as failed.
    EXPECT_EQ(rig.handle->failed_attempts.get(), 0u);
    held->release();
    EXPECT_TRUE(rig.wait_status(Status::Registered));  // and the listener comes back
  }
}

TEST(RelayListener, LimitExceededKeepsTheConnection) {
  Rig rig;
  ASSERT_TRUE(rig.wait_status(Status::Registered));
  relay::RelayError limit;
  limit.code = relay::RelayErrorCode::limit_exceeded;
  ASSERT_TRUE(rig.relay.send_control(limit));
  relay::RelayError slot = limit;
  slot.connection_id = relay::ConnectionId{};
  ASSERT_TRUE(rig.relay.send_control(slot));
  // A message after them still arrives on the same connection.
  relay::Incoming inc;
  inc.token = token(2);
  ASSERT_TRUE(rig.relay.send_control(inc));
  auto got = rt::block_on(rig.rt, rig.handle->incoming.receive());
  EXPECT_TRUE(got);
  EXPECT_EQ(rig.relay.control_connections(), 1u);
  EXPECT_EQ(rig.handle->status.get(), Status::Registered);
  EXPECT_FALSE(rig.handle->failure.get());
}

TEST(RelayListener, TokenSetChangesAreRateLimited) {
  Rig rig;
  ASSERT_TRUE(rig.wait_status(Status::Registered));
  for (std::uint8_t i = 10; i < 30; ++i) {
    rig.tokens.set(TokenList{token(i)});
    std::this_thread::sleep_for(10ms);
  }
  const auto newest = bytes_of({token(29)});
  ASSERT_TRUE(rig.relay.wait_until([&] { return rig.relay.token_sets().back().second == newest; }));
  auto sets = rig.relay.token_sets();
  // Times are taken where the relay receives the sets, so delivery jitter can bring two of them
  // closer than the listener spaced them: judge against a window a little shorter than its own.
  const auto window = fast().listen_window - 50ms;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    std::size_t within = 0;
    for (std::size_t j = i; j < sets.size() && sets[j].first - sets[i].first < window; ++j) ++within;
    EXPECT_LE(within, 9u);
  }
  EXPECT_LT(sets.size(), 21u);
  // The changes came faster than the window allows: the last set waited for it.
  EXPECT_GE(sets.back().first - sets.front().first, window);
}

TEST(RelayListener, ReconnectStartsAFreshConnectionAtOnce) {
  Rig rig;
  ASSERT_TRUE(rig.wait_status(Status::Registered));
  ASSERT_TRUE(rig.handle->commands.try_send(Command{Reconnect{}}));
  ASSERT_TRUE(rig.relay.wait_until([&] { return rig.relay.control_connections() == 2; }));
  ASSERT_TRUE(rig.wait_status(Status::Registered));
  // The refused-attempt counters are left as they were.
  EXPECT_FALSE(rig.handle->failure.get());
  EXPECT_EQ(rig.handle->failed_attempts.get(), 0u);
}

TEST(RelayListener, DroppingTheCommandSendersEndsTheTask) {
  Rig rig;
  ASSERT_TRUE(rig.wait_status(Status::Registered));
  rig.handle->commands = rt::Sender<Command>{};
  ASSERT_TRUE(rig.relay.wait_until([&] { return rig.handle->task.finished(); }));
  EXPECT_EQ(rig.handle->status.get(), Status::Disconnected);
  EXPECT_TRUE(rig.handle->status.writer_gone());
  std::this_thread::sleep_for(100ms);  // no attempt follows
  EXPECT_EQ(rig.relay.control_connections(), 1u);
}

TEST(RelayListener, InvalidUrlFailsEveryAttempt) {
  Rig rig({}, fast(), std::string("https://127.0.0.1/"));
  ASSERT_TRUE(rig.relay.wait_until([&] { return rig.handle->failed_attempts.get() >= 2; }));
  EXPECT_EQ(rig.handle->failure.get(), Failure::Unreachable);
}

}  // namespace
}  // namespace vantor::relay_client::listener
