#pragma once
// The desktop window: GTK 3 with one WebKitGTK view (window `main`) showing the page
// from the embedded asset table on brindlex://app/, the page's command channel and the
// events toward it. GTK and WebKit stay inside the .cpp files of this folder.
//
// Threads: create, run and destroy the shell on the thread that runs GTK (the main
// thread). Every AppHandle call, post() and the dialog functions may be called from
// any thread; they hop to the main thread themselves. Every callback in Options, and
// CommandHandler::invoke, is called on the main thread and must not block it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/assets.hpp"
#include "shell/ports.hpp"
#include "util/result.hpp"

namespace brindlex::shell {

enum class CloseDecision { hide, close };
// How window `main` looks: dark text on a light background, or the other way round.
enum class WindowTheme { light, dark };
enum class ExitDecision { proceed, refuse };

// An image for the window's icon: width × height pixels, 4 bytes each (RGBA), row by row.
struct WindowIcon {
  std::vector<std::uint8_t> rgba;
  int width = 0;
  int height = 0;
};

struct Options {
  const AssetTable* assets = nullptr;   // required; outlives the shell
  CommandHandler* commands = nullptr;   // required; outlives the shell
  std::string content_security_policy = std::string(CONTENT_SECURITY_POLICY);
  // The close button of window `main`: hide it, or let it close. None: close. A closed
  // window leaves no window, and the shell then requests exit with code 0.
  std::function<CloseDecision()> on_close_requested;
  // Every exit request before the loop ends. None: proceed.
  std::function<ExitDecision(int code)> on_exit_requested;
  // Local files dropped on the window, as UTF-8 paths.
  std::function<void(std::vector<std::string> paths)> on_files_dropped;
  // Window main's icon; none (or one whose size does not match its pixels): the default.
  std::optional<WindowIcon> icon;
  // Window main's theme changed (GTK's theme or its dark preference).
  std::function<void()> on_theme_changed;
  // The blocking pool for NotifyHost::run_blocking. None: the job runs in the caller.
  std::function<void(std::function<void()>)> run_blocking;
};

class Shell final : public AppHandle {
 public:
  // Starts GTK if needed and creates window `main`, hidden, loading the page.
  static vantor::Result<std::unique_ptr<Shell>, std::string> create(Options options);
  ~Shell() override;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Runs the GTK main loop until an exit request goes through; returns its code.
  int run();
  // Runs `job` on the main thread soon, never inside this call; work posted before run()
  // runs once the loop starts (the set-up hook goes there).
  void post(std::function<void()> job);

  void emit(std::string_view event, Json payload) override;
  bool show_main_window() override;
  void hide_main_window();
  void request_exit(int code) override;
  std::optional<bool> main_window_visible() override;
  std::optional<bool> main_window_focused() override;
  void run_blocking(std::function<void()> job) override;
  // Window main's theme as last seen on the main thread; none without the window.
  std::optional<WindowTheme> main_window_theme();

  // Runs `body` as the body of an async function in window main's page (top frame,
  // page world) and hands back its awaited result as JSON text, or the exception text.
  // For tests and diagnostics; `done` is called on the main thread.
  void run_script(std::string body, std::function<void(vantor::Result<std::string, std::string>)> done);

  struct Core;  // shared with callbacks that may outlive a call

 private:
  friend void choose_folder(Shell&, std::string, std::function<void(std::optional<std::string>)>);
  friend void choose_files(Shell&, std::string, std::function<void(std::vector<std::string>)>);
  explicit Shell(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

// Native file choosers. Each call hops to the main thread and calls `done` there. The
// folder chooser belongs to window `main` and answers the chosen folder, or none when
// the user cancelled or the folder's path is not UTF-8 (nothing after us could carry it).
// The file chooser belongs to window `main` only while it is shown, and answers every
// chosen path as it is, UTF-8 or not: the send reports those it cannot offer. A chooser
// is modal only to its owner; an empty title gives it the toolkit's own.
void choose_folder(Shell& shell, std::string title, std::function<void(std::optional<std::string>)> done);
void choose_files(Shell& shell, std::string title, std::function<void(std::vector<std::string>)> done);

// The local paths of a text/uri-list drop, byte for byte: only file: URIs of this host;
// `refused` counts the others. A path that is not UTF-8 is kept: the send names it on
// the page as a file it cannot offer, as it does for the chooser's.
struct DroppedPaths {
  std::vector<std::string> paths;
  std::size_t refused = 0;
};
DroppedPaths paths_from_uri_list(std::string_view uri_list);

}  // namespace brindlex::shell
