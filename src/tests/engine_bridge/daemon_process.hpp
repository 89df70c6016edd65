#pragma once
// The test daemon (a background engine served on its environment's socket) in a child
// process that runs until the test lets it go.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "desktop/sanitizer_env.hpp"

namespace brindlex::engine_bridge::testing {

// The test daemon in a child process, on the environment's socket and state directory.
class DaemonProcess {
 public:
  // Any environment with the state directory and the child's variables.
  template <class Env>
  explicit DaemonProcess(const Env& env, std::vector<std::string> extra = {})
      : DaemonProcess(env.state_dir(), env.child_env(), std::move(extra)) {}
  DaemonProcess(const std::filesystem::path& state_dir, std::vector<std::string> envs,
                std::vector<std::string> extra = {}) {
    int out[2];
    int in[2];
    if (::pipe(out) != 0 || ::pipe(in) != 0) return;
    envs = brindlex::testing::with_sanitizer_env(std::move(envs));
    std::vector<std::string> args = {BRINDLEX_TEST_DAEMON, "--state-dir", state_dir.string()};
    for (auto& a : extra) args.push_back(a);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(in[0], STDIN_FILENO);
      ::close(out[0]);
      ::close(in[1]);
      std::vector<char*> argv, envp;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& e : envs) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    stdin_ = in[1];
    // "ready" once it serves; log lines may come first. Ends at EOF (the child died).
    std::string line;
    char c;
    for (int lines = 0; lines < 200 && !ready_ && ::read(out[0], &c, 1) == 1;) {
      if (c != '\n') {
        line.push_back(c);
        continue;
      }
      ready_ = line == "ready";
      line.clear();
      ++lines;
    }
    ::close(out[0]);
  }
  ~DaemonProcess() { kill(); }
  bool ready() const { return ready_; }
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
      pid_ = -1;
    }
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool ready_ = false;
};

}  // namespace brindlex::engine_bridge::testing
