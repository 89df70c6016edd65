/*
 * Launches a forking dbus-daemon through the shell, parses its address and pid from the captured
 * output, and signals that pid on destruction.
 */
#include "session_bus.hpp"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

namespace vantor::testing {

bool run_command(const char* cmd, std::string& out) {
  out.clear();
  FILE* p = ::popen(cmd, "r");
  if (!p) return false;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  return ::pclose(p) == 0;
}

std::string PrivateSessionBus::start() {
  std::string out;
  if (!run_command("dbus-daemon --session --print-address=1 --print-pid=1 --fork 2>&1", out))
    return "dbus-daemon did not start: " + out;
  auto nl = out.find('\n');
  // Because of 2>&1, a warning printed first also lands here and fails the start.
  if (nl == std::string::npos || out.compare(0, 5, "unix:") != 0) return "dbus-daemon said: " + out;
  address_ = out.substr(0, nl);
  pid_ = static_cast<pid_t>(std::atoi(out.c_str() + nl + 1));
  if (pid_ <= 0) return "dbus-daemon gave no pid: " + out;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  return {};
}

PrivateSessionBus::~PrivateSessionBus() {
  // Without a parsed pid this is 0, and kill(0) would signal our own process group.
  if (pid_ > 0) ::kill(pid_, SIGTERM);
}

}  // namespace vantor::testing
