// The one change the program makes to config.toml itself: choosing the key file when
// the system key store cannot be reached on a first start.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "keyfile/durable_file.hpp"
#include "state_dir/state_dir.hpp"

namespace vantor::config {
namespace {

constexpr std::string_view KEY_STORE_FILE_LINE = "key_store = \"file\"\n";

ConfigError cannot_write(const std::string& path, int err) {
  return ConfigError{path, "cannot be written (" + std::string(kind_description(kind_from_errno(err))) + ")"};
}

// Hops of symbolic links followed before giving up, as the kernel does (ELOOP).
constexpr int MAX_LINK_HOPS = 40;

// The file a write to `path` lands in: `path` itself, or the end of its chain of
// symbolic links (which need not exist yet).
Result<std::filesystem::path, int> link_target(std::filesystem::path path) {
  for (int hop = 0; hop < MAX_LINK_HOPS; ++hop) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) {
      if (ec && ec.value() != ENOENT) return unexpected(ec.value());
      return path;
    }
    auto next = std::filesystem::read_symlink(path, ec);
    if (ec) return unexpected(ec.value());
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return unexpected(ELOOP);
}

// Writes `bytes` to a fresh sibling with the given mode, syncs it and renames it over `path`.
Result<void, int> replace_whole(const std::filesystem::path& path, ByteView bytes, mode_t mode) {
  auto tmp = path;
  tmp += ".tmp";
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return unexpected(errno);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return unexpected(errno);
  std::size_t done = 0;
  int err = 0;
  // Set on the descriptor, so the umask does not narrow it.
  if (::fchmod(fd, mode) != 0) err = errno;
  while (err == 0 && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return unexpected(err);
  }
  state_dir::flush_dir(path.parent_path());
  return {};
}

// "the account NAME", or its number when the system names none.
std::string account_name(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(static_cast<std::size_t>(size > 0 ? size : 16384));
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name && *found->pw_name)
    return std::string("the account ") + found->pw_name;
  return "the account with user id " + std::to_string(uid);
}

}  // namespace

Result<void, ConfigError> write_key_store_file(const std::filesystem::path& path) {
  const std::string shown = path.string();
  Bytes old;
  auto got = keyfile::read_regular_file(path, MAX_CONFIG_BYTES + 1);
  if (got) {
    old = std::move(*got);
  } else if (got.error().os_code != ENOENT) {
    if (got.error().os_code != 0)
      return unexpected(ConfigError{shown, "cannot be read (" + std::string(kind_description(kind_from_errno(
                                                                     got.error().os_code))) + ")"});
    return unexpected(ConfigError{shown, "cannot be read (" + got.error().text() + ")"});
  }
  auto before = parse(shown, old);
  if (!before) return unexpected(std::move(before).error());
  if (before->key_store) return unexpected(ConfigError{shown, "already names a key store"});

  // A top-level key before everything else stays top-level whatever follows it.
  Bytes next(KEY_STORE_FILE_LINE.begin(), KEY_STORE_FILE_LINE.end());
  next.insert(next.end(), old.begin(), old.end());
  auto after = parse(shown, next);
  if (!after) return unexpected(std::move(after).error());
  if (after->key_store != KeyStoreKind::file) return unexpected(ConfigError{shown, "already names a key store"});

  // A linked config.toml stays a link: the line goes into the file it points to.
  auto target = link_target(path);
  if (!target) return unexpected(cannot_write(shown, target.error()));
  mode_t mode = 0600;
  struct stat st {};
  if (::stat(target->c_str(), &st) == 0) {
    // A file the person may not write is left as it is: their own "do not touch" (no
    // write bit), or another account's file, which a replacement would quietly take over.
    if (st.st_uid != ::geteuid())
      return unexpected(ConfigError{shown, "belongs to " + account_name(st.st_uid) + ", so it was left unchanged"});
    if ((st.st_mode & S_IWUSR) == 0) return unexpected(ConfigError{shown, "is read-only, so it was left unchanged"});
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return unexpected(cannot_write(shown, errno));
  }
  std::error_code ec;
  if (!std::filesystem::exists(target->parent_path(), ec)) {
    std::filesystem::create_directories(target->parent_path(), ec);
    if (ec) return unexpected(cannot_write(shown, ec.value()));
    ::chmod(target->parent_path().c_str(), 0700);
  }
  if (auto r = replace_whole(*target, next, mode); !r) return unexpected(cannot_write(shown, r.error()));
  return {};
}

}  // namespace vantor::config
