// Session stream start-up over real loopback sockets: selector, IK handshake both
// ways, refusals, frame reading and the opening of transport frames.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "loopback.hpp"
#include "rt/on_strand.hpp"
#include "session/handshake.hpp"

namespace vantor::session::channel {
namespace {

using boost::asio::awaitable;
using namespace boost::asio::experimental::awaitable_operators;
using Outcome = Result<HandshakeOutcome, HandshakeError>;

// The key is 32 copies of one byte, so the same number rebuilds the same device: 1 dials, 2
// answers, and 3 is a key the dialer does not expect.
noise::PrivateKey key_of(std::uint8_t fill) { return noise::PrivateKey(Bytes(32, fill)); }
// A failed derivation is recorded but p is still returned, because ASSERT cannot be used in a
// function that returns a value.
noise::PublicKey public_of(const noise::PrivateKey& k) {
  noise::PublicKey p{};
  EXPECT_TRUE(noise::prim::x25519_public(k.reveal(), p));
  return p;
}

// rt is declared first, so it is destroyed last and outlives the two streams made on it.
struct Pair {
  rt::Runtime rt{2, 1};
  std::unique_ptr<rt::ByteStream> dialer, acceptor;
  Pair() { std::tie(dialer, acceptor) = testing::loopback_pair(rt); }
};

TEST(SessionHandshake, IkBothWaysThenTransport) {
  Pair p;
  auto a = key_of(1), b = key_of(2);
  // Each side waits for the other's message, so the two must run together; awaiting one before
  // starting the other would hang. The closure is a temporary that the coroutine keeps using. It
  // lives until block_on returns only because everything stands in one expression.
  auto [init, resp] = rt::block_on(p.rt, rt::on_strand([&]() -> awaitable<std::pair<Outcome, Outcome>> {
    auto [i, r] = co_await (handshake_initiator(*p.dialer, a, public_of(b)) && handshake_responder(*p.acceptor, b));
    co_return std::pair<Outcome, Outcome>{std::move(i), std::move(r)};
  }()));
  ASSERT_TRUE(init && resp);
  EXPECT_EQ(init->peer_static, public_of(b));
  EXPECT_EQ(resp->peer_static, public_of(a));
  EXPECT_TRUE(init->initiator);
  EXPECT_FALSE(resp->initiator);
  EXPECT_TRUE(init->ik && resp->ik);
  Bytes wire;
  // This frame does not cross the socket. It is sealed by one side's transport and opened from
  // memory by the other's, which shows that both derived matching keys.
  ASSERT_TRUE(init->transport.encrypt_framed(as_bytes("hello"), wire));
  noise::FrameReader reader;
  auto opened = open_incoming(reader, resp->transport, wire);
  EXPECT_TRUE(opened.ok);
  EXPECT_EQ(as_text(opened.plaintext), "hello");
}

TEST(SessionHandshake, DialerWritesSelectorAndFirstMessage) {
  Pair p;
  auto a = key_of(1), b = key_of(2);
  auto got = rt::block_on(p.rt, rt::on_strand([&]() -> awaitable<Bytes> {
    auto [init, bytes] = co_await (
        [&]() -> awaitable<bool> {
          auto r = co_await handshake_initiator(*p.dialer, a, public_of(b));
          co_return r.has_value();
        }() &&
        [&]() -> awaitable<Bytes> {
          // One selector byte, a 2-byte length and a 96-byte first message. In IK that message is
          // a 32-byte ephemeral key, the static key encrypted to 32 + 16 bytes, and a 16-byte tag
          // for the empty payload.
          Bytes head(1 + 98);
          auto r = co_await rt::read_exact(*p.acceptor, head);
          EXPECT_TRUE(r);
          p.acceptor.reset();  // the dialer sees its stream end
          co_return head;
        }());
    EXPECT_FALSE(init);
    co_return bytes;
  }()));
  EXPECT_EQ(got[0], 2);
  // The length is big-endian: 0 * 256 + 96 = 96.
  EXPECT_EQ(got[1], 0);
  EXPECT_EQ(got[2], 96);
}

TEST(SessionHandshake, WrongResponderKeyFailsBothSides) {
  Pair p;
  auto a = key_of(1), b = key_of(2), c = key_of(3);
  auto [init, resp] = rt::block_on(p.rt, rt::on_strand([&]() -> awaitable<std::pair<Outcome, Outcome>> {
    // Both sides return their failure as a value. && cancels the other branch only on an
    // exception, so both outcomes are collected here.
    auto [i, r] = co_await (handshake_initiator(*p.dialer, a, public_of(b)) && [&]() -> awaitable<Outcome> {
      auto r = co_await handshake_responder(*p.acceptor, c);
      p.acceptor.reset();  // released on failure, which closes it
      co_return r;
    }());
    co_return std::pair<Outcome, Outcome>{std::move(i), std::move(r)};
  }()));
  // The dialer encrypted to b's public key while the responder holds c, so decryption of the first
  // message fails.
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().kind, HandshakeError::Kind::Noise);
  EXPECT_EQ(resp.error().noise, noise::NoiseError::HandshakeFailed);
  ASSERT_FALSE(init);
  // The responder sends no reason, so the dialer only sees its stream end and reports Io, not
  // Noise.
  EXPECT_EQ(init.error().kind, HandshakeError::Kind::Io);
}

TEST(SessionHandshake, ResponderRefusals) {
  // selector, noise and io are each compared only for the kind they belong to; in other rows they
  // are fillers.
  struct Case { const char* name; Bytes sent; HandshakeError::Kind kind; std::uint8_t selector; noise::NoiseError noise; IoKind io; };
  // Sent bytes are selector, length, body. {2, 0, 96, 1, 2, 3} announces 96 bytes and brings 3, so
  // reading fails. {2, 0, 0} is a complete frame of length 0, so it passes the reading and fails
  // in the handshake.
  const Case cases[] = {
      {"pairing selector", {1, 0, 96}, HandshakeError::Kind::BadSelector, 1, {}, {}},
      {"nothing at all", {}, HandshakeError::Kind::Io, 0, {}, IoKind::unexpected_eof},
      {"one header byte", {2, 0}, HandshakeError::Kind::Io, 0, {}, IoKind::unexpected_eof},
      {"cut body", {2, 0, 96, 1, 2, 3}, HandshakeError::Kind::Io, 0, {}, IoKind::unexpected_eof},
      {"empty first message", {2, 0, 0}, HandshakeError::Kind::Noise, 0, noise::NoiseError::HandshakeFailed, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    auto b = key_of(2);
    auto r = rt::block_on(p.rt, [&]() -> awaitable<Outcome> {
      if (!c.sent.empty()) {
        EXPECT_TRUE(co_await rt::write_all(*p.dialer, c.sent));
      }
      // Ending the stream is what turns missing bytes into an early eof; with it left open the
      // responder would be waiting for more.
      EXPECT_TRUE(co_await p.dialer->shutdown());
      co_return co_await handshake_responder(*p.acceptor, b);
    }());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    if (c.kind == HandshakeError::Kind::BadSelector) {
      EXPECT_EQ(r.error().selector, c.selector);
    }
    if (c.kind == HandshakeError::Kind::Noise) {
      EXPECT_EQ(r.error().noise, c.noise);
    }
    if (c.kind == HandshakeError::Kind::Io) {
      EXPECT_EQ(r.error().io.kind, c.io);
      EXPECT_EQ(r.error().io.text(), "early eof");
    }
  }
}

TEST(SessionHandshake, PayloadInFirstMessageRefused) {
  Pair p;
  auto a = key_of(1), b = key_of(2);
  auto pro = noise::prologue(1, noise::Pattern::IK);
  // Pattern, prologue and keys are those the responder expects, so the message decrypts and its
  // payload is the only thing left to refuse.
  auto rogue = noise::fw::HandshakeState::create({noise::fw::PatternKind::IK, true, ByteView(pro), &a, public_of(b), nullptr});
  Bytes m1;
  ASSERT_TRUE(rogue->write_message(as_bytes("hi"), m1));
  auto r = rt::block_on(p.rt, [&]() -> awaitable<Outcome> {
    const std::uint8_t sel = 2;
    // The selector goes out by itself because it stands before the length and is not part of the
    // frame.
    EXPECT_TRUE(co_await rt::write_all(*p.dialer, ByteView(&sel, 1)));
    EXPECT_TRUE(co_await write_frame(*p.dialer, m1));
    co_return co_await handshake_responder(*p.acceptor, b);
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HandshakeError::Kind::Noise);
  EXPECT_EQ(r.error().noise, noise::NoiseError::UnexpectedPayload);
}

TEST(SessionHandshake, PrologueMismatchRefused) {
  Pair p;
  auto a = key_of(1), b = key_of(2);
  // The prologue is mixed into the handshake hash on each side and not sent. A different major
  // version therefore shows up as a failed decryption, not as a version error.
  noise::HandshakeOptions v2;
  v2.protocol_major = 2;
  auto init = *noise::new_handshake(noise::Pattern::IK, noise::Role::initiator, a, public_of(b), v2);
  auto m1 = *init.write_message({});
  auto r = rt::block_on(p.rt, [&]() -> awaitable<Outcome> {
    const std::uint8_t sel = 2;
    EXPECT_TRUE(co_await rt::write_all(*p.dialer, ByteView(&sel, 1)));
    EXPECT_TRUE(co_await write_frame(*p.dialer, m1));
    co_return co_await handshake_responder(*p.acceptor, b);
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HandshakeError::Kind::Noise);
  EXPECT_EQ(r.error().noise, noise::NoiseError::HandshakeFailed);
}

TEST(SessionFrames, WriteLimitsAndEmptyFrame) {
  Pair p;
  rt::block_on(p.rt, [&]() -> awaitable<void> {
    // 65535 is the largest value a 2-byte length can hold; 65536 is one too many.
    const Bytes too_big(65536, 1), largest(65535, 7);
    auto big = co_await write_frame(*p.dialer, too_big);
    EXPECT_FALSE(big);
    EXPECT_EQ(big.error().kind, HandshakeError::Kind::Noise);
    EXPECT_EQ(big.error().noise, noise::NoiseError::TooLarge);
    EXPECT_TRUE(co_await write_frame(*p.dialer, largest));
    EXPECT_TRUE(co_await write_frame(*p.dialer, {}));
    EXPECT_TRUE(co_await p.dialer->shutdown());
    // Reading the largest frame first also shows that the refused one put no bytes on the stream.
    auto first = co_await read_frame(*p.acceptor);
    EXPECT_TRUE(first && first->size() == 65535 && first->front() == 7);
    // An empty frame is a value of size 0, distinct from the end of the stream, which is an error.
    auto empty = co_await read_frame(*p.acceptor);
    EXPECT_TRUE(empty && empty->empty());
    auto end = co_await read_frame(*p.acceptor);
    EXPECT_FALSE(end);
  }());
}

struct TransportPair {
  noise::Transport send, recv;
};
// Runs the handshake in memory, without sockets. The order is fixed: the initiator's message must
// be read before the responder can write its own. Each call gives new transports, so message
// counters start afresh for each block that uses them.
TransportPair transports() {
  auto a = key_of(1), b = key_of(2);
  auto i = *noise::new_handshake(noise::Pattern::IK, noise::Role::initiator, a, public_of(b));
  auto r = *noise::new_handshake(noise::Pattern::IK, noise::Role::responder, b, std::nullopt);
  EXPECT_TRUE(r.read_message(*i.write_message({})));
  EXPECT_TRUE(i.read_message(*r.write_message({})));
  return {*std::move(i).into_transport(), *std::move(r).into_transport()};
}

TEST(OpenIncoming, FramesAcrossCallsAndTamperedSecond) {
  {
    auto t = transports();
    Bytes wire;
    ASSERT_TRUE(t.send.encrypt_framed(as_bytes("one"), wire));
    ASSERT_TRUE(t.send.encrypt_framed(as_bytes("two"), wire));
    noise::FrameReader reader;
    // Each frame is 2 length bytes, 3 of text and a 16-byte tag, 21 in all. Of 42 bytes the first
    // call gets 10, which ends inside the first frame; the reader must keep them for the second
    // call.
    auto half = wire.size() / 4;
    auto first = open_incoming(reader, t.recv, ByteView(wire).first(half));
    EXPECT_TRUE(first.ok);
    EXPECT_TRUE(first.plaintext.empty());
    auto rest = open_incoming(reader, t.recv, ByteView(wire).subspan(half));
    EXPECT_TRUE(rest.ok);
    EXPECT_EQ(as_text(rest.plaintext), "onetwo");
  }
  {
    auto t = transports();
    Bytes wire;
    ASSERT_TRUE(t.send.encrypt_framed(as_bytes("one"), wire));
    ASSERT_TRUE(t.send.encrypt_framed(as_bytes("two"), wire));
    ASSERT_TRUE(t.send.encrypt_framed(as_bytes("six"), wire));
    // Index 23 skips the first frame (2 + 19) and the second's length (2). Flipping a length byte
    // would upset the framing instead of the tag check.
    wire[2 + 19 + 2] ^= 1;  // the second frame's first byte
    noise::FrameReader reader;
    auto got = open_incoming(reader, t.recv, wire);
    EXPECT_FALSE(got.ok);
    // Text opened before the failure is still handed out.
    EXPECT_EQ(as_text(got.plaintext), "one");
    EXPECT_EQ(reader.frames().size(), 1u);  // the third stays queued
  }
}

}  // namespace
}  // namespace vantor::session::channel
