#pragma once
// The page's 53 command names and how each runs: nine answer inside the handler's call,
// the rest run as tasks nothing waits for. Names match byte for byte, case and all.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace brindlex::commands {

enum class Mode : std::uint8_t { sync, async };

struct CommandInfo {
  std::string_view name;
  Mode mode;
};

constexpr std::size_t COMMAND_COUNT = 53;
const std::array<CommandInfo, COMMAND_COUNT>& command_table();
// None for a name that is no command; names of a length no command has are not compared.
std::optional<CommandInfo> find_command(std::string_view name);

}  // namespace brindlex::commands
