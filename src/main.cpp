// brindlex: the desktop program. The entry answers --version, sets up logging and
// process hardening, makes sure only one instance runs per user, builds the web-view
// shell with the command handler and the program's handlers, and runs the GTK loop;
// the set-up hook (desktop/program) creates everything else once the loop runs.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <variant>

#include "commands/event_sink.hpp"
#include "commands/handler.hpp"
#include "desktop/app_config.hpp"
#include "desktop/app_icon.hpp"
#include "desktop/program.hpp"
#include "desktop/shell_platform.hpp"
#include "desktop/single_instance.hpp"
#include "desktop/startup.hpp"
#include "hardening/hardening.hpp"
#include "rt/runtime.hpp"
#include "shell/shell.hpp"
#include "shell/web_assets.hpp"
#include "update_notice/setup.hpp"
#include "version.hpp"

namespace {

namespace desktop = brindlex::desktop;
namespace shell = brindlex::shell;

// The shell needs its command handler before the handler can be given the shell: this
// one stands in until the real one is set, which happens before the loop runs.
class LateHandler final : public shell::CommandHandler {
 public:
  void set(std::unique_ptr<shell::CommandHandler> real) { real_ = std::move(real); }
  void invoke(std::string name, shell::Json args, shell::CommandReply reply) override {
    if (!real_) return reply(vantor::unexpected(shell::Json("the application is still starting")));
    real_->invoke(std::move(name), std::move(args), std::move(reply));
  }

 private:
  std::unique_ptr<shell::CommandHandler> real_;
};

}  // namespace

int main(int argc, char** argv) {
  // Only the element right after the program name is looked at, and only for an exact match.
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("brindlex-desktop %s (engine %s)\n", brindlex::DESKTOP_VERSION, brindlex::ENGINE_VERSION);
    return 0;
  }
  namespace install_tree = brindlex::update_notice::install_tree;
  desktop::install_logging(desktop::process_env);
  // A new version started by the old one: what it passed on (the variable is gone
  // from the environment, its own children must not see it).
  const std::optional<install_tree::HandedOver> handed = install_tree::take_handover();
  vantor::hardening::log_report(vantor::hardening::harden());

  if (auto why = desktop::missing_display(desktop::process_env)) {
    std::fprintf(stderr, "%s\n", why->c_str());
    return 1;
  }
  vantor::rt::Runtime rt;
  // A new version on trial watches the old one from here on, and drops the parent-death
  // signal on this thread, the one exec gave it to.
  auto first_run = std::make_shared<brindlex::update_notice::FirstRunWatch>();
  if (handed) brindlex::update_notice::watch_handover(rt, *handed, first_run);
  const std::vector<std::string> args(argv, argv + argc);
  desktop::single_instance::Adopt adopt;
  if (handed) adopt = {handed->lock_fd, handed->socket_fd};
  auto guard = desktop::single_instance::acquire(rt, desktop::process_env, args, adopt);
  if (!guard) {
    std::fprintf(stderr, "brindlex: %s\n", guard.error().text.c_str());
    return 1;
  }
  if (std::holds_alternative<desktop::single_instance::HandedOver>(*guard)) return 0;
  auto primary = std::move(std::get<std::unique_ptr<desktop::single_instance::Primary>>(*guard));
  // Holding the instance, an ordinary start may find that a new version's first run
  // ended early: the previous version runs instead (the lock and socket close on exec).
  if (!handed) {
    install_tree::sweep_killed_trials("/proc/self/exe");
    if (auto instead = install_tree::recover_first_run("/proc/self/exe")) {
      ::execv(instead->c_str(), argv);
      std::fprintf(stderr, "brindlex: cannot start the previous version: %s\n", std::strerror(errno));
    }
  }

  desktop::Program program(rt, desktop::process_env, args);
  {
    auto passing = primary->handover();
    program.set_instance_handover(brindlex::update_notice::InstanceHandover{
        [hold = passing.hold] {
          const auto passed = hold();
          return install_tree::Handover{passed.lock_fd, passed.socket_fd};
        },
        passing.resume, handed.has_value(), [first_run] { brindlex::update_notice::trial_quit(*first_run); }});
  }
  LateHandler commands;
  shell::Options options;
  options.assets = &shell::web_assets();
  options.commands = &commands;
  options.on_close_requested = [&program] { return program.on_close_requested(); };
  options.on_exit_requested = [&program](int code) { return program.on_exit_requested(code); };
  options.on_files_dropped = [&program](std::vector<std::string> paths) { program.on_files_dropped(std::move(paths)); };
  options.on_theme_changed = [&program] { program.on_theme_changed(); };
  options.icon = shell::WindowIcon{desktop::app_icon_rgba(), desktop::APP_ICON_SIZE, desktop::APP_ICON_SIZE};
  options.run_blocking = [&rt](std::function<void()> job) {
    boost::asio::post(rt.blocking_executor(), [job = std::move(job)] { job(); });
  };
  auto created = shell::Shell::create(std::move(options));
  if (!created) {
    if (created.error().rfind("no display", 0) == 0) {
      std::fprintf(stderr, "%s\n", std::string(desktop::NO_DISPLAY_TEXT).c_str());  // DISPLAY names no server we can open
    } else {
      std::fprintf(stderr, "the app could not start: %s\n", created.error().c_str());
    }
    return 1;
  }
  auto& app = **created;
  desktop::ShellDesktopPlatform platform(app, desktop::process_env);
  program.attach(app, platform, [&app](desktop::Program& p) {
    return brindlex::commands::make_event_sink(
        brindlex::commands::SinkEnv{app, p.states(), p.send_host(), p.theme(), p.notifier()});
  });
  commands.set(brindlex::commands::make_command_handler(brindlex::commands::CommandEnv{
      rt, app, platform, program.states(), program.send_host(),
      brindlex::commands::builtin_settings(brindlex::DESKTOP_VERSION)}));

  // The set-up hook runs once the loop runs, before the page's first command; later
  // starts are answered from then on.
  app.post([&program, &primary, &handed, first_run] {
    program.setup();
    primary->serve([&program](desktop::single_instance::ArgList later) { program.on_second_instance(later); });
    // The old version watches for this before it lets go and ends.
    if (handed)
      program.when_up([first_run] { brindlex::update_notice::report_up(*first_run); },
                      [first_run] { brindlex::update_notice::report_no_engine(*first_run); });
  });
  const int code = app.run();
  if (code == 0) brindlex::update_notice::first_run_quit(*first_run);

  primary.reset();  // stop answering later starts while the runtime still runs
  rt.stop();        // no task touches the program or the shell after this
  return code;
}
