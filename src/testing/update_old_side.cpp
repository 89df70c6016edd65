// An old version of the program in a process of its own, for the hand-over tests: it
// takes the instance as the program does and restarts into a tree that is already
// unpacked, through the program's own restart, which ends this process once the new
// version has taken over. Each step it reaches is written to the phases file as a line.
//
//   brindlex_update_old_side ROOT OLD_TREE NEW_TREE NEW_VERSION PHASES [--killed-after-go] [--settle=SECONDS]
//
// --killed-after-go ends this process with SIGKILL right after the new one took over,
// in place of the restart's own exit. --settle sets how long the new one is watched
// once up. A new version quit during its trial is answered as the program answers it:
// `current` stays, its tree goes, and this process ends with 0.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>

#include "desktop/env.hpp"
#include "desktop/single_instance.hpp"
#include "rt/runtime.hpp"
#include "update_notice/install_tree.hpp"
#include "update_notice/setup.hpp"

namespace fs = std::filesystem;
namespace si = brindlex::desktop::single_instance;
namespace it = brindlex::update_notice::install_tree;

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr,
                 "usage: %s ROOT OLD_TREE NEW_TREE NEW_VERSION PHASES [--killed-after-go] [--settle=SECONDS]\n",
                 argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  const std::string old_tree = argv[2], new_tree = argv[3], version = argv[4];
  const fs::path phases = argv[5];
  bool killed_after_go = false;
  it::TrialTimes times;
  for (int i = 6; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--killed-after-go") {
      killed_after_go = true;
    } else if (arg.starts_with("--settle=")) {
      times.settle = std::chrono::seconds(std::stoi(arg.substr(9)));
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  auto say = [&](const char* phase) { std::ofstream(phases, std::ios::app) << phase << "\n" << std::flush; };

  vantor::rt::Runtime rt(1, 1);
  auto guard = si::acquire(rt, brindlex::desktop::process_env, {"old"});
  if (!guard || !std::holds_alternative<std::unique_ptr<si::Primary>>(*guard)) {
    std::fprintf(stderr, "the instance is taken\n");
    return 2;
  }
  auto primary = std::move(std::get<std::unique_ptr<si::Primary>>(*guard));
  primary->serve([](si::ArgList) {});
  const auto passed = primary->handover().hold();

  const it::InstallLayout layout{root, root / old_tree};
  const it::Installed installed{root / new_tree / it::PROGRAM_IN_TREE, root / new_tree, old_tree, version};
  brindlex::update_notice::Restart r;
  r.program = installed.program;
  r.handover = it::Handover{passed.lock_fd, passed.socket_fd};
  r.switch_in = [&] {
    const bool in = bool(it::switch_in(layout, installed));
    say(in ? "switched" : "not switched");
    return in;
  };
  r.hooks.on_up = [&] { say("up"); };
  r.times = times;
  say("trial");
  if (killed_after_go) {
    auto started = it::start_and_confirm(r.program, r.handover, r.times, r.switch_in, r.hooks);
    if (started) {
      say("taken");
      ::raise(SIGKILL);
    }
    std::fprintf(stderr, "the new version did not take over: %s\n", started.error().why.c_str());
    return 3;
  }
  auto started = brindlex::update_notice::start_new_program(r);  // ends this process once taken over
  if (started.error().end == it::TrialEnd::quit) {
    say("quit");
    std::fprintf(stderr, "the new version was quit: %s\n", started.error().why.c_str());
    if (!it::switch_back(layout, installed)) say("not put back");
    return 0;
  }
  std::fprintf(stderr, "the new version did not take over: %s\n", started.error().why.c_str());
  return 3;
}
