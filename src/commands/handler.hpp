#pragma once
// The shell's command handler: every command the page invokes arrives here by name with
// its argument object, runs (nine of them inside the call, the rest as tasks of the
// asynchronous runtime that nothing waits for) and answers exactly once. Arguments and
// states are checked before a command's body runs; a refusal there is a JSON string, a
// command's own failure a JSON object with an "error" tag.
//
// Trust: names and arguments come from the page in window `main` (the shell checked the
// allow-list); every id, path and token in them is checked here or by the engine.
#include <memory>
#include <string>

#include "commands/platform.hpp"
#include "shell/ports.hpp"

namespace vantor::rt {
class Runtime;
}
namespace brindlex::engine_bridge {
class EngineBridge;
}
namespace brindlex::update_notice {
class UpdateNotice;
class UpdateInstaller;
}  // namespace brindlex::update_notice
namespace brindlex::send_flow {
struct SendFlowState;
class SendHost;
}  // namespace brindlex::send_flow
namespace brindlex::tray {
struct TrayState;
struct Staging;
}  // namespace brindlex::tray

namespace brindlex::commands {

// The application states, registered once by the set-up hook; null until then.
class AppStates {
 public:
  virtual ~AppStates() = default;
  virtual std::shared_ptr<engine_bridge::EngineBridge> bridge() = 0;
  virtual std::shared_ptr<update_notice::UpdateNotice> notice() = 0;
  virtual std::shared_ptr<update_notice::UpdateInstaller> installer() = 0;
  virtual std::shared_ptr<tray::Staging> staging() = 0;
  virtual std::shared_ptr<send_flow::SendFlowState> send() = 0;
  virtual std::shared_ptr<tray::TrayState> tray() = 0;
  // Whether the update installer can replace this program: the snapshot's `inAppUpdate`.
  virtual bool in_app_update() = 0;
};

struct CommandSettings {
  std::string version;            // "0.8.6"
  std::string default_relay_url;  // the one relay `relay_provision` accepts
  std::string web_host;           // host of the maker's pages
};
// The build's values.
CommandSettings builtin_settings(std::string version);

// Everything the commands reach; all of it outlives the handler.
struct CommandEnv {
  vantor::rt::Runtime& rt;
  shell::AppHandle& app;
  DesktopPlatform& platform;
  AppStates& states;
  send_flow::SendHost& send_host;  // the send flow's view of the same application
  CommandSettings settings;
};

std::unique_ptr<shell::CommandHandler> make_command_handler(CommandEnv env);

}  // namespace brindlex::commands
