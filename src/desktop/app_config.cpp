/*
 * Lets a window run a command only if it is the main window and the command is listed.
 */
#include "desktop/app_config.hpp"

#include <algorithm>

namespace brindlex::desktop {

bool command_allowed(std::string_view name, std::string_view window) {
  if (window != MAIN_WINDOW.label) return false;
  // APP_COMMANDS must stay sorted, or binary_search can miss listed names.
  return std::binary_search(APP_COMMANDS.begin(), APP_COMMANDS.end(), name);
}

}  // namespace brindlex::desktop
