// The restart into a new version, from the new program's side: this test plays the old
// version, holding the instance, and starts the real program with the hand-over.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "desktop/single_instance.hpp"
#include "program/program_env.hpp"
#include "tray/bus_services.hpp"
#include "tray_menu.hpp"
#include "update_notice/install_tree.hpp"
#include "x11_windows.hpp"

namespace brindlex {
namespace {

using testing::ProgramEnv;
using testing::XClient;
namespace si = desktop::single_instance;
namespace it = update_notice::install_tree;
namespace fs = std::filesystem;

// This process plays the old version: `vars`, with the run's sanitizer settings, become
// its environment, which the programs it starts get as the old version's would. Returns
// that environment.
std::vector<std::string> take_environment(const std::vector<std::string>& vars) {
  auto out = testing::with_sanitizer_env(vars);
  ::clearenv();
  for (const auto& v : out) ::putenv(::strdup(v.c_str()));
  return out;
}

// The instance, taken as a running program with the environment `vars` takes it; null
// when this start would hand over instead.
std::unique_ptr<si::Primary> take_instance(vantor::rt::Runtime& rt, std::vector<std::string> vars) {
  desktop::Env lookup = [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    for (const auto& v : vars)
      if (v.size() > name.size() && v.compare(0, name.size(), name) == 0 && v[name.size()] == '=')
        return v.substr(name.size() + 1);
    return std::nullopt;
  };
  auto guard = si::acquire(rt, lookup, {"old"});
  if (!guard || !std::holds_alternative<std::unique_ptr<si::Primary>>(*guard)) return nullptr;
  return std::move(std::get<std::unique_ptr<si::Primary>>(*guard));
}

// Two install trees under `root`, 0.8.6.a and 0.9.0.b, each with the program built here.
void make_two_trees(const fs::path& root) {
  for (const char* tree : {"0.8.6.a", "0.9.0.b"}) {
    fs::create_directories(root / tree / "bin");
    std::error_code ec;
    fs::create_hard_link(testing::PROGRAM, root / tree / "bin" / "brindlex", ec);
    if (ec) fs::copy_file(testing::PROGRAM, root / tree / "bin" / "brindlex");
  }
}

TEST_F(ProgramEnv, ANewVersionTakesTheInstanceOverAndReportsOnceItIsUp) {
  testing::TestWatcher watcher;  // a tray: closing the window hides it
  ASSERT_TRUE(watcher.owned);
  XClient xc(x.display());
  // The new program gets this process's environment, as it would the old version's. The
  // run's sanitizer settings stay in it, for this program and for every later test's.
  const auto vars = take_environment(env());

  vantor::rt::Runtime rt(1, 1);
  auto old = take_instance(rt, vars);
  ASSERT_TRUE(old);
  std::atomic<int> to_old{0};
  old->serve([&](si::ArgList) { ++to_old; });
  const auto passed = old->handover().hold();
  ASSERT_GE(passed.lock_fd, 0);
  ASSERT_GE(passed.socket_fd, 0);

  // A start while the new version comes up waits in the queue; it neither becomes the
  // instance nor goes to the old version.
  const pid_t early = start("early");
  auto up = it::start_and_confirm(testing::PROGRAM, it::Handover{passed.lock_fd, passed.socket_fd},
                                  {std::chrono::seconds(120), std::chrono::seconds(1)});
  ASSERT_TRUE(up) << up.error().why;
  started.push_back(*up);
  EXPECT_EQ(wait_end(early, std::chrono::seconds(60)).code, 0) << log("early");
  ASSERT_TRUE(XClient::wait_until([&] { return xc.main_viewable(); }));

  // Later starts reach the new version, which shows its window again.
  ASSERT_TRUE(watcher.wait_for([&] { return !watcher.items.empty(); }, std::chrono::seconds(60)));
  ASSERT_TRUE(xc.close_main());
  ASSERT_TRUE(XClient::wait_until([&] { return !xc.main_viewable(); }));
  EXPECT_EQ(run_to_end("later").code, 0) << log("later");
  EXPECT_TRUE(XClient::wait_until([&] { return xc.main_viewable(); }));
  EXPECT_EQ(to_old.load(), 0);
}

// The old version ends before it lets the new one go (killed, or gone in a crash): the
// new one, up and waiting, gives up at once instead of holding the instance for good,
// and the old one's guard, taken back, answers later starts.
TEST_F(ProgramEnv, ANewVersionWhoseOldOneGoesBeforeLettingItGoGivesUp) {
  vantor::rt::Runtime rt(1, 1);
  auto old = take_instance(rt, env());
  ASSERT_TRUE(old);
  std::atomic<int> to_old{0};
  old->serve([&](si::ArgList) { ++to_old; });
  auto handover = old->handover();
  const auto passed = handover.hold();
  ASSERT_GE(passed.lock_fd, 0);

  int ready[2], go[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  auto vars = testing::with_sanitizer_env(env());
  vars.push_back(std::string(it::HANDOVER_VARIABLE) + "=ready=5,go=6,lock=3,socket=4");
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string path = testing::PROGRAM;
  char* argv[] = {path.data(), nullptr};
  const auto log_file = home.path / "new.log";
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, passed.lock_fd, 3);
  ::posix_spawn_file_actions_adddup2(&actions, passed.socket_fd, 4);
  ::posix_spawn_file_actions_adddup2(&actions, ready[1], 5);
  ::posix_spawn_file_actions_adddup2(&actions, go[0], 6);
  ::posix_spawn_file_actions_addopen(&actions, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data()), 0);
  ::posix_spawn_file_actions_destroy(&actions);
  started.push_back(pid);
  ::close(ready[1]);
  ::close(go[0]);

