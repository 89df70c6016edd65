/*
 * Runs the opening exchange of a session stream and later turns received bytes into plaintext. The
 * initiator writes the selector byte and message one, then reads message two; the responder
 * mirrors those steps, so the two sides must keep the same order. Both end by converting the
 * finished handshake state into a transport cipher, returned with the peer's static key. From then
 * on open_incoming feeds raw bytes through a frame reader and that cipher. Failures come back as
 * values, and the first one ends the exchange.
 */
#include "session/handshake.hpp"

#include <limits>

namespace vantor::session::channel {
namespace {

IoError early_eof() { return IoError::with_message(IoKind::unexpected_eof, "early eof"); }

// Loops because one read may return fewer bytes than asked for. A read of 0 means the stream
// ended, so it becomes an error here; otherwise the loop would never finish.
boost::asio::awaitable<Result<void, IoError>> read_exactly(rt::ByteStream& s, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await s.read(buf.subspan(got));
    if (!n) co_return unexpected(std::move(n.error()));
    if (*n == 0) co_return unexpected(early_eof());
    got += *n;
  }
  co_return Result<void, IoError>{};
}

}  // namespace

boost::asio::awaitable<Result<void, HandshakeError>> write_frame(rt::ByteStream& stream, ByteView message) {
  // The limit is checked before anything is written, so an oversized message leaves the stream
  // untouched.
  if (message.size() > noise::NOISE_MAX_MESSAGE) co_return unexpected(HandshakeError::from(noise::NoiseError::TooLarge));
  Bytes buf;
  buf.reserve(2 + message.size());
  // The length goes high byte first: 300 bytes gives 0x01, 0x2C, which read_frame turns back into
  // (1 << 8) | 44 = 300.
  buf.push_back(static_cast<std::uint8_t>(message.size() >> 8));
  buf.push_back(static_cast<std::uint8_t>(message.size()));
  buf.insert(buf.end(), message.begin(), message.end());
  auto w = co_await rt::write_all(stream, buf);
  if (!w) co_return unexpected(HandshakeError::from(std::move(w.error())));
  auto f = co_await stream.flush();
  if (!f) co_return unexpected(HandshakeError::from(std::move(f.error())));
  co_return Result<void, HandshakeError>{};
}

boost::asio::awaitable<Result<Bytes, IoError>> read_frame(rt::ByteStream& stream) {
  std::uint8_t head[2];
  auto h = co_await read_exactly(stream, head);
  if (!h) co_return unexpected(std::move(h.error()));
  // Two length bytes cap the body at 65535, which bounds the allocation a peer can cause. A length
  // of zero is valid and yields an empty body without another read.
  Bytes body((std::size_t{head[0]} << 8) | head[1], 0);
  if (!body.empty()) {
    auto b = co_await read_exactly(stream, body);
    if (!b) co_return unexpected(std::move(b.error()));
  }
  co_return body;
}

boost::asio::awaitable<Result<HandshakeOutcome, HandshakeError>> handshake_initiator(
    rt::ByteStream& stream, const noise::PrivateKey& own_static, const noise::PublicKey& peer_static) {
  auto hs = noise::new_handshake(noise::Pattern::IK, noise::Role::initiator, own_static, peer_static);
  if (!hs) co_return unexpected(HandshakeError::from(hs.error()));
  const std::uint8_t selector = static_cast<std::uint8_t>(Selector::Session);
  // Sent bare, without a length prefix, because the responder reads exactly one byte before its
  // first frame. The flush inside write_frame follows it.
  auto sw = co_await rt::write_all(stream, ByteView(&selector, 1));
  if (!sw) co_return unexpected(HandshakeError::from(std::move(sw.error())));
  auto m1 = hs->write_message({});
  if (!m1) co_return unexpected(HandshakeError::from(m1.error()));
  auto w = co_await write_frame(stream, *m1);
  if (!w) co_return unexpected(std::move(w.error()));
  auto m2 = co_await read_frame(stream);
  if (!m2) co_return unexpected(HandshakeError::from(std::move(m2.error())));
  auto payload = hs->read_message(*m2);
  if (!payload) co_return unexpected(HandshakeError::from(payload.error()));
  wipe(*payload);
  // The peer's key must be taken before into_transport, which consumes the handshake state.
  auto rs = hs->remote_static();
  if (!rs) co_return unexpected(HandshakeError::from(noise::NoiseError::HandshakeFailed));
  auto t = std::move(*hs).into_transport();
  if (!t) co_return unexpected(HandshakeError::from(t.error()));
  co_return HandshakeOutcome{*rs, {}, std::move(*t), true, true};
}

