/*
 * Reads version text into three numbers and writes it back. A text is accepted in only one
 * spelling, so whatever parses prints back unchanged.
 */
#include "update_notice/version.hpp"

namespace brindlex::update_notice {

std::optional<std::uint32_t> parse_version_part(std::string_view part) {
  // Six digits end at 999999, so the sum below cannot overflow 32 bits.
  if (part.empty() || part.size() > 6) return std::nullopt;
  if (part.size() > 1 && part[0] == '0') return std::nullopt;
  std::uint32_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value;
}

std::optional<Version> parse_version(std::string_view text) {
  std::uint32_t parts[3];
  for (int i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;  // exactly two dots
    auto p = parse_version_part(text.substr(0, dot));
    if (!p) return std::nullopt;
    parts[i] = *p;
    text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  }
  return Version{parts[0], parts[1], parts[2]};
}

std::string to_text(const Version& v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

Version installed_version(std::string_view program_version) {
  const auto dash = program_version.find('-');
  // Without a dash substr keeps the whole text; "1.4.0-rc1" gives 1.4.0.
  return parse_version(program_version.substr(0, dash)).value_or(Version{});
}

}  // namespace brindlex::update_notice
