/*
 * Runs the joiner's half of a pairing in memory under two awkward conditions: an inviter that
 * stops reading after its handshake reply, and a device that cannot list its own addresses. In the
 * first test a coroutine plays the inviter on one end of a small memory stream while join runs on
 * the other, and an inbox keeps that coroutine waiting until the result is checked. The second
 * replaces the engine's address lookup with one that throws and looks at which link addresses
 * remain as candidates.
 */
#include <gtest/gtest.h>

#include "engine/pairing_mgr/pairing_engine.hpp"
#include "pair_fixture.hpp"
#include "pairing/joiner.hpp"
#include "protocol/pairing_key.hpp"
#include "rt/memory_stream.hpp"
#include "rt/task.hpp"
#include "session/handshake.hpp"

namespace vantor::pairing::testing {
namespace {

namespace asio = boost::asio;
namespace sc = session::channel;
using asio::awaitable;
using rt::Clock;
using K = PairingError::Kind;

// An inviter that answers the first handshake message properly and then never reads
// again, so the joiner claims the race and stalls writing its last message.
awaitable<void> answer_then_stall(std::unique_ptr<rt::ByteStream> s, std::shared_ptr<const pm::Identity> id,
                                  std::shared_ptr<rt::Inbox<int>> hold) {
  std::uint8_t selector = 0;
  // The joiner sends one byte ahead of its first handshake frame. It has to be consumed here, or
  // read_frame would start in the wrong place.
  if (!co_await rt::read_exact(*s, std::span<std::uint8_t>(&selector, 1))) co_return;
  auto hs = noise::new_handshake(noise::Pattern::XX, noise::Role::responder, id->private_key, std::nullopt);
  auto m1 = co_await sc::read_frame(*s);
  if (!m1 || !hs->read_message(*m1)) co_return;
  const std::array<std::uint8_t, 32> commitment{};
  auto payload = protocol::pairing::encode_key_payload(commitment);
  auto m2 = hs->write_message(payload.reveal());
  if (!m2 || !co_await sc::write_frame(*s, *m2)) co_return;
  (void)co_await hold->receive();
}

TEST(JoinDeadline, AHandshakeDeadlineAfterASuccessfulClaimIsAnInterruption) {
  rt::Runtime rt{2, 2};
  Device inviter{0x11, "Desk"};
  Device joiner{0x22, "Laptop"};
  // Room for the first messages, not for the joiner's last one.
  auto [a, b] = rt::memory_stream_pair(rt.executor(), 64);
  // Nothing is ever sent into this inbox. The fake inviter's receive returns only once it is shut,
  // and until then the coroutine keeps its end of the stream open, so the joiner sees a stall and
  // not a closed peer.
  auto hold = rt::Inbox<int>::bounded(rt.executor(), 1);
  auto fake = rt::spawn(rt.executor(), answer_then_stall(std::move(b), inviter.identity, hold), "test inviter");

  auto ctx = std::make_shared<joiner::JoinContext>(joiner.store);
  ctx->link.pk = inviter.identity->public_key;
  ctx->link.cap = fixed_cap(5);
  ctx->settings = joiner.settings();
  ctx->identity = joiner.identity;
  ctx->rt = &rt;
  auto claims = std::make_shared<std::atomic<int>>(0);
  std::function<bool()> claim = [claims] {
    ++*claims;
    return true;
  };
  // The handshake began long ago: its deadline is two seconds away.
  const auto began = Clock::now() - joiner::PAIRING_HANDSHAKE_TIMEOUT + std::chrono::seconds(2);
  std::shared_ptr<const joiner::JoinContext> cctx = ctx;
  auto got = rt::block_on(rt, joiner::join(std::move(a), cctx, std::move(claim), began));
  // Exactly one claim shows that the join got past that point, so the error below belongs to the
  // part of the handshake after it.
  ASSERT_EQ(claims->load(), 1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), K::Interrupted);

  hold->shut();
  rt::block_on(rt, [](rt::TaskHandle t) -> awaitable<void> { (void)co_await t.finished(); }(fake));
}

TEST(JoinCandidates, AFailedListingOfOwnAddressesStillFiltersTheLink) {
  rt::Runtime rt{1, 1};
  Device joiner{0x22, "Laptop"};
  auto eng = std::make_shared<pm::PairingEngine>(rt, joiner.store);
  eng->own_addresses = []() -> std::vector<SocketAddr> { throw std::runtime_error("no interface list"); };
  std::vector<SocketAddr> link;
  for (const char* t : {"169.254.3.4:5000", "127.0.0.1:5001", "10.1.2.3:5002", "[ff02::1]:5003", "0.0.0.0:5004"})
    link.push_back(*SocketAddr::parse(t));
  auto got = rt::block_on(rt, pm::join_candidates(eng, link));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].to_string(), "10.1.2.3:5002");
}

}  // namespace
}  // namespace vantor::pairing::testing
