#include "config/paths.hpp"

#include <cstdlib>

namespace vantor::config {
namespace {

class ProcessEnv final : public EnvSource {
 public:
  std::optional<std::string> get(std::string_view name) const override {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  }
};

bool is_absolute(const std::string& p) { return !p.empty() && p.front() == '/'; }

// The Windows variable when present; else the XDG variable; else $HOME/<fallback>.
Result<std::filesystem::path, PathError> base_dir(const EnvSource& env, std::string_view win_var,
                                                  std::string_view xdg_var, std::string_view home_sub) {
  const PathError not_set{std::string(win_var) + " is not set"};
  if (auto v = env.get(win_var)) {
    if (!is_absolute(*v)) return unexpected(not_set);
    return std::filesystem::path(*v);
  }
  if (auto v = env.get(xdg_var); v && is_absolute(*v)) return std::filesystem::path(*v);
  if (auto home = env.get("HOME"); home && is_absolute(*home))
    return std::filesystem::path(*home) / std::filesystem::path(home_sub);
  return unexpected(not_set);
}

}  // namespace

std::shared_ptr<const EnvSource> process_env() { return std::make_shared<ProcessEnv>(); }

Result<std::filesystem::path, PathError> config_path(const EnvSource& env) {
  auto base = base_dir(env, "APPDATA", "XDG_CONFIG_HOME", ".config");
  if (!base) return unexpected(std::move(base).error());
  return *base / "brindlex" / "config.toml";
}

Result<std::filesystem::path, PathError> default_state_dir(const EnvSource& env) {
  auto base = base_dir(env, "LOCALAPPDATA", "XDG_DATA_HOME", ".local/share");
  if (!base) return unexpected(std::move(base).error());
  return *base / "brindlex";
}

}  // namespace vantor::config
