/*
 * Gives the NFC form of a text, or an unchanged copy when the conversion fails.
 */
#include "text/normalize.hpp"

#include "util/unicode.hpp"

namespace vantor::text {

std::optional<std::string> normalize_optional(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  if (auto nfc = unicode::to_nfc(*text)) return nfc;
  return std::string(*text);
}

}  // namespace vantor::text
