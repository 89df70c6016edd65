#pragma once
// A private Secret Service for tests: a session bus of our own and a keyring daemon
// with an unlocked login keyring, in a temporary HOME. The test process is pointed at
// that bus; the daemon leaves when the bus goes away.
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include "keystore_os/os_store.hpp"
#include "session_bus.hpp"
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

    if (auto why = bus_.start(); !why.empty()) return why;

    std::string out;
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

 private:
  TempDir dir_;
  PrivateSessionBus bus_;  // the keyring daemon leaves with it
};

}  // namespace vantor::testing
