// Two engines in two namespaces: each one's discovery service finds the other, the
// found addresses go to the dialer, and the dialer opens a session through the other
// side's accept loop.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "dialing/fixtures.hpp"
#include "dialing/relayed_accept.hpp"
#include "relay_client/tls.hpp"
#include "test_relay.hpp"
#include "discovery/backend.hpp"
#include "discovery/service.hpp"
#include "netns.hpp"

namespace vantor::dialing_testing {

namespace {

namespace quic = transport::quic;
namespace service = discovery::service;
using boost::asio::awaitable;
using namespace std::chrono_literals;

// One engine's parts inside its namespace.
struct Engine {
  // Held by reference, so the namespace pair must outlive the engine. The tests create the pair
  // first, and reverse destruction order then tears it down last.
  const netns::Side& side;
  // Declared ahead of the members built on it, so it is destroyed after them: the endpoint, the
  // watch sender and the semaphore go while their runtime still exists.
  std::unique_ptr<rt::Runtime> rt;
  std::unique_ptr<Device> device;
  quic::Endpoint endpoint;
  std::optional<rt::WatchSender<bool>> stop;
  std::optional<rt::Semaphore> permits;
  std::optional<service::Started> discovery;

  Engine(const netns::Side& s, const std::string& id, std::uint8_t key) : side(s) {
    rt = s.make([] { return std::make_unique<rt::Runtime>(2, 2); });
    device = std::make_unique<Device>(*rt, id, key);
    // A socket belongs to the network namespace of the thread that creates it, so the endpoint has
    // to be made inside the side. Port 0 lets the system choose a free port, which port() reads
    // back.
    side.run_inside([&] {
      auto ep = quic::configure_server(rt->executor(), SocketAddr::v4(0, 0, 0, 0, 0));
      EXPECT_TRUE(ep);
      if (ep) endpoint = *ep;
    });
    stop.emplace(rt->executor(), false);
    permits.emplace(rt->executor(), engine::accept::MAX_ACCEPTING_CONNECTIONS);
    // Comes last because the loop takes the endpoint, the permits, a subscription to the stop flag
    // and the device's hub handle, which must all be in place.
    engine::accept::spawn_accept_loop(*rt, {endpoint, *permits, stop->subscribe(), device->hub.handle, nullptr});
  }
  std::uint16_t port() const { return quic::local_addr(endpoint)->port; }
  // Starts the backend inside the namespace, then hands its two halves to the service by move. A
  // failure in either step gives false and leaves discovery unset, which the destructor allows
  // for.
  bool start_discovery(const SecretArray<32>& own, std::string peer, const SecretArray<32>& theirs) {
    std::optional<discovery::backend::Started> backend;
    side.run_inside([&] {
      auto got = discovery::backend::run(*rt);
      if (got) backend.emplace(std::move(*got));
    });
    if (!backend) return false;
    std::vector<service::PeerSecret> peers;
    peers.push_back(service::PeerSecret{std::move(peer), theirs});
    // The announced port is that of the QUIC endpoint, so an address the other side discovers can
    // be dialed as it stands.
    auto started = service::start(*rt, std::move(backend->backend), std::move(backend->browse), port(), own,
                                  std::move(peers));
    if (!started) return false;
    discovery.emplace(std::move(*started));
    return true;
  }
  // The addresses of the first Found for `peer` that has any, within 20 s (the first
  // Found may come before the address records).
  std::optional<std::vector<SocketAddr>> found(const std::string& peer) {
    // Fixed once for the whole loop, so skipped events do not extend the wait.
    const auto deadline = rt::Clock::now() + 20s;
    for (;;) {
      // The lambda captures by reference; that holds because block_on finishes the coroutine
      // before the closure goes away at the end of this statement.
      auto got = rt::block_on(*rt, [&]() -> awaitable<std::optional<std::optional<service::DiscoveryEvent>>> {
        co_return co_await rt::receive_until(discovery->events.inbox(), deadline);
      }());
      // Both optional layers must be filled for there to be an event; if either is empty, the
      // search ends without a result.
      if (!got || !*got) return std::nullopt;
      auto* f = std::get_if<service::event::Found>(&**got);
      if (f && f->peer_id == peer && !f->addresses.empty()) return f->addresses;
    }
  }
  // Discovery stops first, then the accept loop is told to stop, then the device, and the endpoint
  // is shut down last. The steps that block need the runtime, which is still alive throughout the
  // destructor body.
  ~Engine() {
    if (discovery) rt::block_on(*rt, discovery->handle.stop());
    discovery.reset();
    stop->set(true);
    device->stop(*rt);
    rt::block_on(*rt, quic::shutdown(endpoint));
  }
};

TEST(LanSession, DiscoveredPeerIsDialedDirectly) {
  auto pair = netns::Pair::create();
  if (!pair) GTEST_SKIP() << pair.error();
  Engine a((*pair)->a(), "peer-a", 0x11);
  Engine b((*pair)->b(), "peer-b", 0x22);
  a.device->trust(*b.device);
  b.device->trust(*a.device);
  const SecretArray<32> secret_a(Bytes(32, 0xa1));
  const SecretArray<32> secret_b(Bytes(32, 0xb2));
  // The secrets are passed crosswise: each side announces with its own and recognizes the other by
  // the same bytes, 0xa1 for A and 0xb2 for B.
  ASSERT_TRUE(a.start_discovery(secret_a, "peer-b", secret_b));
  ASSERT_TRUE(b.start_discovery(secret_b, "peer-a", secret_a));

  // Addresses arrive record by record: read Found events until the veth's IPv4 address is among them.
  auto has_v4 = [&](const std::vector<SocketAddr>& at) {
    // Compares the IP alone, because a discovered address carries B's announced port and the veth
    // address here does not.
    return std::any_of(at.begin(), at.end(), [&](const SocketAddr& x) { return !x.is_v6 && x.ip == (*pair)->b().v4.ip; });
  };
  // Each call consumes events and gets a fresh 20 s, so the loop goes on until the address appears
  // or one call comes back empty.
  auto addrs = a.found("peer-b");
  while (addrs && !has_v4(*addrs)) addrs = a.found("peer-b");
  ASSERT_TRUE(addrs) << "A did not find B's IPv4 address on the link";
  auto host = std::make_shared<MemoryHost>();
  // Discovery is not wired to the dialer here: the test copies the found addresses into the host's
  // rows, marked as mDNS.
  for (const auto& at : *addrs) host->rows.push_back({at, store::AddressSource::mdns, std::nullopt});
  auto dialer = std::make_shared<engine::dialer::Dialer>(*a.rt, engine::dialer::DialerSetup{a.device->hub.handle, host, nullptr});
  dialer->spawn("peer-b");

  ASSERT_TRUE(a.device->wait_for<session::hub::ev::SessionUp>(*a.rt));
  // B has no dialer in this test, so its session can only come from its accept loop.
  ASSERT_TRUE(b.device->wait_for<session::hub::ev::SessionUp>(*b.rt));
  // Polled, since the success may be recorded a moment after the session is reported up.
  ASSERT_TRUE(eventually([&] { return !host->successes_now().empty(); }));
  SocketAddr expected = (*pair)->b().v4;
  expected.port = b.port();
  EXPECT_EQ(host->successes_now().front(), expected) << "the IPv4 address on the link is tried first";
  host->connected = true;
  dialer->stop();
  EXPECT_TRUE(eventually([&] { return !dialer->is_running("peer-b"); }));
}

TEST(LanSession, CutLinkFallsBackToTheRelay) {
  auto pair = netns::Pair::create();
  if (!pair) GTEST_SKIP() << pair.error();
  // The relay runs here; each namespace reaches it at the same loopback URL.
  test_relay::TestRelay relay;
  // Each namespace has a loopback of its own, so the relay's port in the test's namespace would be
  // unreachable from either side without a forwarder.
  auto fwd_a = netns::LoopbackForward::start((*pair)->a(), relay.port());
  auto fwd_b = netns::LoopbackForward::start((*pair)->b(), relay.port());
  ASSERT_TRUE(fwd_a && fwd_b);
  // The client configuration is given the test relay's own root certificate, so that its TLS
  // certificate verifies.
  auto tls = relay_client::tls::client_config({relay.ca().root_der});
  ASSERT_TRUE(tls);

  Engine a((*pair)->a(), "peer-a", 0x11);
  Engine b((*pair)->b(), "peer-b", 0x22);
  a.device->trust(*b.device);
  b.device->trust(*a.device);
  const SecretArray<32> secret_a(Bytes(32, 0xa1));
  const SecretArray<32> secret_b(Bytes(32, 0xb2));
  ASSERT_TRUE(a.start_discovery(secret_a, "peer-b", secret_b));
  ASSERT_TRUE(b.start_discovery(secret_b, "peer-a", secret_a));
  // Must happen while the link is up. Unlike the direct test, any address will do, because none of
  // them should answer after the cut.
  auto addrs = a.found("peer-b");
  ASSERT_TRUE(addrs);

  // B listens at the relay under the pair's token; its sockets are made in its namespace.
  const protocol::relay::Token token(Bytes(32, 0x5e));
  rt::WatchSender<relay_client::listener::TokenList> tokens(b.rt->executor(), {token});
  auto listener = relay_client::listener::spawn(b.rt->executor(), *tls,
                                                relay_client::RelayTarget{relay.url(), SecretBytes(Bytes(32, 3))},
                                                tokens.subscribe());
  // Waits for the registration before anything is dialed, so that A cannot reach the relay ahead
  // of B.
  ASSERT_TRUE(eventually([&] { return listener.status.get() == relay_client::listener::Status::Registered; }));
  boost::asio::co_spawn(b.rt->make_strand(), accept_relayed(*b.rt, listener, b.device->hub.handle),
                        boost::asio::detached);

  // The relay is reached through the loopback forwards and not over the veth, so it stays
  // available to both sides.
  ASSERT_TRUE((*pair)->a().set_link_up(false));  // the direct path is cut
  auto host = std::make_shared<MemoryHost>();
  for (const auto& at : *addrs) host->rows.push_back({at, store::AddressSource::mdns, std::nullopt});
  engine::dialer::RelayPlan plan;
  plan.targets.push_back(relay_client::RelayTarget{relay.url(), std::nullopt});
  // The same token B's listener was given; it is what brings the two ends together at the relay.
  plan.token = token;
  host->plan = std::move(plan);
  engine::dialer::DialerSetup setup{a.device->hub.handle, host, std::make_shared<relay_client::RelayTls>(*tls)};
  auto dialer = std::make_shared<engine::dialer::Dialer>(*a.rt, setup);
  dialer->spawn("peer-b");

  // Each found address may take its full 10 s before the relay is tried.
  const auto up = [&](Device& d, rt::Runtime& r) {
    // Repeats the device's own bounded wait up to eight times, to leave room for several dead
    // addresses at 10 s each.
    for (int i = 0; i < 8; ++i)
      if (d.wait_for<session::hub::ev::SessionUp>(r)) return true;
    return false;
  };
  ASSERT_TRUE(up(*a.device, *a.rt));
  ASSERT_TRUE(up(*b.device, *b.rt));
  EXPECT_TRUE(host->successes_now().empty()) << "a relayed session records no address";
  host->connected = true;
  dialer->stop();
  // The abort only requests the end, so the check below polls until the listener task has really
  // finished.
  listener.task.abort();
  EXPECT_TRUE(eventually([&] { return !dialer->is_running("peer-b") && listener.task.finished(); }));
}

}  // namespace
}  // namespace vantor::dialing_testing
