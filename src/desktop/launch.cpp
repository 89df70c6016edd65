#include "desktop/launch.hpp"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <system_error>
#include <thread>

extern char** environ;

namespace brindlex::desktop {

namespace {

// Starts `program` with its input and output on /dev/null: what an opener has to say
// goes nowhere near our own log. 0 when it could not be started.
pid_t spawn_quiet(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) return 0;
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int err = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  return err == 0 ? pid : 0;
}

int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

bool reap_later(pid_t pid) {
  try {
    std::thread([pid] { wait_status(pid); }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

}  // namespace

bool launch_detached(const std::string& program, const std::vector<std::string>& args) {
  const pid_t pid = spawn_quiet(program, args);
  return pid > 0 && reap_later(pid);
}

bool open_with_default_handler(const std::string& target) { return launch_detached("xdg-open", {target}); }

bool open_and_confirm(const std::string& target, std::chrono::milliseconds bound) {
  const pid_t pid = spawn_quiet("xdg-open", {target});
  if (pid <= 0) return false;
  // The opener hands the target to a handler and ends; its exit status says whether
  // there was one. One that takes longer is busy opening something.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return reap_later(pid);
  pollfd p{pidfd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, static_cast<int>(bound.count()));
  } while (ready < 0 && errno == EINTR);
  ::close(pidfd);
  if (ready <= 0) return reap_later(pid);
  const int status = wait_status(pid);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace brindlex::desktop
