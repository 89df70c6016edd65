#pragma once
// What the page's commands need of the desktop beyond the shell's AppHandle: the native
// file and folder dialogs, the autostart entry, opening a web page and revealing a file.
// The program implements it for the Linux desktop; tests use a fake. Showing the window
// and quitting stay with shell::AppHandle.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "transfer_ui/reveal.hpp"
#include "util/result.hpp"

namespace brindlex::commands {

enum class AutostartError : std::uint8_t { failed, needsApproval };

// show_item (from FileRevealer) reveals a received file: blocking, called on the blocking
// pool. Its path and open_web_page's address are data: they go to the file manager or the
// opener as one argument, never through a shell, since a peer chose the file's name.
class DesktopPlatform : public transfer_ui::FileRevealer {
 public:
  // The native dialogs, parented to window `main` when it exists. They complete when the
  // user closes them and never block the calling thread; paths come back exactly as the
  // dialog gave them.
  virtual boost::asio::awaitable<std::optional<std::filesystem::path>> pick_folder() = 0;  // none: cancelled
  virtual boost::asio::awaitable<std::vector<std::filesystem::path>> pick_files() = 0;    // empty: cancelled

  // The XDG autostart entry that starts the program with --autostart at logon.
  // Blocking: called on the blocking pool.
  virtual vantor::Result<bool, AutostartError> autostart_enabled() = 0;  // any entry of ours counts
  virtual vantor::Result<void, AutostartError> set_autostart(bool enabled) = 0;

  // Opens an https address in the user's browser without waiting for it; false when the
  // opener could not be started. Blocking: called on the blocking pool.
  virtual bool open_web_page(const std::string& url) = 0;
};

}  // namespace brindlex::commands
