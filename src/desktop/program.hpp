#pragma once
// The desktop process wired together: the application states that commands, the tray
// and the send flow look up, the set-up hook that creates them once the shell's loop
// runs, the window's close, drop and exit handling, and what a later start of the
// program does. GTK stays behind shell::Shell.
//
// Threads: setup(), the window handlers and on_exit_requested run on the main thread;
// on_second_instance on a runtime thread (the shell hops to the main thread itself).
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/env.hpp"
#include "shell/shell.hpp"

namespace brindlex::update_notice {
struct InstanceHandover;
}

namespace vantor::rt {
class Runtime;
}
namespace brindlex::commands {
class AppStates;
class DesktopPlatform;
}  // namespace brindlex::commands
namespace brindlex::send_flow {
class SendHost;
}
namespace brindlex::engine_view {
class EngineEventSink;
}
namespace brindlex::tray {
class ThemeSource;
}
namespace brindlex::notify {
class Notifier;
}

namespace brindlex::desktop {

class Program;
// Makes the engine event sink from the registered states.
using SinkFactory = std::function<std::shared_ptr<engine_view::EngineEventSink>(Program&)>;

class Program {
 public:
  // `args`: this process's arguments, program name first.
  Program(vantor::rt::Runtime& rt, Env env, std::vector<std::string> args);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Before setup(): the shell and the platform the states and handlers use, and what
  // makes the engine event sink once the states exist.
  void attach(shell::Shell& shell, commands::DesktopPlatform& platform, SinkFactory make_sink);

  // Before setup(): how a restart into a new version hands on the single-instance guard.
  void set_instance_handover(update_notice::InstanceHandover handover);

  // The set-up hook: tray, update notice, installer, send flow, bridge, staging, window,
  // and the orderly quit on SIGTERM.
  void setup();
  // After setup(): `up` runs once, on a runtime thread, when the engine runs and the
  // window is shown or the tray is there; `no_engine` instead, when the engine could
  // not start.
  void when_up(std::function<void()> up, std::function<void()> no_engine = {});

  shell::CloseDecision on_close_requested();
  shell::ExitDecision on_exit_requested(int code);
  void on_files_dropped(std::vector<std::string> paths);
  // Window main's theme changed: the tray glyph may have to follow it.
  void on_theme_changed();
  void on_second_instance(const std::vector<std::string>& args);

  commands::AppStates& states();
  send_flow::SendHost& send_host();
  tray::ThemeSource& theme();
  std::shared_ptr<notify::Notifier> notifier();
  // Whether the tray icon is shown in a panel (a StatusNotifierWatcher took it).
  bool tray_available() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace brindlex::desktop
