#pragma once
// The start of every session stream: the selector byte, then the Noise IK handshake
// in 2-byte length-prefixed frames (dialer = initiator, acceptor = responder), then
// transport frames. The responder completes with any initiator whose handshake is
// valid; whether its key belongs to a trusted peer is the hub's decision.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "noise/noise.hpp"
#include "rt/byte_stream.hpp"
#include "util/io_error.hpp"
#include "util/result.hpp"

namespace vantor::session::channel {

enum class Selector : std::uint8_t { Pairing = 1, Session = 2 };

struct HandshakeError {
  enum class Kind : std::uint8_t { BadSelector = 0, Noise = 1, Io = 2 };
  Kind kind = Kind::Io;
  std::uint8_t selector = 0;               // BadSelector: the byte read
  noise::NoiseError noise = noise::NoiseError::Setup;  // Noise
  IoError io;                              // Io

  static HandshakeError bad_selector(std::uint8_t b) { return {Kind::BadSelector, b, {}, {}}; }
  static HandshakeError from(noise::NoiseError e) { return {Kind::Noise, 0, e, {}}; }
  static HandshakeError from(IoError e) { return {Kind::Io, 0, {}, std::move(e)}; }
};

// Run once by the hub when the session becomes established with a trusted peer, given
// that peer's id (raises a QUIC connection's receive window, for example).
using OnEstablished = std::function<void(const std::string& peer_id)>;

struct HandshakeOutcome {
  noise::PublicKey peer_static{};
  OnEstablished on_established;
  noise::Transport transport;
  bool ik = true;
  bool initiator = false;
};

// Frames shared with pairing.
boost::asio::awaitable<Result<void, HandshakeError>> write_frame(rt::ByteStream& stream, ByteView message);
// The body of the next frame; a stream that ends inside it fails with "early eof".
boost::asio::awaitable<Result<Bytes, IoError>> read_frame(rt::ByteStream& stream);

boost::asio::awaitable<Result<HandshakeOutcome, HandshakeError>> handshake_initiator(
    rt::ByteStream& stream, const noise::PrivateKey& own_static, const noise::PublicKey& peer_static);
// Reads the selector itself (the acceptor's peeked byte comes again first).
boost::asio::awaitable<Result<HandshakeOutcome, HandshakeError>> handshake_responder(
    rt::ByteStream& stream, const noise::PrivateKey& own_static);

Result<HandshakeOutcome, HandshakeError> finish_handshake(noise::Handshake handshake, bool initiator);

struct Opened {
  Bytes plaintext;  // of every frame opened before a failure
  bool ok = true;
};
// Reassembles and opens the transport frames completed by newly received bytes.
Opened open_incoming(noise::FrameReader& reader, noise::Transport& transport, ByteView received);

}  // namespace vantor::session::channel
