/*
 * Drives PairingLink over in-memory streams, with transports from a handshake that has already
 * run, and checks the events that recv reports. The far end is a second link, a refusal, or the
 * test itself writing raw frames that a link would not send. Stream and transport are moved into
 * the link that uses them. A link carries messages only after the hellos, so a test that sends one
 * first waits for Established on both ends.
 */
#include <gtest/gtest.h>

#include "crypto/x25519.hpp"
#include "memory_handshake.hpp"
#include "pairing/link.hpp"
#include "protocol/session_frame.hpp"
#include "rt/memory_stream.hpp"

namespace vantor::pairing::link {
namespace {

namespace asio = boost::asio;
namespace ps = protocol::session;
using asio::awaitable;
using rt::Clock;
using K = LinkEvent::Kind;
using R = session::channel::SessionEndReason::Kind;

using vantor::pairing::testing::transports;

// The flag has to match the transport given to the same link: transports() returns the initiator's
// half first, so ti goes with false and tr with true.
session::channel::ChannelConfig settings(bool responder) {
  session::channel::ChannelConfig c;
  c.name = responder ? "Desk" : "Laptop";
  c.responder = responder;
  c.start = Clock::now();
  return c;
}

// Seals plaintext session bytes as one frame the way a peer would.
awaitable<void> send_raw(rt::ByteStream& s, noise::Transport& t, ByteView plaintext) {
  Bytes framed;
  // If sealing fails nothing is written, and the calling test notices it by the missing Closed
  // event.
  if (!t.encrypt_framed(plaintext, framed)) co_return;
  (void)co_await rt::write_all(s, framed);
}

class Link : public ::testing::Test {
 protected:
  rt::Runtime rt{2, 1};
};

TEST_F(Link, TwoLinksEstablishAndCarryPairingMessages) {
  // One coroutine drives both ends in turn, so the buffer must hold what one end writes before the
  // other gets to read it.
  auto [a, b] = rt::memory_stream_pair(rt.executor(), 1 << 20);
  auto [ti, tr] = transports();
  rt::block_on(rt, [&]() -> awaitable<void> {
    auto joiner = co_await PairingLink::open(std::move(a), std::move(ti), settings(false));
    auto inviter = co_await PairingLink::open(std::move(b), std::move(tr), settings(true));
    // Before the exchange of hellos the channel refuses to send.
    ps::Message early(ps::SasDecision{true});
    EXPECT_FALSE(co_await joiner->send(std::move(early)));
    // This recv completes before the inviter's starts, so establishing one end must not depend on
    // a recv at the other.
    auto ej = co_await joiner->recv(Clock::now() + std::chrono::seconds(5));
    auto ei = co_await inviter->recv(Clock::now() + std::chrono::seconds(5));
    EXPECT_EQ(ej.kind, K::Established);
    EXPECT_EQ(ei.kind, K::Established);
    ps::Message d(ps::SasDecision{true});
    EXPECT_TRUE(co_await joiner->send(std::move(d)));
    auto got = co_await inviter->recv(Clock::now() + std::chrono::seconds(5));
    EXPECT_EQ(got.kind, K::Message);
    EXPECT_TRUE(got.message && std::holds_alternative<ps::SasDecision>(*got.message));
    // A deadline of now with nothing queued gives TimedOut. That is not a failure of the link: the
    // recv after the close still reports the end.
    auto timed = co_await inviter->recv(Clock::now());
    EXPECT_EQ(timed.kind, K::TimedOut);
    co_await joiner->close();
    auto end = co_await inviter->recv(Clock::now() + std::chrono::seconds(5));
    EXPECT_TRUE(end.kind == K::Ended || end.kind == K::Closed);
  }());
}

TEST_F(Link, ARefusedJoinerSeesTheFatalCodeAsTheFirstMessage) {
  auto [a, b] = rt::memory_stream_pair(rt.executor(), 1 << 20);
  auto [ti, tr] = transports();
  rt::block_on(rt, [&]() -> awaitable<void> {
    auto joiner = co_await PairingLink::open(std::move(a), std::move(ti), settings(false));
    // refuse takes the stream and transport directly, so no link object exists on this side. The
    // code 111 has to come out unchanged in the joiner's reason, in place of an Established event.
    co_await PairingLink::refuse(std::move(b), std::move(tr), settings(true), 111);
    auto ev = co_await joiner->recv(Clock::now() + std::chrono::seconds(5));
    EXPECT_EQ(ev.kind, K::Closed);
    EXPECT_EQ(ev.reason.kind, R::Refused);
    EXPECT_EQ(ev.reason.code, 111u);
  }());
}

TEST_F(Link, UndecodableMessagesCloseWithTheirCodeAndNeverSpin) {
  // Only the ten header bytes are sent, without the payload that the first two rows announce, so
  // the verdict must come from the header alone. Read with the high byte first, the lengths 0, 0,
  // 0, 1 and 0, 1, 0, 1 are 1 and 65537.
  struct Case { const char* name; Bytes header; std::uint32_t code; };
  // type, flags, stream id (4), payload length (4)
  const Case cases[] = {
      {"flags byte of 2", {50, 2, 0, 0, 0, 0, 0, 0, 0, 1}, 2},
      {"payload above the limit", {50, 0, 0, 0, 0, 0, 0, 1, 0, 1}, 5},
      {"undefined type", {0xEE, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 3},
  };
  // A link does not recover from a Closed event, so each case gets a stream, transports and link
  // of its own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = rt::memory_stream_pair(rt.executor(), 1 << 20);
    auto [ti, tr] = transports();
    rt::block_on(rt, [&]() -> awaitable<void> {
      auto inviter = co_await PairingLink::open(std::move(b), std::move(tr), settings(true));
      co_await send_raw(*a, ti, c.header);
      auto ev = co_await inviter->recv(Clock::now() + std::chrono::seconds(5));
      EXPECT_EQ(ev.kind, K::Closed);
      EXPECT_EQ(ev.reason.kind, R::Local);
      EXPECT_EQ(ev.reason.code, c.code);
      // Asked again, the link answers at once instead of looking at the same bytes forever.
      auto again = co_await inviter->recv(std::nullopt);
      EXPECT_EQ(again.kind, K::Failed);
    }());
  }
}

TEST_F(Link, AFrameThatDoesNotDecryptFailsTheLink) {
  auto [a, b] = rt::memory_stream_pair(rt.executor(), 1 << 20);
  auto [ti, tr] = transports();
  rt::block_on(rt, [&]() -> awaitable<void> {
    auto inviter = co_await PairingLink::open(std::move(b), std::move(tr), settings(true));
    // A length of zero announces a frame with no room even for an authentication tag, so no key
    // can open it.
    const Bytes empty_frame{0, 0};
    (void)co_await rt::write_all(*a, empty_frame);
    auto ev = co_await inviter->recv(Clock::now() + std::chrono::seconds(5));
    EXPECT_EQ(ev.kind, K::Failed);
    EXPECT_TRUE(inviter->failed());
    co_await inviter->close();  // returns at once on a failed link
  }());
}

}  // namespace
}  // namespace vantor::pairing::link
