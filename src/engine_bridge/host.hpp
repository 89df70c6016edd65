#pragma once
// Starting the engine host: the one task per desktop process that owns the engine
// link. It runs the engine inside this process, or attaches to a background engine of
// this account when that one holds the state directory, keeps the connection,
// reconnects, serves every bridge command, and applies engine events to the view
// model and the event sink.
//
//   auto bridge = engine_bridge::spawn_host(rt, engine_bridge::HostConfig{}, sink);
//   ...                                      // at exit:
//   co_await bridge->shutdown();             // engine stopped in order, or 15 s passed
//
// The sink is called from the host task only, one call at a time.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "engine_bridge/bridge.hpp"
#include "engine_view/events.hpp"
#include "ipc/endpoint.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"

namespace brindlex::engine_bridge {

inline constexpr std::string_view DESKTOP_CLIENT_NAME = "vantor-desktop/0.8.6";

struct HostConfig {
  std::string client_name{DESKTOP_CLIENT_NAME};  // into the embedded engine's start options
  std::chrono::steady_clock::duration pipe_deadline = std::chrono::seconds(10);
  std::chrono::steady_clock::duration reconnect_base = std::chrono::seconds(1);
  // Every environment read of the host and the embedded start goes through it.
  vantor::ipc::endpoint::Lookup env = vantor::ipc::endpoint::process_environment;
  bool system_clipboard = true;  // the embedded engine gets the X11 clipboard backend
  bool discovery = true;         // false: discovery off whatever config.toml says
};

struct HostHandle {
  std::shared_ptr<EngineBridge> bridge;
  vantor::rt::TaskHandle task;  // ends after Shutdown, or when every bridge copy is gone
};

// Creates the view model (the starting snapshot, revision 0), the clipboard activity
// log and the command channel, and spawns the host task on the runtime.
HostHandle spawn_host(vantor::rt::Runtime& rt, HostConfig config, std::shared_ptr<engine_view::EngineEventSink> sink);

}  // namespace brindlex::engine_bridge
