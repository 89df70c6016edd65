#pragma once
// One engine inside this process: claims its state directory, assembles the stores,
// the session hub, the transfer and clipboard engines, discovery and the dialer into
// one record, runs the long-lived tasks, publishes events to local clients, and stops
// again. Every task, request context and job holds a clone of the handle; the record
// goes with the last clone, and with it engine.lock.
//
// Lock order: reconcile (async) before the transfer mutex and the state.db mutex;
// the reload lock (async) before state.db and then the peer table; conditions before
// the event hub's list, the list before a connection's queue. No blocking mutex is
// held across an await.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/events.hpp"
#include "engine/start.hpp"
#include "protocol/api_records.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"
#include "state/claim.hpp"
#include "state/damage.hpp"
#include "state/error.hpp"
#include "util/named_mutex.hpp"
#include "util/socket_addr.hpp"

namespace vantor::engine {

struct EngineParts;  // what the running engine holds; defined in engine_parts.hpp

class EngineRecord;
using Engine = std::shared_ptr<EngineRecord>;

// The state directory claim's stage, or AFTER_CLAIM for anything later.
inline constexpr std::uint8_t AFTER_CLAIM = 255;

struct StartError {
  enum class Kind : std::uint8_t { State, Transport, Transfer, Relay };
  Kind kind = Kind::State;
  // State; for the others, the state.db error beneath the component's failure if any.
  std::optional<state::StateError> state;
  std::string text;                  // the others: the component's display text
  std::uint8_t stage = AFTER_CLAIM;  // meaningful for State only

  static StartError of_state(state::StateError e, std::uint8_t stage = AFTER_CLAIM);
  static StartError of(Kind kind, std::string text, std::optional<state::StateError> beneath = std::nullopt);
  std::string display() const;
};

class EngineRecord {
 public:
  explicit EngineRecord(rt::Runtime& rt);
  ~EngineRecord();
  EngineRecord(const EngineRecord&) = delete;
  EngineRecord& operator=(const EngineRecord&) = delete;

  rt::Runtime& runtime;
  std::string agent;
  std::string peer_id;      // this device's
  std::string fingerprint;  // 32 lowercase hex characters
  std::uint64_t platform = 1;
  std::uint64_t event_buffer_limit = ipc::DEFAULT_EVENT_BUFFER_LIMIT;
  Host host = Host::Desktop;
  bool daemon = false;
  std::filesystem::path state_dir;
  SocketAddr local_address;  // where the QUIC endpoint listens

  events::EventHubPtr events;
  std::shared_ptr<Conditions> conditions;
  // Trips when a query or the background check finds state.db damaged; from then on
  // state.db is not used again, and the host is to stop the engine.
  std::shared_ptr<state::DamageLatch> damage;
  Mutexed<std::string> display_name{"display name mutex"};

  // The assembled parts; see engine_parts.hpp.
  std::unique_ptr<EngineParts> parts;

  // Registers a task just started; handles of finished tasks are let go on the way.
  void track_task(rt::TaskHandle handle);
  std::size_t task_count();
  // True once shutdown began: a dial, a reconcile pass, a refresh starts no more work.
  bool shutting_down() const;

 private:
  friend boost::asio::awaitable<void> shutdown(Engine engine);
  friend struct EngineOpen;
  Mutexed<std::vector<rt::TaskHandle>> tasks_{"task list mutex"};
  Mutexed<std::optional<state::EngineLock>> lock_file_{"engine lock mutex"};
};

// Starts an engine inside the asynchronous runtime that will own its tasks. The
// desktop host passes no browser seams; the others keep their seams for later.
// (`engine::start` names the start helpers' namespace, hence the longer name.)
boost::asio::awaitable<Result<Engine, StartError>> start_engine(rt::Runtime& rt, StartOptions options);

// Stops the engine's parts in order and gives the state directory back. Never fails;
// a second call is a no-op apart from repeating the stop signals. Must not run on one
// of the engine's own tasks.
boost::asio::awaitable<void> shutdown(Engine engine);

}  // namespace vantor::engine

namespace vantor::engine::api {

// One local connection's view of the engine: its frame queue, subscription mask
// (bit k: event kind k) and negotiated minor (all bits set until hello; set once).
struct RequestContext {
  Engine engine;
  ipc::FrameQueuePtr queue;
  std::shared_ptr<std::atomic<std::uint32_t>> mask;
  std::shared_ptr<std::atomic<std::uint32_t>> minor;
};

}  // namespace vantor::engine::api

namespace vantor::engine {

// A fresh request context, registered with the engine's event hub (weakly).
api::RequestContext start_helper(const Engine& engine);

}  // namespace vantor::engine
