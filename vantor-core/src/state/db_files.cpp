#include "state/db_files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace vantor::state {

namespace fs = std::filesystem;

fs::path with_suffix(const fs::path& p, std::string_view suffix) {
  fs::path out = p;
  out += std::string(suffix);
  return out;
}

bool is_sqlite_file(const fs::path& path) {
  static constexpr char HEADER[16] = "SQLite format 3";  // the terminating zero is the 16th byte
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char head[16];
  std::size_t got = 0;
  while (got < sizeof head) {
    const ssize_t n = ::read(fd, head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got == sizeof head && std::memcmp(head, HEADER, sizeof head) == 0;
}

Result<void, StateError> remove_db_files(const fs::path& path) {
  for (std::string_view suffix : {"", "-wal", "-shm"}) {
    const fs::path p = with_suffix(path, suffix);
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return unexpected(StateError::io(IoError::from_errno(errno)));
  }
  return {};
}

Result<void, StateError> create_private_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return unexpected(StateError::io(IoError::from_errno(errno)));
  // The umask may only have narrowed the mode, but say it explicitly.
  const int rc = ::fchmod(fd, 0600);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return unexpected(StateError::io(IoError::from_errno(err)));
  return {};
}

Result<void, StateError> flush_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return unexpected(StateError::io(IoError::from_errno(errno)));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return unexpected(StateError::io(IoError::from_errno(err)));
  return {};
}

RenameOps system_rename_ops() {
  return RenameOps{
      [](const fs::path& a, const fs::path& b) { return ::rename(a.c_str(), b.c_str()) == 0 ? 0 : errno; },
      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
      [] { return std::chrono::steady_clock::now(); },
  };
}

Result<void, StateError> rename_with_retry(const fs::path& from, const fs::path& to, const RenameOps& ops) {
  using namespace std::chrono;
  constexpr milliseconds FIRST_SLEEP{10};
  constexpr milliseconds MAX_SLEEP{500};
  constexpr seconds GIVE_UP_AFTER{10};
  const auto started = ops.now();
  milliseconds sleep = FIRST_SLEEP;
  for (;;) {
    const int err = ops.rename(from, to);
    if (err == 0) return {};
    const bool retryable = err == EACCES || err == EPERM;
    if (!retryable || ops.now() - started >= GIVE_UP_AFTER) return unexpected(StateError::io(IoError::from_errno(err)));
    ops.sleep(sleep);
    sleep = std::min(sleep * 2, MAX_SLEEP);
  }
}

}  // namespace vantor::state
