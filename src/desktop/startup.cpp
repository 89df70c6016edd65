/*
 * Sets up the log filter, checks the environment for a display and scans the arguments for the
 * autostart flag.
 */
#include "desktop/startup.hpp"

#include "desktop/app_config.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"

namespace brindlex::desktop {

void install_logging(const Env& env) {
  const auto raw = env(LOG_FILTER_VARIABLE);
  if (raw && vantor::unicode::is_valid_utf8(*raw) && vantor::log::init(*raw).empty()) return;
  vantor::log::init("info");
}

std::optional<std::string> missing_display(const Env& env) {
  for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    // A variable set to the empty string counts as unset, so the next one is tried.
    auto v = env(var);
    if (v && !v->empty()) return std::nullopt;
  }
  return std::string(NO_DISPLAY_TEXT);
}

bool has_autostart_arg(int argc, const char* const* argv) {
  // Skips argv[0], the program name.
  for (int i = 1; i < argc; ++i)
    if (argv[i] && std::string_view(argv[i]) == AUTOSTART_ARG) return true;
  return false;
}

}  // namespace brindlex::desktop
