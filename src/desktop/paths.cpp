#include "desktop/paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "desktop/app_config.hpp"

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

vantor::Result<std::filesystem::path, IoError> app_data_dir(const Env& env) {
  auto base = data_home(env);
  if (!base) return unexpected(base.error());
  auto dir = *base / APP_IDENTIFIER;
  auto made = make_private_dirs(dir);
  if (!made) return unexpected(made.error());
  return dir;
}

}  // namespace brindlex::desktop
