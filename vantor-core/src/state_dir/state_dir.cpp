/*
 * Decides whether the state directory and the engine files in it are closed to other accounts, and
 * tightens the directory's mode where its contents allow that. check_state_dir opens the directory
 * once and hands that one descriptor to the file check, the contents check and fchmod, so renaming
 * the path in between cannot bring in another directory. Results keep an I/O error apart from a
 * plain "no".
 */
#include "state_dir/state_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "state/files.hpp"

namespace vantor::state_dir {
namespace {

IoError other(std::string_view text) { return IoError::with_message(IoKind::other, text); }

// Owns one descriptor and closes it on every way out; copying is barred because two owners would
// close the same number twice. A negative value stands for a failed open.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { if (fd_ >= 0) ::close(fd_); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Mode 0600 masked with 0077 gives 0 and passes; 0640 leaves 0040 and does not.
bool stat_is_private(const struct stat& st) {
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

// Relative to an open directory, so the checks stay on the directory that was checked.
Result<std::optional<std::string>, IoError> files_private_at(int dir_fd) {
  for (auto name : state::ENGINE_FILES) {
    // O_PATH|O_NOFOLLOW opens a link itself; its mode (0777) makes it non-private.
    Fd f(::openat(dir_fd, std::string(name).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!f) {
      if (errno == ENOENT) continue;
      return unexpected(IoError::from_errno(errno));
    }
    auto ok = check_file_private(f.get());
    if (!ok) return unexpected(std::move(ok).error());
    if (!*ok) return std::optional<std::string>(std::string(name));
  }
  return std::optional<std::string>();
}

// One engine file is enough, whatever else lies beside it: state.db next to notes.txt gives true,
// notes.txt alone gives false.
Result<bool, IoError> contents_repairable_at(int dir_fd) {
  // Opened anew rather than duplicated, since a duplicate would share its read position with
  // dir_fd. From fdopendir on, closedir closes it.
  int dup = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return unexpected(IoError::from_errno(errno));
  DIR* d = ::fdopendir(dup);
  if (!d) {
    int err = errno;
    ::close(dup);
    return unexpected(IoError::from_errno(err));
  }
  bool any = false;
  // readdir returns null both at the end and on failure, so only an errno cleared beforehand tells
  // the two apart. It is saved before closedir can change it.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    any = true;
    break;
  }
  int err = errno;
  ::closedir(d);
  if (!any && err != 0) return unexpected(IoError::from_errno(err));
  if (!any) return true;
  for (auto name : state::ENGINE_FILES) {
    struct stat st;
    // Links are not followed, so even a dangling link under an engine name counts as present.
    if (::fstatat(dir_fd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  }
  return false;
}

}  // namespace

Result<bool, IoError> check_file_private(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return unexpected(IoError::from_errno(errno));
  return stat_is_private(st);
}

Result<std::optional<std::string>, IoError> check_state_files_private(const std::filesystem::path& dir) {
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return unexpected(IoError::from_errno(errno));
  return files_private_at(d.get());
}

Result<bool, IoError> classify_contents(const std::filesystem::path& dir) {
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return unexpected(IoError::from_errno(errno));
  return contents_repairable_at(d.get());
}

Result<void, IoError> check_state_dir(const std::filesystem::path& dir) {
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!d) {
    // A link or a non-directory at the path.
    if (errno == ELOOP || errno == ENOTDIR) return unexpected(other("the state directory is not a plain directory"));
    return unexpected(IoError::from_errno(errno));
  }
  struct stat st;
  if (::fstat(d.get(), &st) != 0) return unexpected(IoError::from_errno(errno));
  if (!S_ISDIR(st.st_mode)) return unexpected(other("the state directory is not a plain directory"));
  // Refused before any repair, because a new mode would not change the owner.
  if (st.st_uid != ::geteuid()) return unexpected(other("the state directory belongs to another account"));

  if (stat_is_private(st)) {
    auto files = files_private_at(d.get());
    if (!files) return unexpected(std::move(files).error());
    if (!*files) return {};
    // The directory is right but a file is not: judged as a repair below.
  }
  auto repairable = contents_repairable_at(d.get());
  if (!repairable) return unexpected(std::move(repairable).error());
  if (!*repairable) return unexpected(other("the directory is not empty and holds no state of the engine"));

  if (::fchmod(d.get(), S_IRWXU) != 0) return unexpected(IoError::from_errno(errno));

  // fchmod changes the directory's mode only, so the files are checked again and one that still
  // grants access to others refuses the whole directory.
  auto files = files_private_at(d.get());
  if (!files) return unexpected(std::move(files).error());
  if (*files)
    return unexpected(other(**files + " is accessible by other accounts and its ACL does not inherit from the directory"));
  return {};
}

// A file's own fsync does not promise that its directory entry is on disk; syncing the directory
// does.
void flush_dir(const std::filesystem::path& dir) noexcept {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);  // best effort: the caller's operation already succeeded
  ::close(fd);
}

}  // namespace vantor::state_dir
