// Admission per source (pure, with made-up instants) and the accept loop's routing of
// real QUIC connections on loopback.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/accept/source_tracker.hpp"
#include "fixtures.hpp"
#include "rt/channel.hpp"
#include "rt/on_strand.hpp"

namespace vantor::dialing_testing {
namespace {

namespace quic = transport::quic;
using boost::asio::awaitable;
using engine::accept::SourceTracker;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// A fixed base for made-up times. Tracker tests pass offsets from it, so a minute goes by without
// waiting.
const SourceTracker::Instant T0 = SourceTracker::Instant{} + 1000h;

SocketAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port = 1) {
  return SocketAddr::v4(a, b, c, d, port);
}

TEST(SourceTracker, SixtyPerMinutePerAddress) {
  SourceTracker t;
  // Admissions fall at 0 to 5.9 s and each uses another port, 1000 to 1059. They still share one
  // budget, because the port is not part of the source.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(t.record(v4(10, 0, 0, 1, 1000 + i), T0 + i * 100ms)) << i;
  EXPECT_FALSE(t.record(v4(10, 0, 0, 1), T0 + 10s)) << "the 61st within the minute";
  EXPECT_TRUE(t.record(v4(10, 0, 0, 2), T0 + 10s)) << "another address counts apart";
  // Refusals do not count: a hundred more change nothing.
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(t.record(v4(10, 0, 0, 1), T0 + 30s));
  // The window is exact to the nanosecond: the admission at T0 still counts at 60 s - 1 ns and no
  // longer at 60 s. The next oldest is from T0 + 100 ms, so just one place frees up.
  EXPECT_FALSE(t.record(v4(10, 0, 0, 1), T0 + 60s - 1ns));
  EXPECT_TRUE(t.record(v4(10, 0, 0, 1), T0 + 60s)) << "the oldest admission aged out";
  EXPECT_FALSE(t.record(v4(10, 0, 0, 1), T0 + 60s)) << "only one had aged out";
}

TEST(SourceTracker, FamiliesAreApart) {
  SourceTracker t;
  SocketAddr mapped;
  mapped.is_v6 = true;
  mapped.ip = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(t.record(v4(10, 0, 0, 1), T0));
  EXPECT_TRUE(t.record(mapped, T0));
  EXPECT_EQ(t.tracked(), 2u);
}

TEST(SourceTracker, FullTableRefusesNewcomersUnlessSomeWentQuiet) {
  SourceTracker t;
  for (std::uint32_t i = 0; i < engine::accept::SOURCE_TABLE_PRUNE_AT; ++i)
    ASSERT_TRUE(t.record(v4(10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                            static_cast<std::uint8_t>(i)),
                         i < 10 ? T0 : T0 + 30s));
  EXPECT_FALSE(t.record(v4(192, 168, 0, 1), T0 + 59s)) << "everyone active within the minute";
  EXPECT_TRUE(t.record(v4(10, 0, 0, 5), T0 + 59s)) << "tracked addresses are judged by their own queue";
  EXPECT_TRUE(t.record(v4(192, 168, 0, 1), T0 + 60s)) << "the quiet ones were pruned";
  EXPECT_EQ(t.tracked(), engine::accept::SOURCE_TABLE_PRUNE_AT - 9 + 1);
}

TEST(SourceTracker, AClockThatSteppedBackCountsAsRecent) {
  SourceTracker t;
  for (std::uint32_t i = 0; i < engine::accept::SOURCE_TABLE_PRUNE_AT; ++i)
    ASSERT_TRUE(t.record(v4(10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                            static_cast<std::uint8_t>(i)),
                         T0 + 5min));
  // Now lies five minutes before each recorded instant. The negative age must not pass for a long
  // silence, or the whole table would be pruned and the newcomer let in.
  EXPECT_FALSE(t.record(v4(192, 168, 0, 1), T0));
}

// What the pairing manager would get.
struct PairingProbe final : engine::accept::InviterSessions {
  // Read without the mutex, so a test sets it before any client connects.
  bool open = false;
  std::mutex mutex;
  std::vector<engine::accept::PairingStream> started;
  void start_if_open(engine::accept::PairingStream s) override {
    if (!open) return;  // no invitation: dropped with its permit
    // The accept side appends while the test's thread polls started, so both take the mutex.
    std::lock_guard l(mutex);
    started.push_back(std::move(s));
  }
};

struct Server {
  rt::Runtime& rt;
  quic::Endpoint endpoint;
  rt::WatchSender<bool> stop;
  rt::Semaphore permits;
  std::shared_ptr<PairingProbe> pairing = std::make_shared<PairingProbe>();
  rt::TaskHandle loop;
  Server(rt::Runtime& r, Device& b, std::chrono::milliseconds timeout = engine::accept::ACCEPT_TIMEOUT)
      : rt(r), stop(r.executor(), false), permits(r.executor(), engine::accept::MAX_ACCEPTING_CONNECTIONS) {
    // Port 0 lets the system choose a free port; addr() asks the endpoint which one it got.
    endpoint = *quic::configure_server(r.executor(), SocketAddr::v4_loopback(0));
    engine::accept::AcceptSetup setup{endpoint, permits, stop.subscribe(), b.hub.handle, pairing};
    setup.accept_timeout = timeout;
    loop = engine::accept::spawn_accept_loop(r, std::move(setup));
  }
  // Waits for the loop to finish before the members it was set up with are destroyed.
  ~Server() {
    stop.set(true);
    eventually([&] { return loop.is_finished(); });
  }
  SocketAddr addr() const { return *quic::local_addr(endpoint); }
  bool all_permits_free() const { return permits.available() == engine::accept::MAX_ACCEPTING_CONNECTIONS; }
};

// A client connection that sends `bytes` (none: only the stream is opened).
std::unique_ptr<quic::QuicStream> client(rt::Runtime& rt, SocketAddr to, Bytes bytes) {
  // The lambda captures by reference and is a temporary. That holds because block_on returns only
  // after the coroutine is done, within the same full expression.
  return rt::block_on(rt, [&]() -> awaitable<std::unique_ptr<quic::QuicStream>> {
    auto s = co_await quic::connect(to);
    if (!s) co_return nullptr;
    auto out = std::make_unique<quic::QuicStream>(std::move(*s));
    if (!bytes.empty() && !co_await rt::write_all(*out, bytes)) co_return nullptr;
    co_return out;
  }());
}

TEST(AcceptLoop, PairingStreamGoesToTheOpenInvitationWithItsSelector) {
  rt::Runtime rt{2, 2};
  Device b{rt, "peer-b", 0x22};
  Server server(rt, b);
  server.pairing->open = true;
  // The first byte, 1, selects pairing. The second is payload, sent so the test can see that
  // nothing after the selector is lost.
  auto c = client(rt, server.addr(), Bytes{1, 0x42});
  ASSERT_TRUE(c);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(server.pairing->mutex);
    return !server.pairing->started.empty();
  }));
  std::lock_guard l(server.pairing->mutex);
  auto& got = server.pairing->started.front();
  EXPECT_TRUE(got.permit);
  // The source carries port 0 rather than the client's real port.
  EXPECT_EQ(got.source, SocketAddr::v4_loopback(0));
  auto first = rt::block_on(rt, [&]() -> awaitable<Bytes> {
    Bytes two(2);
    if (!co_await rt::read_exact(*got.stream, two)) co_return Bytes{};
    co_return two;
  }());
  EXPECT_EQ(first, (Bytes{1, 0x42})) << "the receiver reads the selector again";
  // The permit travels inside the PairingStream, so it stays taken for as long as the stream sits
  // in started.
  EXPECT_EQ(server.permits.available(), engine::accept::MAX_ACCEPTING_CONNECTIONS - 1);
  b.stop(rt);
}

