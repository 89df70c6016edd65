#pragma once
// A private X server for one test: Xvfb picks a free display number itself and tells
// it through -displayfd, so servers of other tests or helpers are never touched.
// Also runs xclip against it, the way another program would use the clipboard.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace vantor::clipboard::testing {

inline bool on_path(const char* tool) {
  const std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

class Xvfb {
 public:
  explicit Xvfb(std::vector<std::string> extra = {}) {
    ServerLock starting(LOCK_SH);
    int fds[2];
    if (::pipe(fds) != 0) return;
    // -noreset: by default the server resets when its last client leaves, and a client
    // connecting at that moment is refused (ECONNRESET).
    std::vector<std::string> args{"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-noreset",
                                  "-screen", "0", "320x240x24"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // A group of its own: the group a test runs in may be sent SIGHUP and SIGCONT while
    // the server is paused (job control hanging up a job, or the kernel a group left
    // without a parent outside it), and Xvfb takes SIGHUP as "reset": a paused server
    // would answer again, with every client dropped. This process, its parent, stays
    // outside the group and so keeps it linked while the test runs.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const int rc = posix_spawnp(&pid_, "Xvfb", &fa, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(fds[0]);
      return;
    }
    // The server writes its number once it accepts connections.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char c;
      if (::read(fds[0], &c, 1) != 1) break;
      if (c == '\n') {
        display_ = ":" + number;
        break;
      }
      number.push_back(c);
    }
    ::close(fds[0]);
  }
  ~Xvfb() {
    kill();
    if (held_ >= 0) ::close(held_);
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // Empty when the server did not come up.
  const std::string& display() const { return display_; }
  // The server stops answering, as a frozen one does, with every connection still open.
  void pause() {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }
  void resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }
  // Whether the server is stopped right now, as the kernel sees it.
  bool stopped() const {
    if (pid_ <= 0) return false;
    const std::string path = "/proc/" + std::to_string(pid_) + "/stat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return false;
    char buf[512] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    // "pid (comm) state ...": the name may hold spaces and parentheses, the state
    // follows the last ')'.
    const char* close = std::strrchr(buf, ')');
    return n > 0 && close && close[1] == ' ' && close[2] == 'T';
  }
  // The server goes away. Its display number stays taken until this object goes: a
  // socket of ours takes the server's abstract address, bound but not listening, so a
  // client gets refused there and another test's server skips the number. Otherwise
  // that server could take the number at once, and a client reconnecting would find it.
  void kill() {
    if (pid_ <= 0) return;
    ServerLock alone(LOCK_EX);  // no server of another test picks a number meanwhile
    ::kill(pid_, SIGTERM);
    ::kill(pid_, SIGCONT);  // a paused server would hold the signal until resumed
    // Bounded: a server that does not end (stuck on a child of its own, say) is killed
    // with its group, rather than holding this lock, and every other test's server, forever.
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 500 && !ended; ++i) {
      ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!ended) ::usleep(10000);
    }
    if (!ended) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    if (held_ < 0) hold_display();
  }

 private:
  // Test servers of every process coordinate through this lock: a server starting holds
  // it shared until it has its number, and one going away holds it alone until its number
  // is held, so no server starting meanwhile can take that number.
  struct ServerLock {
    explicit ServerLock(int how) : fd(::open("/tmp/brindlex-test-xvfb.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
      if (fd >= 0) (void)::flock(fd, how);
    }
    ~ServerLock() {
      if (fd >= 0) ::close(fd);
    }
    ServerLock(const ServerLock&) = delete;
    ServerLock& operator=(const ServerLock&) = delete;
    int fd;
  };

  bool hold_display() {
    if (display_.size() < 2) return true;  // nothing to hold
    const std::string name = "/tmp/.X11-unix/X" + display_.substr(1);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (name.size() + 1 > sizeof addr.sun_path) return true;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());  // sun_path[0] == 0: abstract
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
      ::close(fd);
      return false;
    }
    held_ = fd;
    return true;
  }

  pid_t pid_ = -1;
  int held_ = -1;
  std::string display_;
};

// What another program reads; none when xclip finds no text.
inline std::optional<std::string> xclip_paste(const std::string& display, const std::string& target = "") {
  std::string cmd = "DISPLAY=" + display + " xclip -selection clipboard -o";
  if (!target.empty()) cmd += " -t " + target;
  cmd += " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) return std::nullopt;
  return out;
}

// Another program copies `text`: xclip keeps serving it in the background until the
// selection goes elsewhere or the server ends. With `confirm`, returns once the copy
// can be read back (xclip's background child takes the selection a moment after its
// parent ends); large texts are better confirmed otherwise, since one xclip serves
// only one chunked transfer at a time.
enum class Confirm { by_paste, no };
inline bool xclip_copy(const std::string& display, const std::string& text, const std::string& target = "",
                       Confirm confirm = Confirm::by_paste) {
  std::string cmd = "DISPLAY=" + display + " xclip -selection clipboard -i";
  if (!target.empty()) cmd += " -t " + target;
  FILE* p = ::popen(cmd.c_str(), "w");
  if (!p) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), p) == text.size();
  if (::pclose(p) != 0 || !ok) return false;
  if (confirm == Confirm::no) return true;
  for (int i = 0; i < 500; ++i) {
    if (xclip_paste(display, target) == text) return true;
    ::usleep(10000);
  }
  return false;
}

}  // namespace vantor::clipboard::testing
