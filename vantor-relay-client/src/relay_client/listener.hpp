#pragma once
// The relay listener: keeps this device reachable through one relay. It holds a
// control connection open, registers the rendezvous tokens under which paired peers
// may dial us (TOKEN_SET), keeps the connection alive with pings, hands every
// announced connection (INCOMING) to its owner, and reconnects with a jittered,
// growing back-off whenever a connection fails or ends. It never gives up while its
// owner keeps it.
//
//   spawn -> control_task: [status Connecting] control_loop [status Disconnected] back-off ...
//   control_loop: connect -> TOKEN_SET (at most 9 a minute) -> TOKEN_SET_ACK ->
//                 INCOMING / pings / commands ... until an error, a Reconnect or the end
//
// Trust: everything on the control connection comes from the relay; announcements
// are handed on as they came, for the owner to check against its own tokens.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "protocol/relay_control.hpp"
#include "relay_client/connect.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "rt/watch.hpp"

namespace vantor::relay_client::listener {

using Clock = std::chrono::steady_clock;

enum class Status : std::uint8_t { Connecting = 0, Registered = 1, Disconnected = 2 };
enum class Failure : std::uint8_t { Unreachable = 0, TlsFailure = 1, TokenRefused = 2, RelayError = 3 };
// The failure class of an error that ended a connection attempt or a connection.
Failure classify(const relay_client::RelayError& e);

struct Decline {
  protocol::relay::Reason reason;
  protocol::relay::ConnectionId connection_id{};
};
struct Reconnect {};
using Command = std::variant<Decline, Reconnect>;

// The payload of one INCOMING: connection id, the token the peer dialled, the data
// subprotocol. The token wipes itself when the announcement is dropped.
using Announcement = protocol::relay::Incoming;
using TokenList = std::vector<protocol::relay::Token>;

// The listener's time constants; tests shrink them.
struct Timings {
  Clock::duration ping_period = std::chrono::seconds(30);
  Clock::duration silence = std::chrono::seconds(70);
  Clock::duration send_limit = std::chrono::seconds(10);
  Clock::duration listen_window = std::chrono::seconds(60);
  std::size_t listen_max = 9;  // TOKEN_SET messages within one window
  Clock::duration backoff_unit = std::chrono::seconds(1);
  Clock::duration open_deadline = connect::OPEN_DEADLINE;
  // The time the connection's deadlines (silence, pings, token-set spacing) are kept
  // in; empty: the steady clock. Tests move it ahead of the steady clock, never behind.
  std::function<Clock::time_point()> clock;
};

// b = unit * 2^min(step, 16), at most 60 units; the delay is b/2 plus (b/2 * (r mod 1001)) / 1000.
Clock::duration backoff_delay(std::uint32_t step, std::uint16_t random, Clock::duration unit = std::chrono::seconds(1));

struct SharedTarget {
  RelayTarget target;
  RelayTls tls;
};

// Stops the listener's task at once; the connection in progress is dropped.
class TaskHandle {
 public:
  void abort() const;
  bool finished() const;

  struct State;
  std::shared_ptr<State> state;
};

struct ListenerHandle {
  std::shared_ptr<const SharedTarget> target;
  rt::Sender<Command> commands;  // dropping every copy ends the listener
  rt::WatchReceiver<Status> status;
  rt::WatchReceiver<std::optional<Failure>> failure;
  rt::WatchReceiver<std::uint32_t> failed_attempts;
  TaskHandle task;
  rt::Receiver<Announcement> incoming;  // at most 32 waiting; the surplus is declined as busy
};

ListenerHandle spawn(const rt::Executor& ex, RelayTls tls, RelayTarget target, rt::WatchReceiver<TokenList> tokens,
                     Timings timings = {});

}  // namespace vantor::relay_client::listener
