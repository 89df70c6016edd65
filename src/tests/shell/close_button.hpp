#pragma once
// Kept apart from the tests: Xlib's macros (None, Bool) clash with GoogleTest's names.
namespace brindlex::shell::testing {
// Sends WM_DELETE_WINDOW to the mapped top-level window with this title, as a window
// manager does for the close button; false when there is no such window.
bool press_close_button(const char* title = "brindlex");
}
