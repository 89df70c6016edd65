/*
 * Answers desktop requests by passing each one to the shell, the autostart entry, the default
 * handler or the file manager. The two pickers are coroutines: each opens a chooser with a
 * callback, then suspends on a one-shot channel until that callback sends the choice. The
 * autostart calls turn a failure below them into the single AutostartError::failed, so callers
 * cannot tell the causes apart.
 */
#include "desktop/shell_platform.hpp"

#include <boost/asio/this_coro.hpp>

#include "desktop/autostart.hpp"
#include "desktop/launch.hpp"
#include "rt/oneshot.hpp"
#include "shell/shell.hpp"

namespace brindlex::desktop {

namespace asio = boost::asio;
using vantor::unexpected;

ShellDesktopPlatform::ShellDesktopPlatform(shell::Shell& shell, Env env) : shell_(shell), env_(std::move(env)) {}

asio::awaitable<std::optional<std::filesystem::path>> ShellDesktopPlatform::pick_folder() {
  const vantor::rt::Executor ex = co_await asio::this_coro::executor;
  auto [reply, answer] = vantor::rt::oneshot<std::optional<std::string>>(ex);
  // std::function needs a copyable target, so the reply moves into shared storage and the callback
  // holds only a pointer to it.
  auto slot = std::make_shared<vantor::rt::Reply<std::optional<std::string>>>(std::move(reply));
  std::function<void(std::optional<std::string>)> done = [slot](std::optional<std::string> path) {
    slot->send(std::move(path));
  };
  shell::choose_folder(shell_, "", std::move(done));
  auto got = co_await answer.get();
  // Two layers can be empty: got when no answer came, *got when the chooser reported no path. Both
  // become nullopt.
  if (!got || !*got) co_return std::nullopt;
  co_return std::filesystem::path(std::move(**got));
}

asio::awaitable<std::vector<std::filesystem::path>> ShellDesktopPlatform::pick_files() {
  const vantor::rt::Executor ex = co_await asio::this_coro::executor;
  auto [reply, answer] = vantor::rt::oneshot<std::vector<std::string>>(ex);
  auto slot = std::make_shared<vantor::rt::Reply<std::vector<std::string>>>(std::move(reply));
  std::function<void(std::vector<std::string>)> done = [slot](std::vector<std::string> paths) {
    slot->send(std::move(paths));
  };
  shell::choose_files(shell_, "", std::move(done));
  auto got = co_await answer.get();
  std::vector<std::filesystem::path> out;
  if (got)
    for (auto& p : *got) out.emplace_back(std::move(p));
  co_return out;
}

vantor::Result<bool, commands::AutostartError> ShellDesktopPlatform::autostart_enabled() {
  auto on = autostart::read(env_);
  if (!on) return unexpected(commands::AutostartError::failed);
  return *on;
}

vantor::Result<void, commands::AutostartError> ShellDesktopPlatform::set_autostart(bool enabled) {
  std::filesystem::path exe;
  // Only enabling looks up the executable; disabling passes an empty path, so a failed lookup
  // cannot keep autostart from being turned off.
  if (enabled) {
    auto self = autostart::running_executable();
    if (!self) return unexpected(commands::AutostartError::failed);
    exe = std::move(*self);
  }
  if (!autostart::write(env_, enabled, exe)) return unexpected(commands::AutostartError::failed);
  return {};
}

bool ShellDesktopPlatform::open_web_page(const std::string& url) { return open_with_default_handler(url); }

bool ShellDesktopPlatform::show_item(const std::filesystem::path& file) { return revealer_.show_item(file); }

}  // namespace brindlex::desktop
