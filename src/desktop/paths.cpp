#include "desktop/paths.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "desktop/app_config.hpp"
#include "util/unique_fd.hpp"

namespace brindlex::desktop {
namespace {

using vantor::IoError;
using vantor::IoKind;
using vantor::unexpected;

IoError with_path(int err, std::string_view what, const std::filesystem::path& p) {
  IoError e = IoError::from_errno(err);
  e.message = std::string(what) + " \"" + p.string() + "\": " + e.text();
  return e;
}

std::optional<std::filesystem::path> absolute_var(const Env& env, std::string_view name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  std::filesystem::path p(*v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

vantor::Result<std::filesystem::path, IoError> under_home(const Env& env, std::string_view xdg_var,
                                                          const char* fallback) {
  if (auto p = absolute_var(env, xdg_var)) return *p;
  auto home = home_dir(env);
  if (!home) return unexpected(home.error());
  return *home / fallback;
}

// Files of ours that an older version kept under the data home; they are a few hundred
// bytes, and anything far larger is not one of them.
constexpr std::array<const char*, 2> MOVED_FILES = {"update-notice.json", "default-target.json"};
constexpr off_t MAX_MOVED_BYTES = 1 << 20;

using Fd = ::vantor::UniqueFd;

// Copies a small regular file to `to`, which must not exist yet; for moves across file systems.
bool copy_new(int from_fd, const std::filesystem::path& to) {
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.fd < 0) return false;
  char buf[8192];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(from_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    for (ssize_t done = 0; ok && done < n;) {
      const ssize_t w = ::write(out.fd, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) ok = false;
      else done += w;
    }
    if (!ok) break;
  }
  if (ok && ::fsync(out.fd) != 0) ok = false;
  if (!ok) ::unlink(to.c_str());
  return ok;
}

// Moves one file of ours from the old folder into the new one. A file already in the
// new folder wins: it is newer than anything left behind. Links and other odd entries
// stay where they are.
void move_old_file(const std::filesystem::path& old_dir, const std::filesystem::path& dir, const char* name) {
  const auto from = old_dir / name;
  const auto to = dir / name;
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > MAX_MOVED_BYTES) return;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  if (errno != EXDEV) return;
  Fd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.fd >= 0 && copy_new(in.fd, to)) ::unlink(from.c_str());
}

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
  const std::string n(name);
  if (const char* v = std::getenv(n.c_str())) return std::string(v);
  return std::nullopt;
}

vantor::Result<std::filesystem::path, IoError> home_dir(const Env& env) {
  if (auto p = absolute_var(env, "HOME")) return *p;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  const int err = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
  if (err != 0 || !found || !pw.pw_dir || pw.pw_dir[0] != '/')
    return unexpected(IoError::with_message(IoKind::not_found, "the home folder cannot be determined"));
  return std::filesystem::path(pw.pw_dir);
}

vantor::Result<std::filesystem::path, IoError> data_home(const Env& env) {
  return under_home(env, "XDG_DATA_HOME", ".local/share");
}

vantor::Result<std::filesystem::path, IoError> config_home(const Env& env) {
  return under_home(env, "XDG_CONFIG_HOME", ".config");
}

vantor::Result<void, IoError> make_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir.lexically_normal()) {
    partial /= part;
    if (part.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    const int err = errno;
    if (err != EEXIST) return unexpected(with_path(err, "cannot create the folder", partial));
    struct stat st {};
    if (::stat(partial.c_str(), &st) != 0) return unexpected(with_path(errno, "cannot inspect", partial));
    if (!S_ISDIR(st.st_mode)) return unexpected(with_path(ENOTDIR, "cannot use", partial));
  }
  return {};
}

vantor::Result<std::filesystem::path, IoError> roaming_home(const Env& env) {
  if (auto v = env("APPDATA")) {
    std::filesystem::path p(*v);
    if (!p.is_absolute()) return unexpected(IoError::with_message(IoKind::invalid_input, "APPDATA is not an absolute path"));
    return p;
  }
  return config_home(env);
}

vantor::Result<std::filesystem::path, IoError> app_data_dir(const Env& env) {
  auto base = roaming_home(env);
  if (!base) return unexpected(base.error());
  auto dir = *base / APP_IDENTIFIER;
  auto made = make_private_dirs(dir);
  if (!made) return unexpected(made.error());
  // Earlier versions kept the folder under the data home: its files come along once.
  if (auto old_base = data_home(env)) {
    const auto old_dir = *old_base / APP_IDENTIFIER;
    std::error_code ec;
    if (!std::filesystem::equivalent(old_dir, dir, ec) && !ec) {
      for (const char* name : MOVED_FILES) move_old_file(old_dir, dir, name);
      ::rmdir(old_dir.c_str());  // only when nothing else was left in it
    }
  }
  return dir;
}

}  // namespace brindlex::desktop
