#pragma once
// What an assistive tool sees of a running program: a private accessibility bus (the
// registry is started on it by D-Bus activation) and the names and texts of every
// accessible object of an application, read over AT-SPI by a helper process.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/support.hpp"

namespace brindlex::testing {

class A11yBus {
 public:
  // `env` is the rest of the environment the bus passes on to the registry it starts.
  A11yBus(const std::filesystem::path& dir, std::vector<std::string> env) {
    const auto socket = dir / "a11y";
    address_ = "unix:path=" + socket.string();
    env.push_back("AT_SPI_BUS_ADDRESS=" + address_);
    const char* path = std::getenv("PATH");
    env.push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin"));
    const auto log = dir / "a11y.log";
    pid_ = spawn({"/usr/bin/dbus-daemon", "--config-file=/usr/share/defaults/at-spi2/accessibility.conf", "--nofork",
                  "--address=" + address_},
                 env, log, log);
    for (int i = 0; i < 200 && pid_ > 0 && !std::filesystem::exists(socket); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (!std::filesystem::exists(socket)) address_.clear();
  }
  ~A11yBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      wait_exit(pid_, std::chrono::seconds(10));
    }
  }
  A11yBus(const A11yBus&) = delete;
  A11yBus& operator=(const A11yBus&) = delete;

  // Empty when the bus did not start.
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// The accessible names and texts of the application called `app`, one per line in tree
// order, read by a child process on `bus`; empty while the application is not on it or
// the reading did not end in time.
inline std::string accessible_texts(const std::string& bus, const std::string& app,
                                    const std::filesystem::path& scratch) {
  const auto out = scratch / "a11y-texts.out";
  const pid_t pid = spawn({BRINDLEX_A11Y_TEXTS, app}, {"AT_SPI_BUS_ADDRESS=" + bus}, out, scratch / "a11y-texts.err");
  if (pid <= 0 || wait_exit(pid, std::chrono::seconds(20)).code != 0) return {};
  return read_file(out);
}

// Presses the first object of `app` called `name` that can be pressed; false when there
// is none (yet) or the call did not end in time.
inline bool press_accessible(const std::string& bus, const std::string& app, const std::string& name,
                             const std::filesystem::path& scratch) {
  const pid_t pid = spawn({BRINDLEX_A11Y_TEXTS, app, "--press", name}, {"AT_SPI_BUS_ADDRESS=" + bus},
                          scratch / "a11y-press.out", scratch / "a11y-press.err");
  return pid > 0 && wait_exit(pid, std::chrono::seconds(20)).code == 0;
}

// A session bus on which nothing can be started: no service files, so no Secret Service
// (nor any other service) answers on it unless a test puts one there.
class BareSessionBus {
 public:
  explicit BareSessionBus(const std::filesystem::path& dir) {
    const auto socket = dir / "bare-bus";
    const auto config = dir / "bare-bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><auth>EXTERNAL</auth>"
                             "<listen>unix:path=" << socket.string() << "</listen>"
                             "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    const auto log = dir / "bare-bus.log";
    pid_ = spawn({"/usr/bin/dbus-daemon", "--config-file=" + config.string(), "--nofork"}, {}, log, log);
    for (int i = 0; i < 200 && pid_ > 0 && !std::filesystem::exists(socket); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (std::filesystem::exists(socket)) address_ = "unix:path=" + socket.string();
  }
  ~BareSessionBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      wait_exit(pid_, std::chrono::seconds(10));
    }
  }
  BareSessionBus(const BareSessionBus&) = delete;
  BareSessionBus& operator=(const BareSessionBus&) = delete;

  // Empty when the bus did not start.
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace brindlex::testing
