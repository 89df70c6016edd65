#pragma once
// The application's identity as the program's own platform layer uses it. Window `main`,
// the page's policy and the command allow-list are the shell's (shell/).
#include <string_view>

namespace brindlex::desktop {

// Names the data folder, the single-instance socket and the autostart entry.
inline constexpr std::string_view APP_IDENTIFIER = "me.brindlex.desktop";

// The argument that marks a start at logon; matched exactly.
inline constexpr std::string_view AUTOSTART_ARG = "--autostart";

}  // namespace brindlex::desktop
