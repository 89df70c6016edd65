#pragma once
// A private D-Bus session bus for tests: a dbus-daemon of our own, never the user's.
// start() points this process at it (DBUS_SESSION_BUS_ADDRESS); the daemon is stopped
// when the object goes, and services started on it leave with it.
//
//   PrivateSessionBus bus;
//   if (auto why = bus.start(); !why.empty()) GTEST_SKIP() << why;
#include <sys/types.h>

#include <string>

namespace vantor::testing {

class PrivateSessionBus {
 public:
  PrivateSessionBus() = default;
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;
  ~PrivateSessionBus();

  // Empty on success, else why the bus could not start.
  std::string start();
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  pid_t pid_ = 0;
};

// Runs a shell command; its standard output (and what it sends to 2>&1) goes to out.
bool run_command(const char* cmd, std::string& out);

}  // namespace vantor::testing
