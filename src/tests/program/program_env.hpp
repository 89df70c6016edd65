#pragma once
// The real program on its own X server and a private session bus, with a home of its
// own whose engine stays on loopback and off the network's multicast; its page is read
// and pressed the way an assistive tool does it.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "clipboard_x11/xvfb.hpp"
#include "desktop/support.hpp"
#include "program/a11y.hpp"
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

  std::string program_session_bus() const { return session_bus.empty() ? testing::private_bus() : session_bus; }

  std::vector<std::string> env() const {
    const char* path = std::getenv("PATH");
    const auto& h = home.path;
    std::vector<std::string> out{"DISPLAY=" + x.display(),
                                 "DBUS_SESSION_BUS_ADDRESS=" + program_session_bus(),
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
    return start_program(PROGRAM, name, std::move(args));
  }
  // The same, of the program at `program` (a copy in an install tree, say).
  pid_t start_program(const std::filesystem::path& program, const std::string& name,
                      std::vector<std::string> args = {}) {
    std::vector<std::string> argv{program.string()};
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

  // An accessibility bus beside the program's session bus and display, which later
  // starts speak to; null when it did not start (its log is <home>/run/a11y.log).
  std::unique_ptr<A11yBus> open_a11y_bus() {
    auto bus = std::make_unique<A11yBus>(
        home.path / "run",
        std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + program_session_bus(), "DISPLAY=" + x.display()});
    if (bus->address().empty()) return nullptr;
    a11y_bus = bus->address();
    return bus;
  }
  // Polls the page's texts until `pred` holds of them, for a bounded time; `last` keeps
  // what the page showed last, for the failure message.
  template <class P>
  bool page_shows(P pred, std::string& last) const {
    for (int i = 0; i < 240; ++i) {
      last = testing::accessible_texts(a11y_bus, "brindlex", home.path);
      if (pred(last)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return false;
  }
  // Presses the page's first object called `name`, tried again for a bounded time while
  // the page has none; why the last try failed is in <home>/a11y-press.err.
  bool press_on_page(const std::string& name) const {
    for (int i = 0; i < 40; ++i) {
      if (testing::press_accessible(a11y_bus, "brindlex", name, home.path)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return false;
  }
};

inline bool has(const std::string& page, const std::string& text) { return page.find(text) != std::string::npos; }

}  // namespace brindlex::testing
