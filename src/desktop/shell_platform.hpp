#pragma once
// The page commands' desktop on Linux: the shell's native file choosers over window
// `main`, the XDG autostart entry, the opener for web pages and the FileManager1 reveal.
#include "commands/platform.hpp"
#include "desktop/env.hpp"
#include "desktop/file_manager.hpp"

namespace brindlex::shell {
class Shell;
}

namespace brindlex::desktop {

class ShellDesktopPlatform final : public commands::DesktopPlatform {
 public:
  // The shell outlives this object.
  ShellDesktopPlatform(shell::Shell& shell, Env env);

  boost::asio::awaitable<std::optional<std::filesystem::path>> pick_folder() override;
  boost::asio::awaitable<std::vector<std::filesystem::path>> pick_files() override;
  vantor::Result<bool, commands::AutostartError> autostart_enabled() override;
  vantor::Result<void, commands::AutostartError> set_autostart(bool enabled) override;
  bool open_web_page(const std::string& url) override;
  bool show_item(const std::filesystem::path& file) override;

 private:
  shell::Shell& shell_;
  Env env_;
  FileManagerRevealer revealer_;
};

}  // namespace brindlex::desktop
