#pragma once
// Ids toward the page: bytes as lowercase hex, two characters per byte, high nibble first.
#include <cstdint>
#include <span>
#include <string>

namespace brindlex::engine_bridge {

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

}  // namespace brindlex::engine_bridge