  pollfd p{ready[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 120'000), 1) << log("new");
  char up = 0;
  ASSERT_EQ(::read(ready[0], &up, 1), 1);
  EXPECT_EQ(up, it::HANDOVER_UP);
  ::close(go[1]);  // the old one is gone before it let go
  EXPECT_EQ(wait_end(pid, std::chrono::seconds(30)).code, 1) << log("new");
  char more = 0;
  EXPECT_EQ(::read(ready[0], &more, 1), 0);  // it never took over
  ::close(ready[0]);

  handover.resume();
  EXPECT_EQ(run_to_end("later").code, 0) << log("later");
  EXPECT_EQ(to_old.load(), 1);
}

// The good road with the real program in its own tree: switched in once it has stayed
// up, its first run on record while it runs, and an orderly quit ends that run well,
// so the next start through `current` runs it and does not go back.
TEST_F(ProgramEnv, ANewVersionInItsOwnTreeIsSwitchedInAndKeptAfterAnOrderlyQuit) {
  const fs::path root = home.path / "opt";
  make_two_trees(root);
  fs::create_symlink("0.8.6.a", root / "current");
  XClient xc(x.display());
  const auto vars = take_environment(env());
  vantor::rt::Runtime rt(1, 1);
  auto old = take_instance(rt, vars);
  ASSERT_TRUE(old);
  old->serve([](si::ArgList) {});
  const auto passed = old->handover().hold();

  const it::InstallLayout layout{root, root / "0.8.6.a"};
  const it::Installed installed{root / "0.9.0.b" / "bin" / "brindlex", root / "0.9.0.b", "0.8.6.a", "0.9.0"};
  bool current_was_old = false;
  auto up = it::start_and_confirm(installed.program, it::Handover{passed.lock_fd, passed.socket_fd},
                                  {std::chrono::seconds(120), std::chrono::seconds(1)}, [&] {
                                    current_was_old = fs::read_symlink(root / "current") == "0.8.6.a";
                                    return bool(it::switch_in(layout, installed));
                                  });
  ASSERT_TRUE(up) << up.error().why << all_logs();
  started.push_back(*up);
  old.reset();  // the old version ends here, leaving the lock and socket to the new one
  EXPECT_TRUE(current_was_old);  // not switched before it had stayed up
  EXPECT_EQ(fs::read_symlink(root / "current"), "0.9.0.b");
  EXPECT_TRUE(it::read_first_run(root));
  EXPECT_TRUE(XClient::wait_until([&] { return xc.main_viewable(); }));

  EXPECT_EQ(quit(*up).code, 0) << all_logs();
  EXPECT_FALSE(it::read_first_run(root));
  EXPECT_TRUE(fs::exists(root / "0.8.6.a"));  // the way back stays
  const pid_t again = start_program(root / "current" / "bin" / "brindlex", "again");
  ASSERT_GT(again, 0);
  ASSERT_TRUE(XClient::wait_until([&] { return xc.main_viewable(); })) << log("again");
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(again) + "/exe"), root / "0.9.0.b" / "bin" / "brindlex");
  EXPECT_EQ(fs::read_symlink(root / "current"), "0.9.0.b");
}

// A new version's first run ended by a crash (its record is still there, nobody holds
// the instance): the next start, through `current` into the new tree, goes back to the
// previous tree and runs the previous version, which takes the note to show.
TEST_F(ProgramEnv, AStartAfterAFirstRunEndedEarlyRunsThePreviousVersion) {
  XClient xc(x.display());
  const fs::path root = home.path / "opt";
  make_two_trees(root);
  fs::create_symlink("0.9.0.b", root / "current");
  std::ofstream(root / ".first-run") << "0.9.0.b\n0.8.6.a\n0.9.0\n";

  const pid_t pid = start_program(root / "current" / "bin" / "brindlex", "back");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(XClient::wait_until([&] { return xc.main_viewable(); })) << log("back");
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), root / "0.8.6.a" / "bin" / "brindlex");
  EXPECT_EQ(fs::read_symlink(root / "current"), "0.8.6.a");
  EXPECT_FALSE(fs::exists(root / "0.9.0.b"));
  EXPECT_FALSE(fs::exists(root / ".first-run"));
  // The window can be up before the line reaches the log file.
  EXPECT_TRUE(XClient::wait_until([&] {
    return log("back").find("the new version's first run ended early; the previous version runs again") !=
           std::string::npos;
  })) << log("back");
  // The previous version took the note (its page shows the failed install).
  EXPECT_TRUE(XClient::wait_until([&] { return !fs::exists(root / ".first-run-failed"); })) << log("back");
  // Later starts reach it as usual.
  EXPECT_EQ(run_to_end("later").code, 0) << log("later");
}

