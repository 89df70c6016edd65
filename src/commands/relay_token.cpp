#include "commands/relay_token.hpp"

#include "util/encoding.hpp"
#include "util/unicode.hpp"

namespace brindlex::commands {

std::optional<vantor::SecretBytes> decode_relay_token(std::string_view text) {
  // Byte offsets of the first and past the last character that is not white space.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t at = i;
    auto cp = vantor::unicode::next_code_point(text, i);
    if (!cp) return std::nullopt;
    if (!vantor::unicode::is_white_space(*cp)) {
      if (begin == text.size()) begin = at;
      end = i;
    }
  }
  std::string_view core = begin < end ? text.substr(begin, end - begin) : std::string_view{};
  while (!core.empty() && core.back() == '=') core.remove_suffix(1);
  auto bytes = vantor::base64url_decode(core);
  if (!bytes) return std::nullopt;
  return vantor::SecretBytes(std::move(*bytes));
}

}  // namespace brindlex::commands
