#pragma once
// The protocol engine of one secure channel after its Noise handshake: the opening
// exchange (HELLO and CAPABILITIES each way), version check and capability
// negotiation, keep-alive, dead-peer detection, the mode and stream rules, and which
// transfer runs on which data stream. It does no I/O and reads no clock: the owner
// passes the time and one input, and carries out the returned actions in order.
//
// Trust: every received message comes from the peer; it has passed the decoder's
// shape checks, and this is where it is checked against the session's state.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "clock/timestamp.hpp"
#include "protocol/session_frame.hpp"
#include "protocol/session_msg.hpp"
#include "protocol/session_rules.hpp"

namespace vantor::session::channel {

using protocol::session::Message;
using TransferId = protocol::session::Id;

struct ChannelConfig {
  std::uint64_t platform = 0;
  std::string name;
  std::string client;
  std::uint64_t max_message_size = 1048576;
  std::uint64_t max_clipboard_size = 262144;
  std::uint64_t max_transfers = 4;
  std::uint64_t transfer_window = 67108864;
  bool clipboard = true;
  bool transfers = true;
  bool partial_resume = true;
  clock::Instant start{};  // when the attempt began; the opening exchange ends 15 s later
  bool responder = false;  // this device accepted the connection
  bool pairing = false;
};

enum class Phase : std::uint8_t { AwaitHello = 0, AwaitCapabilities = 1, Ready = 2, Closed = 3 };

struct Limits {
  std::uint64_t max_message_size = 0;
  std::uint64_t clipboard_limit = 0;
  std::uint64_t max_transfers = 0;
  std::uint64_t transfer_window = 0;
  bool clipboard = false;
  bool transfers = false;
  bool partial_resume = false;
};

struct SessionInfo {
  std::uint64_t platform = 0;
  std::string name;
  std::string client;
  std::vector<std::uint16_t> supported_majors;
  std::uint64_t time_ms = 0;
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  Limits negotiated;
};

struct SessionEndReason {
  enum class Kind : std::uint32_t { Local = 0, PeerFatal = 1, Refused = 2, DeadPeer = 3, PeerClosed = 4, Broken = 5 };
  Kind kind = Kind::Local;
  std::uint32_t code = 0;
  friend bool operator==(const SessionEndReason&, const SessionEndReason&) = default;
};
// "Local(E_TIMEOUT)", "PeerFatal(101)", "DeadPeer", ...
std::string to_text(const SessionEndReason& r);

struct SessionWarning {
  enum class Kind : std::uint8_t { ClockSkew = 0, PossibleDowngrade = 1 };
  Kind kind = Kind::ClockSkew;
  std::uint64_t peer_ms = 0;
  std::uint64_t local_ms = 0;
  friend bool operator==(const SessionWarning&, const SessionWarning&) = default;
};
std::string to_text(const SessionWarning& w);

enum class SendRefusal : std::uint8_t {
  WrongStream = 0,
  BadFlag = 1,
  WrongParity = 2,
  StreamNotOpen = 3,
  StreamClosed = 4,
  NotEstablished = 6,
  Invalid = 8,
  TooLarge = 9,
};

namespace action {
struct Deliver {
  Message message;
  std::uint32_t stream_id = 0;
  bool flag = false;
  std::uint8_t event = 0;  // 0 ordinary, 1 this OFFER opened the stream, 2 stream already closed
};
struct Send {
  Message message;
  std::uint32_t stream_id = 0;
  bool flag = false;
};
struct Established {
  SessionInfo info;
};
struct PeerError {
  std::uint32_t code = 0;
};
struct Warning {
  SessionWarning warning;
};
struct Close {
  SessionEndReason reason;
  bool immediate = false;  // close without flushing what is queued
};
}  // namespace action

using Action = std::variant<action::Deliver, action::Send, action::Established, action::PeerError,
                            action::Warning, action::Close>;
using Actions = std::vector<Action>;

class Channel {
 public:
  // The Channel in AwaitHello, and its first actions: Send HELLO, Send CAPABILITIES.
  static std::pair<Channel, Actions> create(ChannelConfig config, const clock::Timestamp& now);

  Actions recv(const clock::Timestamp& now, Message message, std::uint32_t stream_id, bool flag);
  // One Send action carrying the message, or why it may not be sent (nothing changes then).
  Result<action::Send, SendRefusal> send(const clock::Timestamp& now, std::uint32_t stream_id, bool flag,
                                         Message message);
  // Bytes arrived that complete no message yet: the peer is alive all the same. On a slow
  // link one large DATA message takes longer to cross than the 30 s dead-peer time.
  void bytes_received(const clock::Timestamp& now);
  Actions poll_event(const clock::Timestamp& now);
  std::optional<clock::Instant> next_deadline() const;
  // Closes with ERROR {code, fatal}; nothing when already closed.
  Actions close(std::uint32_t code);
  // The transport ended: closed without any action.
  void mark_closed() { phase_ = Phase::Closed; }
  // Transfers whose data stream is still open, in ascending stream-id order.
  std::vector<TransferId> open_transfers() const;

  Phase phase() const { return phase_; }
  const std::optional<Limits>& negotiated() const { return negotiated_; }
  // The largest payload accepted when decoding a received frame.
  std::uint64_t recv_limit() const { return negotiated_ ? negotiated_->max_message_size : 65536; }
  // The hub opens this device's streams here before it sends an OFFER.
  protocol::session::OpenStreams& streams() { return streams_; }
  const ChannelConfig& config() const { return config_; }

 private:
  explicit Channel(ChannelConfig config, const clock::Timestamp& now);
  Actions close_with(std::uint32_t code);
  Actions recv_hello(const clock::Timestamp& now, Message& m, std::uint32_t stream_id, bool flag);
  Actions recv_capabilities(Message& m, std::uint32_t stream_id, bool flag);
  Actions recv_ready(const clock::Timestamp& now, Message m, std::uint32_t stream_id, bool flag);
  void track_transfer(const Message& m, std::uint32_t stream_id);
  void forget_if_closed(std::uint32_t stream_id);

  ChannelConfig config_;
  Phase phase_ = Phase::AwaitHello;
  std::optional<protocol::session::Hello> peer_hello_;
  clock::Instant last_recv_;
  clock::Instant last_send_;
  protocol::session::OpenStreams streams_;
  std::optional<Limits> negotiated_;
  std::uint64_t ping_counter_ = 0;
  std::map<std::uint32_t, TransferId> transfer_streams_;  // open transfer streams only
};

// A received frame that cannot be decoded closes the channel with the error's code.
Actions close_event(Channel& channel, const protocol::session::FrameError& failure);

}  // namespace vantor::session::channel
