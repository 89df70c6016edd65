#include "state/db_files.hpp"

#include <fcntl.h>
#include <sqlite3.h>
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
  // A FIFO or device at the path must not block the open.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // SQLite's Unix VFS shares one record per file among the process's connections and
  // keeps a descriptor open while another connection holds a lock, so this read-only
  // handle leaves the engine's locks alone when it goes.
  std::string name = path.string();
  if (name.starts_with("file:")) name = "./" + name;  // never read as a URI
  sqlite3* db = nullptr;
  bool matches = false;
  if (::sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK) {
    sqlite3_file* file = nullptr;
    if (::sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) == SQLITE_OK && file &&
        file->pMethods) {
      char head[16] = {};
      // A file shorter than the header answers SQLITE_IOERR_SHORT_READ.
      matches = file->pMethods->xRead(file, head, sizeof head, 0) == SQLITE_OK &&
                std::memcmp(head, HEADER, sizeof head) == 0;
    }
  }
  ::sqlite3_close_v2(db);  // also after a failed open, which may still hand out a handle
  return matches;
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
