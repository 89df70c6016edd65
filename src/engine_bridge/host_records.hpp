#pragma once
// What the host task, the embedded start, the attach attempt, the connection loop, the
// dispatcher and the failed phase hand each other. Internal to the bridge.
#include <chrono>
#include <memory>
#include <optional>
#include <variant>

#include "engine/engine.hpp"
#include "engine_bridge/bridge.hpp"
#include "engine_bridge/commands.hpp"
#include "engine_bridge/host.hpp"
#include "engine_view/events.hpp"
#include "ipc/client.hpp"
#include "ipc/server.hpp"
#include "rt/channel.hpp"
#include "util/log.hpp"
#include "util/socket_addr.hpp"

namespace vantor::keystore_os {
class StoreCalls;
}

namespace brindlex::engine_bridge {

inline constexpr std::string_view LOG = "brindlex_desktop::engine_bridge";

using engine_view::FailureKind;
using engine_view::StartFailure;

struct BridgeShared {
  std::shared_ptr<ViewModel> view;
  std::shared_ptr<ClipboardLog> activity;
  vantor::rt::Receiver<BridgeCommand> commands;
  std::shared_ptr<engine_view::EngineEventSink> sink;
  std::optional<vantor::engine::Engine> reset_context;  // the embedded engine, while it serves
  vantor::rt::Runtime* rt = nullptr;
};

// A failure the host builds itself: no detail, no hint, no reset offer.
inline StartFailure plain_failure(std::string code, FailureKind kind) {
  return StartFailure{kind, std::move(code), std::nullopt, std::nullopt, false, false};
}

struct Embedded {
  vantor::ipc::client::Client client;
  std::optional<vantor::ipc::server::Server> server;
  vantor::SocketAddr listen;
  vantor::engine::Engine engine;
};
struct Attached {
  vantor::ipc::client::Client client;
};
using EngineConnection = std::variant<Embedded, Attached>;

namespace outcome {
struct Embedded {
  engine_bridge::Embedded connection;
};
struct Attach {};
// A failure may leave calls into the system key store running (waiting on its prompt):
// they are given up once the failure is left behind.
struct AttachOnce {
  StartFailure failure;
  std::shared_ptr<vantor::keystore_os::StoreCalls> key_store_calls{};
};
struct Failed {
  StartFailure failure;
  std::shared_ptr<vantor::keystore_os::StoreCalls> key_store_calls{};
};
}  // namespace outcome
using StartOutcome = std::variant<outcome::Embedded, outcome::Attach, outcome::AttachOnce, outcome::Failed>;

namespace loop_exit {
struct Shutdown {
  cmd::Reply<Ack> reply;
};
struct StopForUpdate {
  cmd::Reply<Ack> reply;
};
struct Switch {
  EngineConnection connection;
};
struct Restart {};
struct Failed {
  StartFailure failure;
};
}  // namespace loop_exit
using LoopExit = std::variant<loop_exit::Shutdown, loop_exit::StopForUpdate, loop_exit::Switch, loop_exit::Restart,
                              loop_exit::Failed>;

// Answers a command that nothing can serve now with its family's unavailable answer;
// Retry, InstallFailed and the rest are left to the caller (returns false for them).
bool answer_unavailable(BridgeCommand& command);

}  // namespace brindlex::engine_bridge

namespace brindlex::engine_bridge::host {

StartFailure classify_start_error(const vantor::state::StateError& e);
// The failure page for state.db found damaged while the engine ran: the same page and
// the same log line as when the start finds it.
StartFailure damaged_failure(const vantor::state::StateError& e, const std::filesystem::path& state_dir);
boost::asio::awaitable<StartOutcome> start_embedded(const HostConfig& config, vantor::rt::Runtime& rt);

namespace attach {
struct Connected {
  vantor::ipc::client::Client client;
};
struct NotDaemon {};
struct Unreachable {
  bool pipe_missing = false;
};
struct Failed {
  StartFailure failure;
};
}  // namespace attach
using AttachOutcome = std::variant<attach::Connected, attach::NotDaemon, attach::Unreachable, attach::Failed>;
boost::asio::awaitable<AttachOutcome> connect_daemon(vantor::ipc::endpoint::Endpoint endpoint);

// The wait before reconnect attempt n: base × min(2^(n−1), 15).
vantor::rt::Clock::duration reconnect_delay(vantor::rt::Clock::duration base, std::uint32_t n);

// Failure for an endpoint name that could not be formed.
StartFailure pipe_name_failure(const vantor::ipc::endpoint::EndpointError& e);

boost::asio::awaitable<LoopExit> connection_loop(EngineConnection connection, BridgeShared& shared,
                                                 const HostConfig& config);
boost::asio::awaitable<void> run_host(HostConfig config, BridgeShared shared);

}  // namespace brindlex::engine_bridge::host
