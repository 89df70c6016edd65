#pragma once
// The engine event sink: where what the engine reports becomes what the user sees. The
// bridge's host task calls it one operation at a time; each emits its web-view event,
// and a new snapshot also refreshes the tray, runs the update notice's once-per-run
// offer check and drops a default target that is no longer a paired device. Offers and
// received clipboard text may show a desktop notification. Emit failures are dropped.
#include <memory>

#include "commands/handler.hpp"
#include "engine_view/events.hpp"
#include "notifications/notify.hpp"

namespace brindlex::tray {
class ThemeSource;
}

namespace brindlex::commands {

struct SinkEnv {
  shell::AppHandle& app;
  AppStates& states;
  send_flow::SendHost& send_host;
  tray::ThemeSource& theme;
  std::shared_ptr<notify::Notifier> notifier;
};

std::shared_ptr<engine_view::EngineEventSink> make_event_sink(SinkEnv env);

}  // namespace brindlex::commands
