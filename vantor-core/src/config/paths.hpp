#pragma once
// Where config.toml and the default state directory live.
//   APPDATA / LOCALAPPDATA when set; otherwise $XDG_CONFIG_HOME (default ~/.config) and
//   $XDG_DATA_HOME (default ~/.local/share). A set but empty or relative APPDATA is an
//   error; an empty or relative XDG variable is ignored, as the XDG rules say.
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
  std::string message;  // "APPDATA is not set", "LOCALAPPDATA is not set"
};

// <config dir>/brindlex/config.toml
Result<std::filesystem::path, PathError> config_path(const EnvSource& env);
// <data dir>/brindlex; nothing is created.
Result<std::filesystem::path, PathError> default_state_dir(const EnvSource& env);

}  // namespace vantor::config
