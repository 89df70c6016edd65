#pragma once
// A private Secret Service for tests: a session bus of our own and a keyring daemon
// with an unlocked login keyring, in a temporary HOME. The test process is pointed at
// that bus; the daemon leaves when the bus goes away.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include "keystore_os/os_store.hpp"
#include "state/temp_dir.hpp"

namespace vantor::testing {

class SessionKeyring {
 public:
  // Empty on success, else why the keyring could not start.
  std::string start() {
    const auto home = dir_.path / "home", run = dir_.path / "run";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(run);
    ::chmod(run.c_str(), 0700);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::unsetenv("GNOME_KEYRING_CONTROL");

    std::string out;
    if (!run_command("dbus-daemon --session --print-address=1 --print-pid=1 --fork 2>&1", out))
      return "dbus-daemon did not start: " + out;
    auto nl = out.find('\n');
    if (nl == std::string::npos || out.compare(0, 5, "unix:") != 0) return "dbus-daemon said: " + out;
    const std::string address = out.substr(0, nl);
    bus_pid_ = static_cast<pid_t>(std::atoi(out.c_str() + nl + 1));
    if (bus_pid_ <= 0) return "dbus-daemon gave no pid: " + out;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    // The password creates and unlocks the login keyring (the default collection).
    if (!run_command("printf 'vantor-test' | gnome-keyring-daemon --unlock --components=secrets --daemonize 2>&1",
                     out))
      return "gnome-keyring-daemon did not start: " + out;

    // Ready once an item can be written and removed.
    auto platform = keystore_os::open_secret_service();
    const keystore_os::CredentialEntry probe{"me.brindlex.fixture", "probe", "fixture/probe"};
    std::string last;
    for (int i = 0; i < 100; ++i) {
      auto w = platform->write(probe, "ready");
      if (w && platform->remove(probe)) return {};
      if (!w) last = w.error().detail();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "the keyring did not accept an item: " + last;
  }

  ~SessionKeyring() {
    if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
  }

 private:
  static bool run_command(const char* cmd, std::string& out) {
    out.clear();
    FILE* p = ::popen(cmd, "r");
    if (!p) return false;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    return ::pclose(p) == 0;
  }

  TempDir dir_;
  pid_t bus_pid_ = 0;
};

}  // namespace vantor::testing
