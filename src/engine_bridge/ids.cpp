/*
 * Turns hex text from the page into bytes through one shared digit reader, which gives -1 for a
 * bad character so that both parsers refuse the whole text and return no partial result.
 */
#include "engine_bridge/ids.hpp"

namespace brindlex::engine_bridge {

namespace {
int nibble(char c, bool upper_too) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (upper_too && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::array<std::uint8_t, 16>> parse_handle(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = nibble(text[2 * i], true), lo = nibble(text[2 * i + 1], true);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::optional<vantor::Bytes> decode_hex(std::string_view text, std::size_t max_bytes) {
  // Checked before the reserve, so max_bytes also bounds the allocation: with 16, a text of 32
  // characters passes, 33 is odd and 34 would be 17 bytes.
  if (text.size() % 2 != 0 || text.size() / 2 > max_bytes) return std::nullopt;
  vantor::Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i], false), lo = nibble(text[i + 1], false);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace brindlex::engine_bridge
