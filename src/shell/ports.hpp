#pragma once
// The seams between the web-view shell and the modules that run behind it. The shell
// implements AppHandle; the command layer implements CommandHandler. Both sides may be
// called from any thread: the shell hops to the GTK main loop itself.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "notifications/notify.hpp"
#include "util/result.hpp"

namespace brindlex::shell {

using Json = nlohmann::ordered_json;

// The running application as the desktop modules see it.
class AppHandle : public notify::NotifyHost {
 public:
  // A DOM event `brindlex:<event>` in every web view, the payload as its detail.
  virtual void emit(std::string_view event, Json payload) = 0;
  // Unminimise, show and focus window `main`; false when there is no such window.
  virtual bool show_main_window() = 0;
  // Ends the event loop; the shell runs the shutdown sequence first.
  virtual void request_exit(int code) = 0;
};

// A command's answer: the JSON result, or the rejection (an error object, or a text for
// the shell's own argument and state errors).
using CommandReply = std::function<void(vantor::Result<Json, Json>)>;

class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  // Called only after the shell's allow-list check passed. `reply` is called exactly once,
  // from any thread.
  virtual void invoke(std::string name, Json args, CommandReply reply) = 0;
};

}  // namespace brindlex::shell
