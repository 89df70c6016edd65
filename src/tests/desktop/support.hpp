#pragma once
// Test support for the desktop layer: an environment table, a fake opener on PATH that
// records its arguments, and running a program to its end.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/env.hpp"
#include "desktop/sanitizer_env.hpp"
#include "send_flow/temp_dir.hpp"

namespace brindlex::testing {

struct EnvTable {
  std::map<std::string, std::string, std::less<>> vars;
  desktop::Env env() const {
    return [this](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An `xdg-open` in a folder of its own that writes each argument, NUL-terminated, to
// `record`. Put `bin` first on PATH.
struct FakeOpener {
  TempDir dir;
  std::filesystem::path bin = dir.path / "bin";
  std::filesystem::path record = dir.path / "record";
  // An opener that ends with `exit_code` after saying `complaint` on its error output.
  explicit FakeOpener(int exit_code = 0, const std::string& complaint = {}) {
    std::filesystem::create_directory(bin);
    const auto script = bin / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" << record.string()
                          << ".part' && mv '" << record.string() << ".part' '" << record.string() << "'\n"
                          << "printf '%s\\n' '" << complaint << "' >&2\nexit " << exit_code << "\n";
    ::chmod(script.c_str(), 0755);
  }
  // The recorded arguments once the opener has finished; empty after the bound.
  std::vector<std::string> wait_args(std::chrono::seconds bound = std::chrono::seconds(10)) const {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!std::filesystem::exists(record) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<std::string> args;
    const auto text = read_file(record);
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\0') {
        args.push_back(text.substr(start, i - start));
        start = i + 1;
      }
    return args;
  }
};

// Sets PATH for this process while it lives.
struct ScopedPath {
  std::string old;
  explicit ScopedPath(const std::filesystem::path& first) {
    const char* p = std::getenv("PATH");
    old = p ? p : "";
    ::setenv("PATH", (first.string() + ":" + old).c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old.c_str(), 1); }
};

struct Exit {
  int code = -1;  // -1: killed by a signal or not started
};

// Starts argv[0] with `env` (and the run's sanitizer settings) as its environment; its
// output goes to the given files when they are named.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::filesystem::path& out = {}, const std::filesystem::path& err = {}) {
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  const auto full = with_sanitizer_env(env);
  for (auto& s : full) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (!out.empty()) ::posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!err.empty()) ::posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, a[0], &actions, nullptr, a.data(), e.data());
  ::posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

inline Exit wait_exit(pid_t pid, std::chrono::seconds bound = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return Exit{WIFEXITED(status) ? WEXITSTATUS(status) : -1};
    if (r < 0 || std::chrono::steady_clock::now() >= until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return Exit{-1};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace brindlex::testing
