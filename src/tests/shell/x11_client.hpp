#pragma once
// Another X client acting on our window, as a window manager or a file manager would.
// Kept apart from the tests: Xlib's macros (None, Bool) clash with GoogleTest's names.
#include <optional>
#include <string>

namespace brindlex::shell::testing {
// Sends WM_DELETE_WINDOW to the mapped top-level window with this title, as a window
// manager does for the close button; false when there is no such window.
bool press_close_button(const char* title = "brindlex");

// What the window manager would read of that window.
struct WindowFacts {
  int width = 0, height = 0;          // inner size
  int min_width = 0, min_height = 0;  // from the size hints
  int icon_width = 0, icon_height = 0;
};
std::optional<WindowFacts> window_facts(const char* title = "brindlex");

// Whether the mapped window with this title names an owner (WM_TRANSIENT_FOR); none
// while there is no such window.
std::optional<bool> has_owner(const char* title);

// Drags `uri_list` (text/uri-list) from another client over the middle of that window and
// drops it, speaking XDND as a file manager does. Returns whether the window accepted
// and finished the drop; gives up after a bounded number of waits. display: null for $DISPLAY.
bool drop_uri_list(const std::string& uri_list, const char* title = "brindlex", const char* display = nullptr);
}
