/*
 * Gives the bridge tests their own folders, variables and observers, so that a host can start, run
 * and stop apart from the account's data. A test builds the environment, adjusts its variables or
 * config file, and only then takes the host settings, because those carry a copy of the variables.
 * The host reports to the sink, which stores the calls under a mutex while the test blocks on a
 * predicate over them. A lock held by a child process stands in for another engine on the same
 * state folder.
 */
#pragma once
// The bridge's test fixtures: a private environment (data, config and runtime folders
// under one temporary directory, the file key store), a sink that records every call,
// and a background engine in another process.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine_bridge/daemon_process.hpp"
#include "engine_bridge/host.hpp"
#include "engine_view/events.hpp"
#include "rt/runtime.hpp"

namespace brindlex::engine_bridge::testing {

namespace ev = engine_view;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits are bounded so a broken bridge fails the test instead of hanging it.
inline constexpr auto WAIT = 60s;

// The folder's name joins a random number and the process id, so test processes running side by
// side get different folders. It is deleted with the object, so whatever uses the path must end
// first.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("brindlex-bridge-" + std::to_string(rd()) + std::to_string(::getpid()));
    fs::create_directories(path_);
    ::chmod(path_.c_str(), 0700);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// XDG_DATA_HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR of our own; the file key store;
// config.toml with a loopback listen address and no discovery.
class BridgeEnv {
 public:
  BridgeEnv() {
    for (const char* d : {"data", "config/brindlex", "run"}) fs::create_directories(dir_.path() / d);
    ::chmod((dir_.path() / "run").c_str(), 0700);
    vars_["XDG_DATA_HOME"] = (dir_.path() / "data").string();
    vars_["XDG_CONFIG_HOME"] = (dir_.path() / "config").string();
    vars_["XDG_RUNTIME_DIR"] = (dir_.path() / "run").string();
    vars_["HOME"] = dir_.path().string();
    vars_["BRINDLEX_KEY_STORE"] = "file";
    write_config("listen = \"127.0.0.1:0\"\ndiscovery = false\n");
  }
  fs::path state_dir() const { return dir_.path() / "data" / "brindlex"; }
  fs::path root() const { return dir_.path(); }
  // An empty optional removes the variable, so a lookup answers nullopt; an empty string would
  // still be found.
  void set(const std::string& k, std::optional<std::string> v) {
    std::lock_guard l(*mu_);
    if (v) vars_[k] = *v;
    else vars_.erase(k);
  }
  // Replaces the whole file: a test that writes its own text must repeat the listen and discovery
  // lines to keep them. The temporary stream closes before the call returns.
  void write_config(const std::string& text) {
    std::ofstream(dir_.path() / "config" / "brindlex" / "config.toml") << text;
  }
  // The returned function reads a copy made here, so a later set() does not reach it. Removing
  // BRINDLEX_KEY_STORE after host_config() leaves that configuration still answering "file".
  vantor::ipc::endpoint::Lookup lookup() const {
    auto vars = std::make_shared<std::map<std::string, std::string>>(vars_);
    return [vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars->find(std::string(name));
      if (it == vars->end()) return std::nullopt;
      return it->second;
    };
  }
  HostConfig host_config() const {
    HostConfig c;
    c.env = lookup();
    c.system_clipboard = false;
    c.discovery = false;
    c.pipe_deadline = 500ms;
    c.reconnect_base = 50ms;
    return c;
  }
  // For a child process: the same variables.
  std::vector<std::string> child_env() const {
    std::vector<std::string> out;
    for (auto& [k, v] : vars_) out.push_back(k + "=" + v);
    // The map has no PATH unless a test sets one, so the child gets the test process's own.
    if (const char* p = ::getenv("PATH")) out.push_back(std::string("PATH=") + p);
    return out;
  }

