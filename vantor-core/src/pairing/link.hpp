#pragma once
// The framed, encrypted message link of one pairing attempt after its Noise XX
// handshake: a session channel in pairing mode over the attempt's byte stream. Every
// call that makes the channel act writes those actions before it returns; deadlines
// are arguments. Flow: open -> recv (Established) -> send/recv ... -> abort or close.
//
// Trust: everything received comes from a device that has only proven its static key;
// the channel checks each message against the pairing rules before it is delivered.
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "noise/noise.hpp"
#include "protocol/session_frame.hpp"
#include "rt/byte_stream.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "session/channel.hpp"

namespace vantor::pairing::link {

constexpr std::size_t PAIRING_READ_BUFFER_SIZE = 131072;
constexpr std::size_t PAIRING_CLOSE_SCRATCH_SIZE = 512;
constexpr auto PAIRING_WRITE_TIMEOUT = std::chrono::seconds(30);
constexpr auto PAIRING_CLOSE_WAIT = std::chrono::seconds(2);

struct LinkEvent {
  // Woken: the caller's wake-up inbox gave a value (carried in `woken`).
  enum class Kind : std::uint8_t { Established, Message, Closed, Ended, Failed, TimedOut, Woken };
  Kind kind = Kind::Failed;
  std::optional<protocol::session::Message> message;  // Message
  std::uint32_t stream_id = 0;
  bool flag = false;
  session::channel::SessionEndReason reason;  // Closed
  std::uint8_t woken = 0;
};

// What else a waiting recv listens to (a user's decision, an invitation's change).
using WakeInbox = rt::Inbox<std::uint8_t>;

class PairingLink {
 public:
  struct Impl;
  // The channel settings carry the role (responder = inviter), pairing = true and the
  // instant the attempt began; the link sets pairing itself.
  static boost::asio::awaitable<std::unique_ptr<PairingLink>> open(std::unique_ptr<rt::ByteStream> stream,
                                                                   noise::Transport transport,
                                                                   session::channel::ChannelConfig settings);
  // Turns an attempt away after the handshake: a fatal ERROR with the code as the first
  // message, then the close.
  static boost::asio::awaitable<void> refuse(std::unique_ptr<rt::ByteStream> stream, noise::Transport transport,
                                             session::channel::ChannelConfig settings, std::uint32_t code);

  explicit PairingLink(std::unique_ptr<Impl> impl);
  ~PairingLink();
  PairingLink(const PairingLink&) = delete;
  PairingLink& operator=(const PairingLink&) = delete;

  boost::asio::awaitable<Result<void, session::channel::SendRefusal>> send(protocol::session::Message message);
  // With `wake`, a value arriving there while recv waits ends the wait as Woken; the
  // two sources have no priority over each other.
  boost::asio::awaitable<LinkEvent> recv(std::optional<rt::Clock::time_point> deadline, WakeInbox* wake = nullptr);
  boost::asio::awaitable<void> abort(std::uint32_t code);
  boost::asio::awaitable<void> close();
  bool failed() const;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantor::pairing::link
