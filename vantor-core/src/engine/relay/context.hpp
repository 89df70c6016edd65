#pragma once
// What relay management needs of the engine, in one shared record: every relay task
// holds a handle to it. The engine runtime builds it at start; tests build it from
// their own parts (a loopback relay, a memory hub, a collecting event sink).
//
// Lifetime: listener entries hold tasks that hold this record, so the engine empties
// the listener table at shutdown (connections_clear) to let it go.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "dbq/dbq.hpp"
#include "engine/relay/plan.hpp"
#include "engine/start.hpp"
#include "protocol/api_events.hpp"
#include "relay_client/listener.hpp"
#include "rt/channel.hpp"
#include "rt/semaphore.hpp"
#include "rt/watch.hpp"
#include "session/hub.hpp"

namespace vantor::engine::provision {
class RefreshMap;
}

namespace vantor::engine::relay {

using Clock = std::chrono::steady_clock;

// Fixed at engine start; the browser engine is the kind with the browser seams.
enum class HostKind : std::uint8_t { desktop = 0, mobile = 1, browser = 2 };

// The relay wake-up: holds at most one pending signal, so a signal given while the
// refresh task is busy makes its next wait return at once. Any thread may signal.
class RelayWake {
 public:
  struct Nudge {};
  explicit RelayWake(const rt::Executor& ex) : inbox_(rt::Inbox<Nudge>::bounded(ex, 1)) {}
  void signal() { inbox_->try_send(Nudge{}); }  // a full inbox already holds the signal
  // For the refresh task's wait only.
  rt::Inbox<Nudge>& inbox() { return *inbox_; }

 private:
  std::shared_ptr<rt::Inbox<Nudge>> inbox_;
};

// Delivers an engine event to every subscribed connection of at least `lowest` minor;
// never fails, never calls back into relay management.
using EventSink = std::function<void(const protocol::ipc::Event& event, protocol::api::Minor lowest)>;

// One engine-wide limiter shared by direct accepts, relayed accepts and relay pairing
// slots; taken without waiting.
inline constexpr std::size_t ACCEPT_PERMITS = 64;

struct Timings {
  Clock::duration refresh_interval = std::chrono::seconds(30);
  Clock::duration accept_answer = std::chrono::seconds(15);  // the relay's answer to ACCEPT
  Clock::duration selector = std::chrono::seconds(15);       // from the start of the selector read
  Clock::duration token_exchange = std::chrono::seconds(10);
  relay_client::listener::Timings listener{};
};

struct Context {
  rt::Runtime& rt;
  std::array<std::uint8_t, 32> static_public{};  // this device's; its peer id is derived from it
  dbq::DbRunner db;
  start::RelayContext relays;  // TLS for every relay connection, the listener and status tables
  std::shared_ptr<provision::RefreshMap> refresh_map;
  std::shared_ptr<RelayWake> wake;
  rt::WatchReceiver<bool> stop;  // changes (or loses its writer) when the engine stops
  rt::Semaphore accept_permits;
  session::hub::HubHandle hub;
  EventSink publish;
  HostKind host_kind = HostKind::desktop;
  // The browser seam: whether this mode keeps relay-issued tokens. Unset: it does.
  std::function<bool()> keeps_relay_tokens;
  // Installed only when the engine holds a relay-host hook.
  SuppliedRelayFilter supplied_filter;
  Timings timings;
  // The clocks; unset: the system's. Tests set their own times here.
  std::function<std::int64_t()> unix_seconds;
  std::function<Clock::time_point()> mono_now;
};

using ContextPtr = std::shared_ptr<Context>;

// Whole Unix seconds (0 before 1970) and the monotonic now, from the context's clocks.
std::int64_t wall_seconds(const Context& ctx);
Clock::time_point mono_now(const Context& ctx);

}  // namespace vantor::engine::relay
