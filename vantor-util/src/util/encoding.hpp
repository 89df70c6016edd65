#pragma once
// Text forms of byte strings: hex, base32 (RFC 4648 alphabet, lower case, no padding)
// and base64url (no padding). Decoders are strict: they accept only the canonical
// form that the encoder would write, so one byte string has exactly one text.
#include <optional>
#include <string>
#include <string_view>

#include "util/bytes.hpp"

namespace vantor {

enum class HexCase { lower_only, any };

std::string hex_encode(ByteView b);
// None on odd length or a character outside the alphabet.
std::optional<Bytes> hex_decode(std::string_view s, HexCase c = HexCase::lower_only);
// Decodes exactly out.size() bytes; false (out untouched) otherwise.
bool hex_decode_into(std::string_view s, std::span<std::uint8_t> out, HexCase c = HexCase::lower_only);

std::string base32_encode(ByteView b);
// None on a character outside "abcdefghijklmnopqrstuvwxyz234567", a length that no
// byte string encodes to, or non-zero unused trailing bits.
std::optional<Bytes> base32_decode(std::string_view s);

std::string base64url_encode(ByteView b);
// None on '=' padding, a character outside the url-safe alphabet, an impossible length,
// or non-zero unused trailing bits.
std::optional<Bytes> base64url_decode(std::string_view s);

}  // namespace vantor
