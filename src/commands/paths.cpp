/*
 * Copies well-formed text unchanged and differs only on bad bytes, which lossy_text replaces and
 * exact_text refuses.
 */
#include "commands/paths.hpp"

#include "util/unicode.hpp"

namespace brindlex::commands {

std::string lossy_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t at = i;
    if (auto cp = vantor::unicode::next_code_point(bytes, i)) {
      out.append(bytes.substr(at, i - at));
    } else {
      out += "\xEF\xBF\xBD";
      // Resuming one byte on guarantees progress: "a", 0xFF, "b" gives "a", U+FFFD, "b".
      i = at + 1;
    }
  }
  return out;
}

std::optional<std::string> exact_text(std::string_view bytes) {
  if (!vantor::unicode::is_valid_utf8(bytes)) return std::nullopt;
  return std::string(bytes);
}

}  // namespace brindlex::commands