 private:
  TempDir dir_;
  std::map<std::string, std::string> vars_;
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
};

// Records every sink call; tests wait on predicates over what arrived.
class RecordingSink final : public ev::EngineEventSink {
 public:
  struct Calls {
    std::vector<ev::EngineSnapshot> states;
    std::vector<ev::TransferProgress> progress;
    std::vector<ev::PairingOutcome> pairings;
    std::vector<ev::TransferChange> transfers;
    std::vector<std::pair<ev::PendingOffer, std::optional<std::string>>> notified;
    int transfers_reset = 0;
    std::vector<std::pair<ev::ClipboardActivity, std::optional<ev::ClipboardNotice>>> clipboard;
    int clipboard_reset = 0;
  };
  void state_changed(const ev::EngineSnapshot& s) override { add([&](Calls& c) { c.states.push_back(s); }); }
  void transfer_progress(const ev::TransferProgress& p) override { add([&](Calls& c) { c.progress.push_back(p); }); }
  void pairing_done(const ev::PairingOutcome& o) override { add([&](Calls& c) { c.pairings.push_back(o); }); }
  void transfer_changed(const ev::TransferChange& t) override { add([&](Calls& c) { c.transfers.push_back(t); }); }
  void notify(const ev::PendingOffer& o, const std::optional<std::string>& n) override {
    add([&](Calls& c) { c.notified.emplace_back(o, n); });
  }
  void transfers_reset() override { add([](Calls& c) { ++c.transfers_reset; }); }
  void clipboard_activity(const ev::ClipboardActivity& a, const std::optional<ev::ClipboardNotice>& n) override {
    add([&](Calls& c) { c.clipboard.emplace_back(a, n); });
  }
  void clipboard_reset() override { add([](Calls& c) { ++c.clipboard_reset; }); }

  // Waits until pred holds over the calls so far; false after WAIT.
  bool wait(const std::function<bool(const Calls&)>& pred, std::chrono::steady_clock::duration limit = WAIT) {
    // The predicate runs with mu_ held, so it must read the Calls it is given: calling calls()
    // from it would lock the same mutex twice. It is tested before the first sleep, so events that
    // came earlier count at once.
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return pred(calls_); });
  }
  // Looks at the newest snapshot only. If running follows starting before the waiter wakes, a wait
  // for starting misses it and goes on until another one comes or the limit passes.
  bool wait_state(const std::function<bool(const ev::EngineSnapshot&)>& pred) {
    return wait([&](const Calls& c) { return !c.states.empty() && pred(c.states.back()); });
  }
  Calls calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  template <class F>
  void add(F&& f) {
    {
      std::lock_guard l(mu_);
      f(calls_);
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  Calls calls_;
};

inline bool running_embedded(const ev::EngineSnapshot& s) {
  return s.phase == ev::Phase::running && s.mode == ev::Mode::embedded;
}
inline bool running_attached(const ev::EngineSnapshot& s) {
  return s.phase == ev::Phase::running && s.mode == ev::Mode::attached &&
         s.connection == ev::Connection::connected;
}

// Holds engine.lock from another process for as long as it lives.
struct LockHolder {
  explicit LockHolder(const fs::path& state_dir) {
    fs::create_directories(state_dir);
    ::chmod(state_dir.c_str(), 0700);
    int ready[2];
    if (::pipe(ready) != 0) return;
    // Built before the fork, since POSIX lets the child of a process with several threads call
    // only async-signal-safe functions, and building a string may allocate.
    const auto lock_path = (state_dir / "engine.lock").string();
    pid = ::fork();
    if (pid == 0) {
      int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      (void)!::write(ready[1], "x", 1);
      ::pause();
      ::_exit(0);
    }
    char c;
    // The child writes its byte after flock succeeded, so when held is true the lock is already
    // taken. The child then sleeps in pause(), which keeps the descriptor, and with it the lock,
    // open.
    held = ::read(ready[0], &c, 1) == 1;
  }
  ~LockHolder() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  pid_t pid = -1;
  bool held = false;
};

}  // namespace brindlex::engine_bridge::testing

#include "util/log.hpp"

namespace brindlex::engine_bridge::testing {

// The bridge's log records, as "level message" lines with their fields.
class BridgeLog {
 public:
  BridgeLog()
      : observer_([this](const vantor::log::Record& r) {
          if (r.target != "brindlex_desktop::engine_bridge") return;
          // The level is written as its number: level value 3, message "lost" and field n=2 give
          // "3 lost n=2".
          std::string line = std::to_string(static_cast<int>(r.level)) + " " + r.message;
          for (auto& [k, v] : r.fields) line += " " + k + "=" + v;
          std::lock_guard l(mu_);
          lines_.push_back(line);
        }) {}
  std::vector<std::string> lines() {
    std::lock_guard l(mu_);
    return lines_;
  }
  bool has(const std::string& needle) {
    for (auto& l : lines())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  // Declared last, so it is built after mu_ and lines_ and destroyed before them; its callback
  // uses both.
  vantor::log::Observer observer_;
};

}  // namespace brindlex::engine_bridge::testing
