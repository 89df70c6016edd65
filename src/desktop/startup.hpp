#pragma once
// Small decisions of the program's first steps, kept apart from main so tests reach them.
#include <optional>
#include <string>
#include <string_view>

#include "desktop/env.hpp"

namespace brindlex::desktop {

inline constexpr std::string_view LOG_FILTER_VARIABLE = "BRINDLEX_LOG";

// Installs logging filtered by BRINDLEX_LOG when every directive in it parses, else by
// "info". A rejected variable is dropped silently, good directives and all: a
// half-applied filter would hide exactly the events someone asked to see. The logger
// honours NO_COLOR.
void install_logging(const Env& env);

// Why no window can be opened, when neither DISPLAY nor WAYLAND_DISPLAY is set; none
// when one is (whether it answers is the toolkit's to find out).
std::optional<std::string> missing_display(const Env& env);
inline constexpr std::string_view NO_DISPLAY_TEXT =
    "brindlex: no display to open a window on (neither DISPLAY nor WAYLAND_DISPLAY is usable)";

// Whether the argument list (program name first) holds the exact --autostart argument.
bool has_autostart_arg(int argc, const char* const* argv);

}  // namespace brindlex::desktop
