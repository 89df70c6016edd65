#pragma once
// The X11 CLIPBOARD selection as a platform clipboard (in place of the Windows one).
// A thread named "clipboard-x11" owns one X connection with an unmapped window: it
// learns of changes through XFixes (a count of its events stands in for a clipboard
// sequence number), or on a server without XFixes by looking at the content every
// 500 ms while sync is on (mode `polling`), serves our selection while we own it, and after a connection
// failure reports `failed`, retries every 5 s and reports `restored`. Reads go through
// a second connection under the access lock.
//
// Private content follows the freedesktop convention: a selection that offers the
// target x-kde-passwordManagerHint with the value "secret" is never read or reported,
// and what we write privately offers that target.
//
// Trust: everything read from the selection comes from another program: it is bounded
// (16 MiB raw, 1 MiB of text) and must be valid UTF-8 (or Latin-1 STRING).
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "clipboard/backend.hpp"

namespace vantor::clipboard::x11 {

inline constexpr const char* PASSWORD_HINT_TARGET = "x-kde-passwordManagerHint";
inline constexpr const char* PASSWORD_HINT_SECRET = "secret";

// What decides whether there is an X session to use.
struct SessionEnv {
  std::optional<std::string> display;          // DISPLAY
  std::optional<std::string> wayland_display;  // WAYLAND_DISPLAY
  static SessionEnv from_environment();
};

class X11Clipboard;

// How long the backend waits for others. A write gives up before the engine's 2 s
// bound on it, so a write the engine counts as failed is withdrawn and never runs.
struct Timing {
  std::chrono::milliseconds write{1500};  // for the thread to take ownership
  std::chrono::milliseconds read{2000};   // for one whole read, every chunk included
  // false: poll as on a server without XFixes (whose servers do not run stably enough
  // to test on: Xvfb with the extension off aborts when a client leaves).
  bool xfixes = true;
};

// The backend the engine gets. Without a reachable X display it still answers, with
// the reason the clipboard cannot be used (no session; a Wayland session without X).
std::shared_ptr<ClipboardBackend> create_backend(const SessionEnv& env = SessionEnv::from_environment(),
                                                 Timing timing = {});
// The platform clipboard itself, for a display that was reached; none otherwise.
std::shared_ptr<PlatformClipboard> open_platform(const SessionEnv& env, Timing timing = {});

}  // namespace vantor::clipboard::x11
