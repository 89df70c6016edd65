// Two engines' session hubs over the real transports on loopback: a direct QUIC
// connection and a relayed WebSocket connection through a loopback relay.
#include <gtest/gtest.h>

#include "links.hpp"
#include "transport/quic_testing.hpp"

namespace vantor::e2e {
namespace {

namespace ps = protocol::session;
namespace hub = session::hub;
using namespace std::chrono_literals;
using hub::SendOutcome;
using Kind = hub::SessionEndReason::Kind;

constexpr std::size_t PERMITS = 4;

enum class Link { direct, relayed };

struct Engines {
  rt::Runtime rt{2, 2};
  rt::Semaphore permits{rt.executor(), PERMITS};
  Device a{rt, "peer-a", 1};
  Device b{rt, "peer-b", 2};
  ~Engines() {
    a.stop(rt);
    b.stop(rt);
  }
};

ps::TransferStatus status_of(std::uint8_t fill, std::uint8_t state) {
  ps::TransferStatus s;
  s.transfer_id.fill(fill);
  s.known = ps::TransferStatus::Known{state, std::nullopt};
  return s;
}

// `to` sees exactly the status that `from` sent, on the session it knows.
void expect_delivered(Engines& e, Device& from, Device& to, std::uint64_t session_id, std::uint8_t fill) {
  SCOPED_TRACE(from.id + " to " + to.id);
  EXPECT_EQ(rt::block_on(e.rt, from.hub.handle.send_to_peer(to.id, status_of(fill, 3))), SendOutcome::Queued);
  auto got = to.wait_for<hub::ev::Message>(e.rt);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->peer_id, from.id);
  EXPECT_EQ(got->session_id, session_id);
  auto* status = std::get_if<ps::TransferStatus>(&got->message);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->transfer_id[0], fill);
  ASSERT_TRUE(status->known);
  EXPECT_EQ(status->known->state, 3);
}

class SessionLink : public ::testing::TestWithParam<Link> {};

TEST_P(SessionLink, SessionComesUpAndCarriesMessagesBothWays) {
  Engines e;
  e.a.trust(e.b);
  e.b.trust(e.a);
  std::optional<DirectLink> direct;
  std::optional<RelayedLink> relayed;
  Attempt attempt;
  if (GetParam() == Link::direct) {
    direct.emplace(e.rt);
    attempt = direct->dial(e.a, e.b, e.permits);
  } else {
    relayed.emplace(e.rt);
    ASSERT_TRUE(relayed->registered());
    attempt = relayed->dial(e.a, e.b, e.permits);
  }
  ASSERT_TRUE(attempt.accepted) << attempt.accepted.error();
  ASSERT_TRUE(attempt.dial);
  ASSERT_TRUE(*attempt.dial);
  EXPECT_TRUE(**attempt.dial) << "the dial lost";

  auto up_a = e.a.wait_for<hub::ev::SessionUp>(e.rt);
  auto up_b = e.b.wait_for<hub::ev::SessionUp>(e.rt);
  ASSERT_TRUE(up_a && up_b);
  EXPECT_EQ(up_a->peer_id, e.b.id);
  EXPECT_EQ(up_b->peer_id, e.a.id);
  EXPECT_TRUE(up_a->outbound);
  EXPECT_FALSE(up_b->outbound);
  EXPECT_EQ(up_a->info.name, e.b.id);
  EXPECT_EQ(up_b->info.name, e.a.id);

  expect_delivered(e, e.a, e.b, up_b->session_id, 0xa1);
  expect_delivered(e, e.b, e.a, up_a->session_id, 0xb2);

  if (GetParam() == Link::direct) {
    // Small until the session was established, the full window afterwards.
    ASSERT_TRUE(attempt.accepted->connection);
    EXPECT_EQ(attempt.accepted->window_at_accept, 262144u);
    auto window = rt::block_on(e.rt, transport::quic::ConnectionAccess::receive_window(*attempt.accepted->connection));
    EXPECT_EQ(window, 33554432u);
  }
  // The acceptor's permit came back once the stream was handed to the hub.
  EXPECT_TRUE(eventually([&] { return e.permits.available() == PERMITS; }));
}

INSTANTIATE_TEST_SUITE_P(Links, SessionLink, ::testing::Values(Link::direct, Link::relayed),
                         [](const auto& info) { return info.param == Link::direct ? "Direct" : "Relayed"; });

// A device that b never paired with completes the handshake over QUIC and is then
// refused by b's hub; the connection never gets the established window.
TEST(SessionLinkDirect, UntrustedStaticKeyIsRefusedWith101) {
  Engines e;
  e.a.trust(e.b);  // b does not know a
  DirectLink link(e.rt);
  auto attempt = link.dial(e.a, e.b, e.permits);
  ASSERT_TRUE(attempt.accepted) << attempt.accepted.error();
  ASSERT_TRUE(attempt.dial && *attempt.dial);
  EXPECT_TRUE(**attempt.dial);  // entered on a's side; b decides after the handshake

  EXPECT_TRUE(e.b.wait_for<hub::ev::UnknownInitiator>(e.rt));
  auto ended = e.a.wait_for<hub::ev::AttemptEnded>(e.rt);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->peer_id, e.b.id);
  EXPECT_EQ(ended->reason, (hub::SessionEndReason{Kind::Refused, 101}));
  EXPECT_EQ(e.a.store->row(e.b.id).status, "needs_repair");

  e.b.drain(e.rt, 200ms);
  EXPECT_EQ(e.b.count_seen<hub::ev::SessionUp>(), 0u);
  EXPECT_EQ(e.a.count_seen<hub::ev::SessionUp>(), 0u);
  ASSERT_TRUE(attempt.accepted->connection);
  auto window = rt::block_on(e.rt, transport::quic::ConnectionAccess::receive_window(*attempt.accepted->connection));
  EXPECT_EQ(window, 262144u);
  EXPECT_TRUE(eventually([&] { return e.permits.available() == PERMITS; }));
}

}  // namespace
}  // namespace vantor::e2e
