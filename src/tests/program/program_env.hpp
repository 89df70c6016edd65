#pragma once
// The real program on its own X server and a private session bus, with a home of its
// own whose engine stays on loopback and off the network's multicast.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fstream>

#include "clipboard_x11/xvfb.hpp"
#include "desktop/support.hpp"
#include "tray/bus_services.hpp"

namespace brindlex::testing {

inline const std::string PROGRAM = std::string(VANTOR_BINARY_DIR) + "/src/brindlex";

struct ProgramEnv : ::testing::Test {
  vantor::clipboard::testing::Xvfb x{{"-screen", "0", "1280x800x24"}};
  TempDir home;
  std::vector<pid_t> started;
  // Set: the program speaks to this accessibility bus instead of having none.
  std::string a11y_bus;
  // Set: the program's session bus instead of the shared private one.
  std::string session_bus;
  // The key file, chosen in the environment; off: nothing chooses a key store.
  bool key_file_env = true;
  // More variables for the program, "NAME=value".
  std::vector<std::string> extra_env;

  void SetUp() override {
    if (x.display().empty()) GTEST_SKIP() << "Xvfb did not start";
    if (testing::private_bus().empty()) GTEST_SKIP() << "no private session bus";
    std::filesystem::create_directories(home.path / "run");
    std::filesystem::permissions(home.path / "run", std::filesystem::perms::owner_all);
    // The embedded engine stays on loopback and off the network's multicast.
    std::filesystem::create_directories(home.path / "config/brindlex");
    std::ofstream(home.path / "config/brindlex/config.toml") << "listen = \"127.0.0.1:0\"\ndiscovery = false\n";
    std::filesystem::permissions(home.path / "config/brindlex/config.toml",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  // Every program still running is asked to quit as a session's end asks it, and must
  // end in order: a sanitizer build reports leaks only at a real exit.
  void TearDown() override {
    for (pid_t p : std::vector<pid_t>(started)) EXPECT_EQ(quit(p).code, 0) << all_logs();
  }

  std::vector<std::string> env() const {
    const char* path = std::getenv("PATH");
    const auto& h = home.path;
    std::vector<std::string> out{"DISPLAY=" + x.display(),
                                 "DBUS_SESSION_BUS_ADDRESS=" + (session_bus.empty() ? testing::private_bus() : session_bus),
                                 "HOME=" + h.string(),
                                 "XDG_RUNTIME_DIR=" + (h / "run").string(),
                                 "XDG_DATA_HOME=" + (h / "data").string(),
                                 "XDG_CONFIG_HOME=" + (h / "config").string(),
                                 "NO_COLOR=1",
                                 a11y_bus.empty() ? "NO_AT_BRIDGE=1" : "AT_SPI_BUS_ADDRESS=" + a11y_bus,
                                 std::string("PATH=") + (path ? path : "/usr/bin:/bin")};
    if (key_file_env) out.push_back("BRINDLEX_KEY_STORE=file");
    // In the sanitizer builds the program runs with the options and suppressions this test has.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "G_SLICE"})
      if (const char* v = std::getenv(name)) out.push_back(std::string(name) + "=" + v);
    out.insert(out.end(), extra_env.begin(), extra_env.end());
    return out;
  }

  // A start of the program; its output goes to <home>/<name>.log.
  pid_t start(const std::string& name, std::vector<std::string> args = {}) {
    std::vector<std::string> argv{PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto log = home.path / (name + ".log");
    const pid_t pid = testing::spawn(argv, env(), log, log);
    if (pid > 0) started.push_back(pid);
    return pid;
  }
  testing::Exit run_to_end(const std::string& name, std::vector<std::string> args = {}) {
    const pid_t pid = start(name, std::move(args));
    auto exit = testing::wait_exit(pid);
    std::erase(started, pid);
    return exit;
  }
  testing::Exit wait_end(pid_t pid, std::chrono::seconds bound) {
    auto exit = testing::wait_exit(pid, bound);
    std::erase(started, pid);
    return exit;
  }
  // SIGTERM, then the program's exit.
  testing::Exit quit(pid_t pid) {
    ::kill(pid, SIGTERM);
    return wait_end(pid, std::chrono::seconds(60));
  }
  std::string all_logs() const {
    std::string out;
    for (const auto& e : std::filesystem::directory_iterator(home.path))
      if (e.path().extension() == ".log") out += "== " + e.path().filename().string() + "\n" + testing::read_file(e.path());
    return out;
  }
  std::string log(const std::string& name) const { return testing::read_file(home.path / (name + ".log")); }
};

}  // namespace brindlex::testing