// The processes whose program is one of the trees under `root`.
std::vector<pid_t> programs_under(const fs::path& root) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    const fs::path exe = fs::read_symlink(e.path() / "exe", link_ec);
    if (link_ec) continue;
    if (exe.parent_path().parent_path().parent_path() == root) out.push_back(std::stoi(name));
  }
  return out;
}

bool wait_for(const std::function<bool()>& done, std::chrono::seconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::string read_phases(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The old version in a process of its own, restarting into 0.9.0.b: two trees under
// <home>/opt, 0.9.0.b unpacked for the trial (its mark written) and `current` on 0.8.6.a.
struct OldSide {
  fs::path root, phases;
  pid_t pid = -1;
};
// While it lives, the programs the old side starts become this process's children once
// the old side is gone, so that their exit can be waited for and its code read.
struct AdoptOrphans {
  AdoptOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~AdoptOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

OldSide start_old_side(ProgramEnv& env, const std::string& name, std::vector<std::string> extra = {}) {
  OldSide side{env.home.path / "opt", env.home.path / (name + ".phases"), -1};
  make_two_trees(side.root);
  fs::create_symlink("0.8.6.a", side.root / "current");
  std::ofstream(side.root / ".trial") << "0.9.0.b\n";
  std::vector<std::string> argv{BRINDLEX_UPDATE_OLD_SIDE, side.root.string(), "0.8.6.a", "0.9.0.b", "0.9.0",
                                side.phases.string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  const auto log = env.home.path / (name + ".log");
  side.pid = testing::spawn(argv, env.env(), log, log);
  return side;
}

// The good road with both versions real processes: the old one lets the new one go and
// really ends, and the new one runs on: it is the one brindlex 10 s later, and the next
// start after its orderly quit runs it again.
TEST_F(ProgramEnv, TheNewVersionOutlivesTheOldProcessThatLetItGo) {
  AdoptOrphans adopt;
  XClient xc(x.display());
  auto old = start_old_side(*this, "old");
  ASSERT_GT(old.pid, 0);
  const auto ended = testing::wait_exit(old.pid, std::chrono::seconds(240));
  ASSERT_EQ(ended.code, 0) << log("old") << read_phases(old.phases);
  EXPECT_EQ(read_phases(old.phases), "trial\nup\nswitched\n");
  const auto running = programs_under(old.root);
  ASSERT_EQ(running.size(), 1u) << log("old");
  const pid_t new_pid = running[0];
  started.push_back(new_pid);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(new_pid) + "/exe"), old.root / "0.9.0.b" / "bin" / "brindlex");

  std::this_thread::sleep_for(std::chrono::seconds(10));
  EXPECT_EQ(::kill(new_pid, 0), 0) << "the new version did not outlive the old one";
  EXPECT_EQ(programs_under(old.root), std::vector<pid_t>{new_pid});
  EXPECT_TRUE(xc.main_viewable());
  EXPECT_EQ(fs::read_symlink(old.root / "current"), "0.9.0.b");
  EXPECT_TRUE(it::read_first_run(old.root));  // its first run still counts
  EXPECT_FALSE(fs::exists(old.root / ".trial"));

  EXPECT_EQ(quit(new_pid).code, 0) << all_logs();
  EXPECT_FALSE(it::read_first_run(old.root));
  const pid_t again = start_program(old.root / "current" / "bin" / "brindlex", "again");
  ASSERT_GT(again, 0);
  ASSERT_TRUE(XClient::wait_until([&] { return xc.main_viewable(); })) << log("again");
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(again) + "/exe"), old.root / "0.9.0.b" / "bin" / "brindlex");
  EXPECT_EQ(fs::read_symlink(old.root / "current"), "0.9.0.b");
  EXPECT_TRUE(fs::exists(old.root / "0.8.6.a"));  // the way back stays
}

