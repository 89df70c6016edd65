#pragma once
// Identifiers from the page into bytes, for the commands that build bridge requests.
// The texts come from the web page: both parsers refuse anything but the exact form.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "util/bytes.hpp"

namespace brindlex::engine_bridge {

// A pairing handle: exactly 32 hexadecimal characters, either case; none otherwise.
std::optional<std::array<std::uint8_t, 16>> parse_handle(std::string_view text);
// Lowercase hexadecimal of at most max_bytes bytes (so at most 2 × max_bytes
// characters, an even number); the empty text gives no bytes. Callers that need an
// exact length check it themselves.
std::optional<vantor::Bytes> decode_hex(std::string_view text, std::size_t max_bytes);

}  // namespace brindlex::engine_bridge
