#pragma once
// How the desktop layer reads the environment: a variable's value, or none when unset.
// Tests pass their own table instead of changing the process environment.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brindlex::desktop {

using Env = std::function<std::optional<std::string>(std::string_view name)>;

// Reads the process environment.
std::optional<std::string> process_env(std::string_view name);

}  // namespace brindlex::desktop