// The old process ends during the trial: before the new one is up, while it settles,
// or killed right after it let the new one go. Each time at most one brindlex is left,
// `current` names a tree that is there, and a start gives one working brindlex: the
// old version while the new one was not confirmed, the new one once it was.
TEST_F(ProgramEnv, AnOldProcessEndedDuringTheTrialLeavesOneWorkingProgram) {
  struct Case {
    const char* name;
    const char* wait_for_phase;  // empty: the new program's process
    int signal;
    bool killed_after_go;
    const char* runs_after;  // the tree of the program the next start runs
  };
  const Case cases[] = {
      {"killed before it is up", "", SIGKILL, false, "0.8.6.a"},
      {"ended while it settles", "up\n", SIGTERM, false, "0.8.6.a"},
      {"killed after it let go", nullptr, 0, true, "0.9.0.b"},
  };
  AdoptOrphans adopt;
  XClient xc(x.display());
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "old" + std::to_string(round++);
    fs::remove_all(home.path / "opt");
    auto old = start_old_side(*this, name, c.killed_after_go ? std::vector<std::string>{"--killed-after-go"}
                                                             : std::vector<std::string>{});
    ASSERT_GT(old.pid, 0);
    if (!c.killed_after_go) {
      const std::string phase = c.wait_for_phase;
      ASSERT_TRUE(wait_for([&] {
        return phase.empty() ? !programs_under(old.root).empty() : read_phases(old.phases).ends_with(phase);
      }, std::chrono::seconds(240))) << log(name);
      ::kill(old.pid, c.signal);
    }
    testing::wait_exit(old.pid, std::chrono::seconds(240));
    // The new program gives up unless it was let go.
    const bool confirmed = std::string(c.runs_after) == "0.9.0.b";
    // A hang bound: the new program may wait up to 40 s for the old one's answer first.
    ASSERT_TRUE(wait_for([&] { return programs_under(old.root).size() == (confirmed ? 1u : 0u); },
                         std::chrono::seconds(240)));
    for (pid_t p : programs_under(old.root)) started.push_back(p);
    ASSERT_TRUE(fs::exists(old.root / fs::read_symlink(old.root / "current") / "bin" / "brindlex"));

    const pid_t next = start_program(old.root / "current" / "bin" / "brindlex", name + "-next");
    ASSERT_GT(next, 0);
    if (confirmed) {
      EXPECT_EQ(wait_end(next, std::chrono::seconds(120)).code, 0) << all_logs();  // handed to the new one
    } else {
      ASSERT_TRUE(wait_for([&] { return testing::has(log(name + "-next"), "the engine runs in this app"); },
                           std::chrono::seconds(120)))
          << all_logs();
    }
    ASSERT_TRUE(XClient::wait_until([&] { return xc.main_viewable(); })) << all_logs();
    const auto running = programs_under(old.root);
    ASSERT_EQ(running.size(), 1u) << all_logs();
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(running[0]) + "/exe"),
              old.root / c.runs_after / "bin" / "brindlex");
    EXPECT_EQ(fs::read_symlink(old.root / "current"), c.runs_after);
    // A killed trial's tree does not stay behind.
    if (!confirmed) EXPECT_FALSE(fs::exists(old.root / "0.9.0.b")) << all_logs();
    for (pid_t p : std::vector<pid_t>(started)) EXPECT_EQ(quit(p).code, 0) << all_logs();
  }
}