boost::asio::awaitable<Result<HandshakeOutcome, HandshakeError>> handshake_responder(
    rt::ByteStream& stream, const noise::PrivateKey& own_static) {
  std::uint8_t selector = 0;
  auto s = co_await read_exactly(stream, std::span<std::uint8_t>(&selector, 1));
  if (!s) co_return unexpected(HandshakeError::from(std::move(s.error())));
  // Checked before any handshake state is built or a frame is read; nothing is written back on a
  // mismatch.
  if (selector != static_cast<std::uint8_t>(Selector::Session))
    co_return unexpected(HandshakeError::bad_selector(selector));
  auto hs = noise::new_handshake(noise::Pattern::IK, noise::Role::responder, own_static, std::nullopt);
  if (!hs) co_return unexpected(HandshakeError::from(hs.error()));
  auto m1 = co_await read_frame(stream);
  if (!m1) co_return unexpected(HandshakeError::from(std::move(m1.error())));
  auto payload = hs->read_message(*m1);
  wipe(*m1);
  if (!payload) co_return unexpected(HandshakeError::from(payload.error()));
  wipe(*payload);
  auto m2 = hs->write_message({});
  if (!m2) co_return unexpected(HandshakeError::from(m2.error()));
  auto w = co_await write_frame(stream, *m2);
  if (!w) co_return unexpected(std::move(w.error()));
  co_return finish_handshake(std::move(*hs), false);
}

// Takes the handshake by value because the conversion uses it up. The pattern is also read
// beforehand, so the outcome can record whether it was IK.
Result<HandshakeOutcome, HandshakeError> finish_handshake(noise::Handshake handshake, bool initiator) {
  auto rs = handshake.remote_static();
  if (!rs) return unexpected(HandshakeError::from(noise::NoiseError::HandshakeFailed));
  const bool ik = handshake.pattern() == noise::Pattern::IK;
  auto t = std::move(handshake).into_transport();
  if (!t) return unexpected(HandshakeError::from(t.error()));
  return HandshakeOutcome{*rs, {}, std::move(*t), ik, initiator};
}

Opened open_incoming(noise::FrameReader& reader, noise::Transport& transport, ByteView received) {
  auto add = [](std::size_t a, std::size_t b) {
    // Saturates instead of wrapping, since a wrapped sum would reserve too little.
    return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
  };
  // Summed before push, while the new bytes are not yet in the reader and so count once.
  // Ciphertext is longer than its plaintext, so this is an upper bound and appending need not move
  // plaintext to a larger buffer.
  std::size_t room = add(reader.partial().size(), received.size());
  for (const auto& f : reader.frames()) room = add(room, f.size());
  Opened out;
  out.plaintext.reserve(room);
  reader.push(received);
  auto& frames = reader.frames();
  while (!frames.empty()) {
    Bytes body = std::move(frames.front());
    frames.pop_front();
    // Frames are opened in arrival order, as the cipher's nonce counts messages. After a failure
    // the loop stops, leaving later frames in the reader and earlier plaintext in the result.
    if (!transport.decrypt_into(body, out.plaintext)) {
      out.ok = false;
      break;
    }
  }
  return out;
}

}  // namespace vantor::session::channel
