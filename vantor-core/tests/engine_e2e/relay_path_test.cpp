// Two engines in two namespaces whose direct path is blocked: the file goes through a
// relay that both reach over their own loopback, and each shows the other as reached
// through the relay.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "test_relay.hpp"
#include "two_engines.hpp"
#include "../state/temp_dir.hpp"

namespace vantor::engine::e2e {
namespace {

using protocol::api::PeerLink;
using protocol::api::RelayConnection;

// Two engines, one per namespace, and a relay running here that each reaches at the
// same loopback URL, which the veth link going down does not touch.
struct RelayedPair {
  RelayedPair(const netns::Pair& pair, test_relay::Options options)
      : relay(std::move(options)),
        fwd_a(netns::LoopbackForward::start(pair.a(), relay.port())),
        fwd_b(netns::LoopbackForward::start(pair.b(), relay.port())),
        a(pair.a(), tmp.path / "a", "device a", nullptr, {relay.ca().root_der}),
        b(pair.b(), tmp.path / "b", "device b", nullptr, {relay.ca().root_der}) {}
  bool ready() const { return fwd_a && fwd_b && a.engine && b.engine; }
  test_relay::TestRelay relay;
  std::unique_ptr<netns::LoopbackForward> fwd_a, fwd_b;
  vantor::testing::TempDir tmp;
  Node a, b;
};

// The engine is given the relay through the API and listens there for its peers.
void listen_at(Node& n, const test_relay::TestRelay& relay, const Bytes& access) {
  n.answer(RELAYS_ADD, params(kv(1, text(relay.url())), kv(2, vantor::testing::bytes(access))));
  auto up = n.wait_for<ipcp::RelayChanged>([&](const ipcp::RelayChanged& c) {
    return c.relay.url == relay.url() && c.relay.connection == RelayConnection::connected && !c.removed;
  });
  ASSERT_TRUE(up) << n.dir << ": the relay listener never registered";
  EXPECT_FALSE(up->relay.supplied_by);
}

std::function<bool(const ipcp::PeerChanged&)> relayed(const std::string& who) {
  return [who](const ipcp::PeerChanged& c) { return c.peer.peer_id == who && c.peer.link == PeerLink::relay; };
}

TEST(EngineInNamespaces, BlockedDirectPathSendsThroughTheRelay) {
  auto pair = netns::Pair::create();
  if (!pair) GTEST_SKIP() << "network namespaces unavailable: " << pair.error();
  const Bytes access(24, 0x3c);
  test_relay::Options relay_options;
  relay_options.required_token = access;
  RelayedPair w(**pair, relay_options);
  ASSERT_TRUE(w.ready());
  const auto& relay = w.relay;
  Node &a = w.a, &b = w.b;
  const auto ids = pair_up(a, b);
  ASSERT_TRUE(ids);
  const auto& [b_id, a_id] = *ids;
  for (Node* n : {&a, &b}) listen_at(*n, relay, access);

  // The direct path goes; the file is sent at once, while the old session still looks
  // alive, and must reach b through the relay once both sides notice.
  a.forget();
  b.forget();
  ASSERT_TRUE((*pair)->a().set_link_up(false));
  const auto file = a.dir / "through-the-relay.bin";
  const std::string bytes = pattern(700 * 1024 + 11, 4);
  std::ofstream(file, std::ios::binary) << bytes;
  // The dead session takes up to 30 s to notice, and every stored address up to 10 s
  // before the relay is tried.
  constexpr auto FALLBACK = 150s;
  auto got = send_and_accept(a, b, b_id, file, FALLBACK);
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == bytes) << "b received " << got->size() << " bytes of " << bytes.size();
  EXPECT_TRUE(a.wait_for<ipcp::PeerChanged>(relayed(b_id))) << "a never showed b as reached through the relay";
  EXPECT_TRUE(b.wait_for<ipcp::PeerChanged>(relayed(a_id))) << "b never showed a as reached through the relay";
}

// Paired through the relay with no direct path at all: each side's relay learns the
// new peer's tokens at the pairing, so the two meet there within seconds, not at the
// relay refresh's next tick half a minute later.
TEST(EngineInNamespaces, APairingReachesTheRelaysAtOnce) {
  auto pair = netns::Pair::create();
  if (!pair) GTEST_SKIP() << "network namespaces unavailable: " << pair.error();
  // A joiner reaches the inviter's relay without a token of its own there.
  const Bytes access(24, 0x5d);
  RelayedPair w(**pair, {});
  ASSERT_TRUE(w.ready());
  const auto& relay = w.relay;
  Node &a = w.a, &b = w.b;
  for (Node* n : {&a, &b}) listen_at(*n, relay, access);
  ASSERT_TRUE((*pair)->a().set_link_up(false));
  const auto ids = pair_up(a, b, PairVia::relay);
  ASSERT_TRUE(ids);
  const auto& [b_id, a_id] = *ids;

  constexpr auto SOON = 10s;  // well inside the refresh's 30 s tick
  EXPECT_TRUE(a.wait_for<ipcp::PeerChanged>(relayed(b_id), SOON)) << "a did not reach b through the relay soon";
  EXPECT_TRUE(b.wait_for<ipcp::PeerChanged>(relayed(a_id), SOON)) << "b did not reach a through the relay soon";
}

}  // namespace
}  // namespace vantor::engine::e2e
