// The dial task against a real accept loop over QUIC on loopback, and its fallback to
// a loopback relay when the direct address refuses.
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/net/peeked_stream.hpp"
#include "fixtures.hpp"
#include "relayed_accept.hpp"
#include "relay_client/listener.hpp"
#include "relay_client/tls.hpp"
#include "rt/channel.hpp"
#include "test_relay.hpp"
#include "transport/ws_stream.hpp"

namespace vantor::dialing_testing {

namespace {

namespace asio = boost::asio;
namespace quic = transport::quic;
using asio::awaitable;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// The runtime is declared first so that it outlives both devices, and the destructor stops their
// hubs while it still runs. Trust is set up in both directions.
struct Pair {
  rt::Runtime rt{2, 2};
  Device a{rt, "peer-a", 0x11};
  Device b{rt, "peer-b", 0x22};
  std::shared_ptr<MemoryHost> host = std::make_shared<MemoryHost>();
  Pair() {
    a.trust(b);
    b.trust(a);
  }
  ~Pair() {
    a.stop(rt);
    b.stop(rt);
  }
};

// B's server endpoint with the accept loop running on it.
struct AcceptingSide {
  quic::Endpoint endpoint;
  rt::WatchSender<bool> stop;
  rt::Semaphore permits;
  rt::TaskHandle loop;
  AcceptingSide(rt::Runtime& rt, Device& b)
      : stop(rt.executor(), false), permits(rt.executor(), engine::accept::MAX_ACCEPTING_CONNECTIONS) {
    auto ep = quic::configure_server(rt.executor(), SocketAddr::v4_loopback(0));
    EXPECT_TRUE(ep);
    endpoint = *ep;
    // No pairing receiver is passed, as the dialer tests connect to trusted peers and do not pair.
    loop = engine::accept::spawn_accept_loop(rt, {endpoint, permits, stop.subscribe(), b.hub.handle, nullptr});
  }
  SocketAddr addr() const { return *quic::local_addr(endpoint); }
  // Signals the loop to stop without waiting for it to finish.
  ~AcceptingSide() { stop.set(true); }
};

// A server endpoint that refuses every attempt at once: a direct path that is cut.
awaitable<void> refuse_all(quic::Endpoint ep) {
  while (auto in = co_await quic::next_incoming(ep)) in->refuse();
}

TEST(Dialer, ReachesThePeerDirectlyAndRecordsTheAddress) {
  Pair p;
  AcceptingSide side(p.rt, p.b);
  // The accept loop's address is the sole candidate and no relay plan is set, so a session can
  // come about just by the direct path.
  p.host->rows = {{side.addr(), store::AddressSource::mdns, std::nullopt}};
  auto dialer = std::make_shared<engine::dialer::Dialer>(p.rt, engine::dialer::DialerSetup{p.a.hub.handle, p.host, nullptr});
  dialer->spawn(p.b.id);

  auto up = p.a.wait_for<session::hub::ev::SessionUp>(p.rt);
  ASSERT_TRUE(up);
  EXPECT_FALSE(up->relayed);
  ASSERT_TRUE(p.b.wait_for<session::hub::ev::SessionUp>(p.rt));
  // Polled because the address may be recorded after the session event has already arrived.
  ASSERT_TRUE(eventually([&] { return !p.host->successes_now().empty(); }));
  EXPECT_EQ(p.host->successes_now().front(), side.addr());
  EXPECT_TRUE(eventually([&] {
    std::lock_guard l(p.host->mutex);
    // The mark goes up for the attempt and down afterwards. set_dialing stores changes alone, so
    // repeated calls with the same value would not show here.
    return p.host->marks == std::vector<bool>{true, false};
  }));
  // MemoryHost does not learn of sessions by itself; the test has to tell it that the peer is
  // connected.
  p.host->connected = true;
  dialer->stop();
  EXPECT_TRUE(eventually([&] { return !dialer->is_running(p.b.id); }));
}

TEST(Dialer, EndsWhenThePeerIsNoLongerTrusted) {
  Pair p;
  p.host->trusted = engine::dialer::Trust::not_trusted;
  auto dialer = std::make_shared<engine::dialer::Dialer>(p.rt, engine::dialer::DialerSetup{p.a.hub.handle, p.host, nullptr});
  dialer->spawn(p.b.id);
  // Trust is answered before any dialing, so the task ends by itself without stop().
  EXPECT_TRUE(eventually([&] { return !dialer->is_running(p.b.id); }));
  std::lock_guard l(p.host->mutex);
  EXPECT_TRUE(p.host->marks.empty()) << "nothing was dialed";
}

TEST(Dialer, NothingToTryLeavesNoMarkAndStopEndsTheWait) {
  Pair p;
  auto dialer = std::make_shared<engine::dialer::Dialer>(p.rt, engine::dialer::DialerSetup{p.a.hub.handle, p.host, nullptr});
  dialer->spawn(p.b.id);
  std::this_thread::sleep_for(100ms);  // let the first pass run into its 60 s wait
  EXPECT_TRUE(dialer->is_running(p.b.id));
  dialer->stop();
  // The 2 s limit is far below the 60 s wait, so this passes only if stop interrupts the wait.
  EXPECT_TRUE(eventually([&] { return !dialer->is_running(p.b.id); }, 2s));
  dialer->spawn(p.b.id);
  EXPECT_FALSE(dialer->is_running(p.b.id)) << "spawn after stop starts nothing";
  std::lock_guard l(p.host->mutex);
  EXPECT_TRUE(p.host->marks.empty());
}

TEST(Dialer, AWakeUpForAllEndsTheWaitOfATaskThatHadNothingToTry) {
  Pair p;
  AcceptingSide side(p.rt, p.b);
  auto dialer = std::make_shared<engine::dialer::Dialer>(p.rt, engine::dialer::DialerSetup{p.a.hub.handle, p.host, nullptr});
  dialer->spawn(p.b.id);
  // The pass found nothing and read the addresses again: it is in its 60 s wait now.
  ASSERT_TRUE(eventually([&] { return p.host->address_reads.load() >= 2; }));
  {
    // The block frees the mutex before the wake-up, since the woken task needs it to read the
    // rows. The rows must be in place first, or the new pass would find nothing again.
    std::lock_guard l(p.host->mutex);
    p.host->rows = {{side.addr(), store::AddressSource::mdns, std::nullopt}};
  }
  dialer->wake_all();
  ASSERT_TRUE(p.a.wait_for<session::hub::ev::SessionUp>(p.rt)) << "the task slept through the wake-up";
  p.host->connected = true;
  dialer->stop();
}

TEST(Dialer, RetriesOfAnOutageDoNotFlipThePeerToConnecting) {
  Pair p;
  auto cut = quic::configure_server(p.rt.executor(), SocketAddr::v4_loopback(0));
  ASSERT_TRUE(cut);
  // Runs detached for the rest of the test and turns away each attempt, so a pass fails quickly
  // rather than by a timeout.
  asio::co_spawn(p.rt.make_strand(), refuse_all(*cut), asio::detached);
  p.host->rows = {{*quic::local_addr(*cut), store::AddressSource::pairing, std::nullopt}};
  auto dialer = std::make_shared<engine::dialer::Dialer>(p.rt, engine::dialer::DialerSetup{p.a.hub.handle, p.host, nullptr});
  dialer->spawn(p.b.id);
  // Each failed pass reads the addresses twice (once more before its wait); a wake-up
  // ends the wait, so three passes run back to back.
  for (int reads = 2; reads <= 6; reads += 2) {
    ASSERT_TRUE(eventually([&] { return p.host->address_reads.load() >= reads; })) << "pass " << reads / 2;
    dialer->wake_all();
  }
  ASSERT_TRUE(eventually([&] { return p.host->address_reads.load() >= 7; }));
  dialer->stop();
  ASSERT_TRUE(eventually([&] { return !dialer->is_running(p.b.id); }));
  rt::block_on(p.rt, quic::shutdown(*cut));
  std::lock_guard l(p.host->mutex);
  // Marks hold one entry per change. If a later pass showed as connecting, a second true would
  // follow the first pass's true and false.
  EXPECT_EQ(p.host->marks, (std::vector<bool>{true, false})) << "only the first pass shows as connecting";
}

TEST(Dialer, FallsBackToTheRelayWhenTheDirectPathRefuses) {
  Pair p;
  test_relay::TestRelay relay;
  // The relay uses a certificate from its own test authority, so the client has to be given that
  // root to accept it.
  auto tls = relay_client::tls::client_config({relay.ca().root_der});
  ASSERT_TRUE(tls);
  // The listener and the dial plan below must carry this same token, as it is what lets the relay
  // bring the two sides together.
  const protocol::relay::Token token(Bytes(32, 0x5e));
  rt::WatchSender<relay_client::listener::TokenList> tokens(p.rt.executor(), {token});
  auto listener = relay_client::listener::spawn(p.rt.executor(), *tls,
                                                relay_client::RelayTarget{relay.url(), SecretBytes(Bytes(32, 3))},
                                                tokens.subscribe());
  // Dialing waits until the listener is registered; before that the relay has nobody to connect
  // the dialer to.
  ASSERT_TRUE(eventually([&] { return listener.status.get() == relay_client::listener::Status::Registered; }));
  asio::co_spawn(p.rt.make_strand(), accept_relayed(p.rt, listener, p.b.hub.handle), asio::detached);

  auto cut = quic::configure_server(p.rt.executor(), SocketAddr::v4_loopback(0));
  ASSERT_TRUE(cut);
  asio::co_spawn(p.rt.make_strand(), refuse_all(*cut), asio::detached);
  // The direct address is still offered and refuses at once, so the relay is reached as a fallback
  // and not for want of an address.
  p.host->rows = {{*quic::local_addr(*cut), store::AddressSource::pairing, std::nullopt}};
  engine::dialer::RelayPlan plan;
  // The dialer's target has no access token of its own, unlike the listener's; the rendezvous
  // token goes in the plan.
  plan.targets.push_back(relay_client::RelayTarget{relay.url(), std::nullopt});
  plan.token = token;
  p.host->plan = std::move(plan);

  engine::dialer::DialerSetup setup{p.a.hub.handle, p.host, nullptr};
  // Set separately from the three fields above; the direct-only tests leave it out.
  setup.relay_tls = std::make_shared<relay_client::RelayTls>(*tls);
  auto dialer = std::make_shared<engine::dialer::Dialer>(p.rt, setup);
  dialer->spawn(p.b.id);

  auto up_a = p.a.wait_for<session::hub::ev::SessionUp>(p.rt);
  auto up_b = p.b.wait_for<session::hub::ev::SessionUp>(p.rt);
  ASSERT_TRUE(up_a && up_b);
  // Both hubs must see the session as relayed, since each side learns this from its own connection
  // path.
  EXPECT_TRUE(up_a->relayed);
  EXPECT_TRUE(up_b->relayed);
  EXPECT_TRUE(p.host->successes_now().empty()) << "a relayed session records no address";
  p.host->connected = true;
  dialer->stop();
  // The listener runs independently of the dialer, so stopping the dialer does not end it; the
  // last check waits for both.
  listener.task.abort();
  rt::block_on(p.rt, quic::shutdown(*cut));
  EXPECT_TRUE(eventually([&] { return !dialer->is_running(p.b.id) && listener.task.finished(); }));
}

}  // namespace
}  // namespace vantor::dialing_testing
