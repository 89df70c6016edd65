#pragma once
// Session frames: a 10-byte header (type, flags, stream id, payload length; integers
// big-endian) followed by one message's canonical CBOR payload.
//
// Receive path: reserve_frame() each decrypted chunk into the session's RecvBuffer, then
// take_from_buffer() until it answers Incomplete (an empty optional) or an error, and
// check every frame's stream rules (protocol/session_rules.hpp) before acting on it.
// Send path: check_stream_send(), then encode_message().
//
// Trust: the bytes come from the peer after decryption. A header announcing more than
// the buffer's limit is refused before anything is reserved for it, and the limit is
// always our own: see RecvBuffer.
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <optional>
#include <span>

#include "protocol/decode_error.hpp"
#include "protocol/error_code.hpp"
#include "protocol/session_msg.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace vantor::protocol::session {

inline constexpr std::size_t HEADER_LEN = 10;
// What a receive buffer accepts until the capability exchange has completed.
inline constexpr std::uint64_t INITIAL_RECV_LIMIT = 65536;

struct FrameHeader {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;  // 0 or 1
  std::uint32_t stream_id = 0;
  std::uint32_t payload_length = 0;
  bool end_of_stream() const noexcept { return (flags & 1) != 0; }
};

struct Frame {
  Message message;
  std::uint32_t stream_id = 0;
  bool end_of_stream = false;
  std::uint64_t consumed = 0;  // received frames: 10 + payload length
};

// A decode error (numbers 0..9 as DecodeError's kinds), or BadFlags (10) or TooLarge (11).
struct FrameError {
  enum class Kind : std::uint8_t { Decode, BadFlags, TooLarge };

  Kind kind = Kind::Decode;
  DecodeError decode;        // Decode
  std::uint64_t length = 0;  // TooLarge: the payload length
  std::uint64_t limit = 0;   // TooLarge: the limit it exceeds

  static FrameError from_decode(DecodeError e) noexcept;
  static FrameError bad_flags() noexcept;
  static FrameError too_large(std::uint64_t length, std::uint64_t limit) noexcept;

  // The variant's number: a decode error's kind (0..9), BadFlags 10, TooLarge 11.
  std::uint8_t number() const noexcept;
  // The code a receiver ends the session with: E_PROTOCOL_VIOLATION for bad flags,
  // E_FRAME_TOO_LARGE for an oversized payload, E_UNKNOWN_MESSAGE for an unknown
  // type, E_PROTOCOL_VIOLATION for everything else.
  ErrorCode session_code() const noexcept;

  friend bool operator==(const FrameError&, const FrameError&) = default;
};
std::ostream& operator<<(std::ostream& os, const FrameError& e);

// A decoded frame, or an empty optional when more bytes are needed (nothing consumed).
using FrameRead = Result<std::optional<Frame>, FrameError>;

// Flags first, then the length against the limit, then the type.
Result<FrameHeader, FrameError> read_header(std::span<const std::uint8_t, HEADER_LEN> header,
                                            std::uint64_t limit) noexcept;

// The first frame of the bytes; anything after it is not looked at.
FrameRead decode_frame(ByteView bytes, std::uint64_t limit);

// Decrypted session bytes waiting to become frames, and the largest payload accepted.
// The limit is this side's own: 65536 until the capability exchange, then the size we
// announced as capability 1. The peer's announcement never sets it, so a peer cannot
// make us reserve more than we accept. The bytes may hold secrets: every release of
// storage (growth, destruction) and every consumed frame is zeroed first.
class RecvBuffer {
 public:
  RecvBuffer() = default;
  RecvBuffer(const RecvBuffer&) = delete;
  RecvBuffer& operator=(const RecvBuffer&) = delete;
  ~RecvBuffer();

  std::uint64_t limit() const noexcept { return limit_; }
  // own_max_message_size: the capability 1 that THIS side announced.
  void set_limit(std::uint64_t own_max_message_size) noexcept { limit_ = own_max_message_size; }

  // The bytes held after a large DATA frame that is being filled in place.
  ByteView bytes() const noexcept { return buf_; }
  std::size_t size() const noexcept { return buf_.size(); }
  std::size_t capacity() const noexcept { return buf_.capacity(); }

 private:
  template <class Spent>
  friend void reserve_frame_parts(RecvBuffer& buffer, ByteView chunk, Spent&& spent);
  friend FrameRead take_from_buffer(RecvBuffer& buffer);
  void grow_to(std::size_t capacity);
  // Starts a direct DATA frame when the next frame is a large DATA frame in the layout
  // our encoder writes and buf_ holds no more than its heads; the bytes of chunk used.
  std::size_t start_direct(ByteView chunk);

  // Large DATA frames, whose file bytes are copied straight into their own buffers as
  // they come (the one copy; the receiver writes from that buffer). They come before
  // everything in buf_, and only the last may still be filling (buf_ is empty then).
  struct Direct {
    FrameHeader header;
    std::uint64_t offset = 0;
    Bytes data;
    std::size_t filled = 0;
  };
  std::deque<Direct> direct_;
  Bytes buf_;
  std::uint64_t limit_ = INITIAL_RECV_LIMIT;
};

// Appends a chunk; once the front frame's header is complete and valid under the
// limit, first reserves room for that whole frame (one exact reservation).
void reserve_frame(RecvBuffer& buffer, ByteView chunk);
// The same, then wipes every byte of chunk that went into the buffer's own copy (frame
// heads, control frames, small frames). Only the payload bytes of large DATA frames,
// which went straight into that frame's buffer, are left in chunk: file bytes, which
// that buffer keeps unwiped too.
void reserve_frame_wiping(RecvBuffer& buffer, std::span<std::uint8_t> chunk);
// Decodes the front frame under the buffer's limit and removes its bytes on success.
// Incomplete and errors leave the buffer unchanged.
FrameRead take_from_buffer(RecvBuffer& buffer);

// The whole frame, allocated once at its final size. Refuses a message that breaks
// its field rules (Decode) or whose payload would not fit in 32 bits (TooLarge).
Result<Bytes, FrameError> encode_message(const Message& m, std::uint32_t stream_id, bool end_of_stream);
// What encode_message puts before a DATA frame's file bytes (header and CBOR heads), so
// that the bytes can be sealed where they lie: this followed by d.data is that frame.
Result<Bytes, FrameError> encode_data_head(const TransferData& d, std::uint32_t stream_id, bool end_of_stream);

}  // namespace vantor::protocol::session