TEST(AcceptLoop, DroppedStreamsGiveTheirPermitBack) {
  struct Case {
    const char* name;
    Bytes sent;
  };
  // The probe's open flag stays false here, so selector 1 is dropped by the probe itself, while 0
  // and 3 never reach a receiver.
  const Case cases[] = {
      {"pairing while no invitation is open", {1}},
      {"selector 0", {0}},
      {"selector 3", {3}},
  };
  rt::Runtime rt{2, 2};
  Device b{rt, "peer-b", 0x22};
  Server server(rt, b);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = client(rt, server.addr(), c.sent);
    ASSERT_TRUE(stream);
    // The stream is dropped on the far side: our read sees its end or a reset.
    auto ended = rt::block_on(rt, [&]() -> awaitable<bool> {
      std::uint8_t b1 = 0;
      const std::span<std::uint8_t> one(&b1, 1);
      auto race = stream->read(one) || rt::sleep_for(10s);
      // When one side of the race finishes it cancels the other, so both run on one strand rather
      // than on separate threads of the runtime.
      auto r = co_await rt::on_strand(std::move(race));
      co_return r.index() == 0;
    }());
    EXPECT_TRUE(ended);
    // Polled, since the client can see the stream end before the server has returned the permit.
    EXPECT_TRUE(eventually([&] { return server.all_permits_free(); }));
  }
  b.stop(rt);
}

TEST(AcceptLoop, APeerThatNeverSendsTheSelectorLosesItsTaskAtTheDeadline) {
  rt::Runtime rt{2, 2};
  Device b{rt, "peer-b", 0x22};
  // The short deadline replaces ACCEPT_TIMEOUT so that the test need not sit through the real one.
  Server server(rt, b, 300ms);
  auto silent = client(rt, server.addr(), {});
  ASSERT_TRUE(silent);
  EXPECT_TRUE(eventually([&] { return server.all_permits_free(); }, 5s));
  b.stop(rt);
}

TEST(AcceptLoop, NoFreePermitRefusesBeforeAnyHandshake) {
  rt::Runtime rt{2, 2};
  Device b{rt, "peer-b", 0x22};
  Server server(rt, b);
  std::vector<rt::Permit> held;
  while (auto p = server.permits.try_acquire()) held.push_back(std::move(*p));
  ASSERT_EQ(held.size(), engine::accept::MAX_ACCEPTING_CONNECTIONS);
  auto refused = rt::block_on(rt, [&]() -> awaitable<bool> {
    auto race = quic::connect(server.addr()) || rt::sleep_for(10s);
    auto r = co_await rt::on_strand(std::move(race));
    // Index 0 means that connect finished before the timer, and the empty result means that it
    // failed. A connection attempt left hanging would give index 1 instead.
    co_return r.index() == 0 && !std::get<0>(r);
  }());
  EXPECT_TRUE(refused) << "the attempt should be turned away at once";
  held.clear();
  EXPECT_TRUE(client(rt, server.addr(), {2})) << "with a permit free again, attempts get through";
  b.stop(rt);
}

TEST(AcceptLoop, StopEndsTheLoop) {
  rt::Runtime rt{2, 2};
  Device b{rt, "peer-b", 0x22};
  Server server(rt, b);
  server.stop.set(true);
  EXPECT_TRUE(eventually([&] { return server.loop.is_finished(); }));
  b.stop(rt);
}

}  // namespace
}  // namespace vantor::dialing_testing
