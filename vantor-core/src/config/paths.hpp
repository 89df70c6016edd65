#pragma once
// Where config.toml and the default state directory live.
//   APPDATA / LOCALAPPDATA when set; otherwise $XDG_CONFIG_HOME (default ~/.config) and
//   $XDG_DATA_HOME (default ~/.local/share). A set but empty or relative APPDATA is an
//   error; an empty or relative XDG variable is ignored, as the XDG rules say. A path
//   that is not valid UTF-8 is an error: state.db rows could not name it.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace vantor::config {

// The host's view of the process environment. Nothing in this module reads the
// process environment directly.
class EnvSource {
 public:
  virtual ~EnvSource() = default;
  virtual std::optional<std::string> get(std::string_view name) const = 0;
};

// Reads the real process environment.
std::shared_ptr<const EnvSource> process_env();

struct PathError {
  // "APPDATA is not set", "LOCALAPPDATA is not set", "<variable> is not valid UTF-8"
  std::string message;
};

// <config dir>/brindlex/config.toml
Result<std::filesystem::path, PathError> config_path(const EnvSource& env);
// <data dir>/brindlex; nothing is created.
Result<std::filesystem::path, PathError> default_state_dir(const EnvSource& env);

// Whether received files may land in `dir`: never the home folder itself, nor the XDG
// config, data or state folder or anything inside one, where a received file with the
// right name would be read as settings or run. Links and ".." are resolved as far as
// the path exists. Blocks on the file system.
bool is_protected_dir(const EnvSource& env, const std::filesystem::path& dir);

}  // namespace vantor::config
