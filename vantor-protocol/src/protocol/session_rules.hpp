#pragma once
// Which message may travel on which stream of a session, when a frame must carry the
// end-of-stream flag, and the check of the capabilities a peer announces.
//
// Stream 0 is the control stream; every other stream carries one transfer and is
// opened by the side that sends the file. Each side opens ids of its own parity, so the
// two never collide: role bit 0 opens 1, 3, 5, ...; role bit 1 opens 2, 4, 6, ...
// The checks keep no state but the caller's OpenStreams, owned by the session's task.
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "protocol/session_msg.hpp"
#include "util/result.hpp"

namespace vantor::protocol::session {

// What the receiver does with a frame that passed the rules.
enum class StreamVerdict : std::uint8_t {
  Deliver,
  Opened,  // a MSG_TRANSFER_OFFER opened a new peer stream
  Stale,   // the stream was open once and is closed now: drop the message
};
// A received frame that breaks the rules (the session ends with E_PROTOCOL_VIOLATION).
enum class StreamViolation : std::uint8_t { WrongStreamClass, EndFlag, UnknownStream };
// Why a frame may not be sent.
enum class SendRefusal : std::uint8_t {
  WrongStreamClass,
  EndFlag,
  PeerStream,  // an offer on a stream the peer opened
  NotOpened,
  AlreadyClosed,
};

class OpenStreams {
 public:
  // The two sides of a session hold different role bits (0 or 1).
  explicit OpenStreams(std::uint8_t role_bit) noexcept : role_bit_(role_bit & 1) {}

  // Opens the next stream id of our parity; none once the 32-bit ids are used up.
  std::optional<std::uint32_t> open_local();
  // Forgets a stream without a closing frame (the session gave up on the transfer).
  void close(std::uint32_t id) { open_.erase(id); }

  bool is_open(std::uint32_t id) const { return open_.count(id) != 0; }
  // Whether this side opens the id (as opposed to the peer).
  bool is_local(std::uint32_t id) const noexcept { return ((role_bit_ ^ id) & 1) != 0; }
  std::uint8_t role_bit() const noexcept { return role_bit_; }
  std::uint32_t highest_peer() const noexcept { return highest_peer_; }
  std::uint32_t highest_local() const noexcept { return highest_local_; }
  const std::set<std::uint32_t>& open_ids() const noexcept { return open_; }

 private:
  friend Result<StreamVerdict, StreamViolation> check_stream(OpenStreams&, std::uint32_t, bool, const Message&);
  friend Result<void, SendRefusal> check_stream_send(OpenStreams&, std::uint32_t, bool, const Message&);
  std::uint32_t highest_of_side(std::uint32_t id) const noexcept { return is_local(id) ? highest_local_ : highest_peer_; }

  std::uint8_t role_bit_;
  std::uint32_t highest_peer_ = 0;
  std::uint32_t highest_local_ = 0;
  std::set<std::uint32_t> open_;
};

// A frame that rightly carries the end-of-stream flag closes its stream before the
// result is returned; a refused offer that only broke the flag rule stays recorded.
Result<StreamVerdict, StreamViolation> check_stream(OpenStreams& streams, std::uint32_t stream_id,
                                                    bool end_of_stream, const Message& m);
Result<void, SendRefusal> check_stream_send(OpenStreams& streams, std::uint32_t stream_id, bool end_of_stream,
                                            const Message& m);

// The largest payload this side accepts, announced as its capability 1.
inline constexpr std::uint64_t LOCAL_MAX_MESSAGE_SIZE = 1048576;

// The seven capabilities every peer announces. Capability 1 is the largest payload the
// announcing side accepts.
struct CapabilitySet {
  std::uint64_t max_message_size = 0;    // 1
  bool clipboard = false;                // 2
  std::uint64_t max_clipboard_size = 0;  // 3
  bool transfers = false;                // 4
  bool partial_resume = false;           // 5
  std::uint64_t max_transfers = 0;       // 6
  std::uint64_t transfer_window = 0;     // 7
};

struct CapabilityError {
  enum class Kind : std::uint8_t { Missing = 0, WrongKind = 1, UnsupportedCritical = 3 };
  Kind kind = Kind::Missing;
  std::uint16_t id = 0;
  friend bool operator==(const CapabilityError&, const CapabilityError&) = default;
};

// Reads a received capability list (in received order). Unknown ids are ignored
// unless marked critical.
Result<CapabilitySet, CapabilityError> check_options(const std::vector<Capability>& entries);

// What this side announces, none of it critical: capability 1 is
// LOCAL_MAX_MESSAGE_SIZE, 4 and 5 the low and high byte of `feature_bits` as flags.
Capabilities own_capabilities(std::uint64_t max_clipboard_size, std::uint16_t feature_bits);

}  // namespace vantor::protocol::session