// The person quits the new version while the old one still watches it settle: from its
// window (no tray: closing quits) or from its tray item. brindlex quits: both processes
// end, nothing comes back on screen, `current` stays on the old version, whose tree the
// next start runs as usual.
TEST_F(ProgramEnv, AQuitFromTheNewVersionDuringItsTrialQuitsBrindlex) {
  struct Case {
    const char* name;
    bool tray;
  };
  const Case cases[] = {{"closes its window", false}, {"Quit in its tray item", true}};
  AdoptOrphans adopt;
  XClient xc(x.display());
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "quit" + std::to_string(round++);
    fs::remove_all(home.path / "opt");
    std::unique_ptr<testing::TestWatcher> watcher;
    if (c.tray) {
      watcher = std::make_unique<testing::TestWatcher>();
      ASSERT_TRUE(watcher->owned);
    }
    // Watched far longer than the test runs: only the quit ends the trial.
    auto old = start_old_side(*this, name, {"--settle=600"});
    ASSERT_GT(old.pid, 0);
    ASSERT_TRUE(wait_for([&] { return read_phases(old.phases).ends_with("up\n"); }, std::chrono::seconds(240)))
        << log(name);
    ASSERT_EQ(programs_under(old.root).size(), 1u) << all_logs();
    ASSERT_TRUE(XClient::wait_until([&] { return xc.main_viewable(); })) << all_logs();
    if (c.tray) {
      ASSERT_TRUE(watcher->wait_for([&] { return !watcher->items.empty(); }, std::chrono::seconds(60)));
      testing::TrayMenu menu(*watcher, watcher->snapshot(watcher->items).back());
      ASSERT_TRUE(menu.click("Quit brindlex")) << watcher->last_error;
    } else {
      ASSERT_TRUE(xc.close_main());
    }

    EXPECT_EQ(testing::wait_exit(old.pid, std::chrono::seconds(240)).code, 0) << all_logs();
    EXPECT_EQ(read_phases(old.phases), "trial\nup\nquit\n") << all_logs();
    EXPECT_TRUE(testing::has(log(name), "the new version was quit: quit in order: exited with status 0")) << log(name);
    EXPECT_TRUE(wait_for([&] { return programs_under(old.root).empty(); }, std::chrono::seconds(60)));
    EXPECT_FALSE(xc.main_viewable());
    EXPECT_EQ(fs::read_symlink(old.root / "current"), "0.8.6.a");
    EXPECT_FALSE(fs::exists(old.root / "0.9.0.b"));

    const pid_t next = start_program(old.root / "current" / "bin" / "brindlex", name + "-next");
    ASSERT_GT(next, 0);
    ASSERT_TRUE(wait_for([&] { return testing::has(log(name + "-next"), "the engine runs in this app"); },
                         std::chrono::seconds(120)))
        << all_logs();
    ASSERT_TRUE(XClient::wait_until([&] { return xc.main_viewable(); })) << all_logs();
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(next) + "/exe"), old.root / "0.8.6.a" / "bin" / "brindlex");
    EXPECT_EQ(quit(next).code, 0) << all_logs();
  }
}

// A new version whose engine cannot open state.db (a directory stands in its place)
// says so as soon as its engine gives up, and the old one ends the trial then, not
// after the bound for a start that never reports.
TEST_F(ProgramEnv, ANewVersionWhoseEngineCannotStartEndsTheTrialAtOnce) {
  AdoptOrphans adopt;
  const fs::path state = home.path / "data" / "brindlex";
  fs::create_directories(state / "state.db");
  fs::permissions(state, fs::perms::owner_all);
  fs::permissions(state / "state.db", fs::perms::owner_all);
  auto old = start_old_side(*this, "old");
  ASSERT_GT(old.pid, 0);
  EXPECT_EQ(testing::wait_exit(old.pid, std::chrono::seconds(240)).code, 3) << all_logs();
  EXPECT_TRUE(testing::has(log("old"), "the new version did not take over: its engine could not start")) << all_logs();
  EXPECT_EQ(read_phases(old.phases), "trial\n");
  EXPECT_TRUE(wait_for([&] { return programs_under(old.root).empty(); }, std::chrono::seconds(60)));
  EXPECT_EQ(fs::read_symlink(old.root / "current"), "0.8.6.a");
}

}  // namespace
}  // namespace brindlex
