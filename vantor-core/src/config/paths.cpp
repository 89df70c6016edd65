/*
 * Works out the settings file and the state directory from environment variables, and decides
 * which directories must not take received files. Variables are read through the EnvSource passed
 * in, and ProcessEnv is the one backed by the real environment. config_path and default_state_dir
 * share the lookup in base_dir and append their own last components, while is_protected_dir
 * resolves the target and the folders it guards in the same way before comparing them. No state is
 * kept between calls.
 */
#include "config/paths.hpp"

#include <cstdlib>
#include <system_error>
#include <vector>

#include "util/unicode.hpp"

namespace vantor::config {
namespace {

class ProcessEnv final : public EnvSource {
 public:
  std::optional<std::string> get(std::string_view name) const override {
    // getenv needs a terminated string, which a string_view does not promise, hence the temporary.
    // The value is copied out because a later change to the environment may overwrite it.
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
  auto checked = [](std::string_view var, const std::string& v) -> Result<std::filesystem::path, PathError> {
    if (!unicode::is_valid_utf8(v)) return unexpected(PathError{std::string(var) + " is not valid UTF-8"});
    return std::filesystem::path(v);
  };
  if (auto v = env.get(win_var)) {
    if (!is_absolute(*v)) return unexpected(not_set);
    return checked(win_var, *v);
  }
  // An absolute value that is not valid UTF-8 is an error here and does not fall through to HOME;
  // a relative one is skipped before its encoding is looked at.
  if (auto v = env.get(xdg_var); v && is_absolute(*v)) return checked(xdg_var, *v);
  if (auto home = env.get("HOME"); home && is_absolute(*home)) {
    auto base = checked("HOME", *home);
    if (!base) return base;
    return *base / std::filesystem::path(home_sub);
  }
  // The message names win_var even when the real gap is a missing or relative HOME.
  return unexpected(not_set);
}

// The path with links and ".." resolved as far as it exists, the rest kept as written.
std::filesystem::path resolved(const std::filesystem::path& p) {
  std::error_code ec;
  // The error_code form reports a link loop or an unreadable folder through ec. The fallback then
  // tidies "." and ".." in the text alone and follows no links.
  auto r = std::filesystem::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : r;
}

// `p` is `base` or lies inside it, compared component by component.
bool at_or_below(const std::filesystem::path& base, const std::filesystem::path& p) {
  auto i = p.begin();
  for (const auto& c : base) {
    if (c.empty()) continue;
    while (i != p.end() && i->empty()) ++i;
    if (i == p.end() || *i != c) return false;
    ++i;
  }
  return true;
}

// Path equality treats /a/ and /a as different, so is_protected_dir strips both sides first. The
// root has no relative part, which ends the loop; its parent is itself and it would otherwise spin
// forever.
std::filesystem::path without_trailing_slash(std::filesystem::path p) {
  while (!p.empty() && !p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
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

bool is_protected_dir(const EnvSource& env, const std::filesystem::path& dir) {
  const auto target = without_trailing_slash(resolved(dir));
  const auto home = env.get("HOME");
  const bool has_home = home && is_absolute(*home);
  // Only the home folder itself matches here; a folder below it is refused only when it falls in
  // one of the trees that follow.
  if (has_home && target == without_trailing_slash(resolved(*home))) return true;
  struct Tree {
    std::string_view var;
    std::string_view home_sub;
  };
  for (const Tree t : {Tree{"XDG_CONFIG_HOME", ".config"}, Tree{"XDG_DATA_HOME", ".local/share"},
                       Tree{"XDG_STATE_HOME", ".local/state"}}) {
    // Both the variable's folder and the default under home count, so pointing XDG_CONFIG_HOME
    // elsewhere does not open up ~/.config.
    std::vector<std::filesystem::path> roots;
    if (auto v = env.get(t.var); v && is_absolute(*v)) roots.emplace_back(*v);
    if (has_home) roots.push_back(std::filesystem::path(*home) / std::filesystem::path(t.home_sub));
    for (const auto& r : roots)
      if (at_or_below(without_trailing_slash(resolved(r)), target)) return true;
  }
  return false;
}

}  // namespace vantor::config
