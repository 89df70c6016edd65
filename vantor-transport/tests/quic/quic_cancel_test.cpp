// Cancelling a stream operation from the caller's own strand, as a session's I/O task
// does when it ends while its reader waits.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "quic_test_support.hpp"
#include "rt/runtime.hpp"
#include "transport/quic.hpp"

namespace vantor::transport::quic {
namespace {

namespace asio = boost::asio;
using test::accept_one;

struct Link {
  rt::Runtime rt{2};
  Endpoint ep;
  QuicStream client, server;

  Link() {
    auto e = configure_server(rt.executor(), SocketAddr::v4_loopback(0));
    EXPECT_TRUE(e);
    if (!e) return;
    ep = *e;
    auto accepted = test::spawn(rt, accept_one(ep));
    auto dialed = rt::block_on(rt, [](SocketAddr to) -> asio::awaitable<Result<QuicStream, TransportError>> {
      auto s = co_await connect(to);
      if (s) (void)co_await rt::write_all(*s, as_bytes("x"));  // the server sees the stream at its first byte
      co_return s;
    }(*local_addr(ep)));
    auto got = accepted.get();
    EXPECT_TRUE(dialed && got);
    if (!dialed || !got) return;
    client = std::move(*dialed);
    server = std::move(*got);
    std::uint8_t b = 0;
    EXPECT_TRUE(rt::block_on(rt, rt::read_exact(server, std::span(&b, 1))));
  }

  // One read of up to 16 bytes on `strand` (waiting for `want` of them), cancelled from
  // that strand right after it starts.
  Result<std::size_t, IoError> cancelled_read(const rt::Executor& strand, Bytes& buf, std::size_t want = 1) {
    auto sig = std::make_shared<asio::cancellation_signal>();
    auto done = asio::co_spawn(
        strand,
        [this, &buf, want]() -> asio::awaitable<Result<std::size_t, IoError>> {
          co_return co_await server.read_wanting(buf, want);
        },
        asio::bind_cancellation_slot(sig->slot(), asio::use_future));
    asio::post(strand, [sig] { sig->emit(asio::cancellation_type::terminal); });
    return done.get();
  }
};

TEST(QuicCancel, CancelledReadEndsAndTheStreamGoesOn) {
  Link l;
  auto strand = l.rt.make_strand();
  Bytes buf(16);
  auto r = l.cancelled_read(strand, buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::interrupted);
  EXPECT_EQ(r.error().text(), "read cancelled");

  ASSERT_TRUE(rt::block_on(l.rt, rt::write_all(l.client, as_bytes("yz"))));
  Bytes got(2);
  ASSERT_TRUE(rt::block_on(l.rt, rt::read_exact(l.server, got)));
  EXPECT_EQ(as_text(got), "yz");
}

// A read still short of what it waits for gives up when cancelled and leaves what it had
// for the next read: a racing caller that moved on would lose bytes handed out now.
TEST(QuicCancel, CancelledReadShortOfItsWantLeavesTheBytes) {
  Link l;
  ASSERT_TRUE(rt::block_on(l.rt, rt::write_all(l.client, as_bytes("abc"))));
  Bytes first(1);
  ASSERT_TRUE(rt::block_on(l.rt, rt::read_exact(l.server, first)));  // one packet: "bc" came with it
  auto strand = l.rt.make_strand();
  Bytes buf(16);
  auto r = l.cancelled_read(strand, buf, 10);
  ASSERT_FALSE(r) << *r << " bytes handed out";
  EXPECT_EQ(r.error().kind, IoKind::interrupted);
  Bytes rest(2);
  ASSERT_TRUE(rt::block_on(l.rt, rt::read_exact(l.server, rest)));
  EXPECT_EQ(as_text(rest), "bc");
}

// Cancels that race with arriving data: each read either gets bytes or is cancelled,
// no byte is lost, and nothing is touched after the reader has moved on.
TEST(QuicCancel, CancelRacingArrivingDataLosesNothing) {
  Link l;
  auto strand = l.rt.make_strand();
  constexpr int ROUNDS = 200;
  std::size_t received = 0;
  Bytes buf(16);
  for (int i = 0; i < ROUNDS; ++i) {
    const std::uint8_t b = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(rt::block_on(l.rt, rt::write_all(l.client, ByteView(&b, 1))));
    auto r = l.cancelled_read(strand, buf);
    if (r) {
      received += *r;
    } else {
      ASSERT_EQ(r.error().kind, IoKind::interrupted);
    }
  }
  // Whatever the cancels left unread is still there, in order.
  Bytes rest(ROUNDS - received);
  ASSERT_TRUE(rt::block_on(l.rt, rt::read_exact(l.server, rest)));
  if (!rest.empty()) {
    EXPECT_EQ(rest.back(), ROUNDS - 1);
  }
}

// Runs `op` on `strand` and cancels it from there right after it starts.
template <class T>
T cancelled_on(const rt::Executor& strand, asio::awaitable<T> op) {
  auto sig = std::make_shared<asio::cancellation_signal>();
  auto done = asio::co_spawn(strand, std::move(op), asio::bind_cancellation_slot(sig->slot(), asio::use_future));
  asio::post(strand, [sig] { sig->emit(asio::cancellation_type::terminal); });
  return done.get();
}

TEST(QuicCancel, CancelledWaitForAnAttemptLeavesTheEndpointUsable) {
  rt::Runtime rt{2};
  auto ep = configure_server(rt.executor(), SocketAddr::v4_loopback(0));
  ASSERT_TRUE(ep);
  auto strand = rt.make_strand();
  EXPECT_FALSE(cancelled_on(strand, next_incoming(*ep)));

  auto accepted = test::spawn(rt, accept_one(*ep));
  auto dialed = rt::block_on(rt, [](SocketAddr to) -> asio::awaitable<Result<QuicStream, TransportError>> {
    auto s = co_await connect(to);
    if (s) (void)co_await rt::write_all(*s, as_bytes("x"));  // a lost byte shows as a failed accept
    co_return s;
  }(*local_addr(*ep)));
  EXPECT_TRUE(dialed);
  auto got = accepted.get();
  EXPECT_TRUE(got) << got.error().display();
}

// A peer that completes QUIC but never writes: the acceptor gives up by cancelling.
TEST(QuicCancel, CancelledAcceptClosesTheAttempt) {
  rt::Runtime rt{2};
  auto ep = configure_server(rt.executor(), SocketAddr::v4_loopback(0));
  ASSERT_TRUE(ep);
  auto silent = test::spawn(rt, [](SocketAddr to) -> asio::awaitable<Result<Bytes, IoError>> {
    auto s = co_await connect(to);
    if (!s) co_return unexpected(IoError::with_message(IoKind::other, s.error().display()));
    co_return co_await test::read_to_end(*s);  // ends when the acceptor closes
  }(*local_addr(*ep)));
  auto in = rt::block_on(rt, next_incoming(*ep));
  ASSERT_TRUE(in);
  auto r = cancelled_on(rt.make_strand(), accept(std::move(*in)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "quic connection: cancelled");
  auto peer = silent.get();
  EXPECT_FALSE(peer && !peer->empty());
}

}  // namespace
}  // namespace vantor::transport::quic
