#pragma once
// Lines of a small text file: split at each line feed, a carriage return before it
// belongs to the break, and a break at the very end starts no further line.
#include <string_view>
#include <vector>

namespace brindlex::update_notice {

inline std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    auto line = text.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

}  // namespace brindlex::update_notice
