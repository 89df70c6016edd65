#pragma once
// Release versions: three numbers, each written with 1 to 6 digits and no leading zero.
// The whole text must follow the rule; a suffix such as "-rc1" makes it invalid.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brindlex::update_notice {

struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  auto operator<=>(const Version&) const = default;
};

std::optional<std::uint32_t> parse_version_part(std::string_view part);
std::optional<Version> parse_version(std::string_view text);
std::string to_text(const Version& v);

// The program's own version text cut at its first "-", read by the rule; 0.0.0 when
// it does not follow it.
Version installed_version(std::string_view program_version);

}  // namespace brindlex::update_notice
