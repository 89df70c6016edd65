#pragma once
// The server side of direct connections: one loop takes incoming QUIC attempts, admits
// them per source and within 64 permits (shared with the relay accept path), and gives
// each its own task that completes the handshake, accepts the one stream and reads the
// selector byte, all within 15 s of the task's start, then hands the stream on:
//   selector 2 -> the session hub's accept task (with the receive-window upgrade,
//                 and the source reported once the peer proved to be a trusted one)
//   selector 1 -> the open invitation's inviter session, if there is one
//   anything else, or a failure -> dropped
// Silent: nothing is logged, nothing is written to the stream. A refused attempt
// costs one close packet (CONNECTION_REFUSED) and no connection state.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "rt/byte_stream.hpp"
#include "rt/runtime.hpp"
#include "rt/semaphore.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"
#include "session/hub.hpp"
#include "transport/quic.hpp"
#include "util/socket_addr.hpp"

namespace vantor::engine::accept {

inline constexpr std::size_t MAX_ACCEPTING_CONNECTIONS = 64;
inline constexpr std::chrono::seconds ACCEPT_TIMEOUT{15};

enum class StreamSelector : std::uint8_t { Pairing = 1, Session = 2 };

// A pairing stream on its way to the inviter session; its first read gives the selector.
struct PairingStream {
  std::unique_ptr<rt::ByteStream> stream;
  rt::Clock::time_point started;
  rt::Permit permit;
  SocketAddr source;  // the peer's IP address, port 0
};

// The pairing manager's side of the hand-over: starts the inviter session when an
// invitation is open; otherwise drops the stream, which frees its permit.
class InviterSessions {
 public:
  virtual ~InviterSessions() = default;
  virtual void start_if_open(PairingStream stream) = 0;
};

struct AcceptSetup {
  transport::quic::Endpoint endpoint;
  rt::Semaphore permits;
  rt::WatchReceiver<bool> stop;            // any publish, or the writer going, means stop
  session::hub::HubHandle hub;
  std::shared_ptr<InviterSessions> pairing;  // none: pairing streams are dropped
  std::chrono::milliseconds accept_timeout = ACCEPT_TIMEOUT;  // tests shorten it
  // Told the source of every session that came up with a trusted peer: our peers dial
  // from the socket they listen on, so it is where this one can dial them back. Runs on
  // the hub's task: it must only hand the work on.
  std::function<void(const std::string& peer_id, const SocketAddr& source)> observed{};
};

// Spawns the loop; it ends on stop or when the endpoint closes. Connection tasks it
// started carry on until their own deadline or hand-over.
rt::TaskHandle spawn_accept_loop(rt::Runtime& rt, AcceptSetup setup);

}  // namespace vantor::engine::accept
