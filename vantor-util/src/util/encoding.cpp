/*
 * Converts bytes to and from hex, base32 and URL-safe base64 text, the last two without padding.
 * Those two share one encoder and one decoder, which take the alphabet and the bits per character
 * as parameters. Decoding accepts one spelling per value, except that hex may allow capitals, and
 * a refusal zeroes the bytes decoded so far.
 */
#include "util/encoding.hpp"

#include <array>

namespace vantor {
namespace {

constexpr char HEX[] = "0123456789abcdef";
constexpr char B32[] = "abcdefghijklmnopqrstuvwxyz234567";
constexpr char B64U[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int hex_value(char c, HexCase hc) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (hc == HexCase::any && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <std::size_t N>
constexpr std::array<int, 256> reverse_table(const char (&alphabet)[N]) {
  std::array<int, 256> t{};
  for (auto& v : t) v = -1;
  // N counts the literal's closing zero, which must not become a valid character.
  for (std::size_t i = 0; i + 1 < N; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  return t;
}
constexpr auto B32_REV = reverse_table(B32);
constexpr auto B64U_REV = reverse_table(B64U);

// Generic radix-2^bits decoder over a reverse table; strict about leftover bits.
std::optional<Bytes> decode_bits(std::string_view s, const std::array<int, 256>& rev, unsigned bits) {
  // In base32, 2 characters give 10 bits: one byte and 2 left over. 3 give 15 bits with 7 left
  // over, so the last carries nothing and the text is refused.
  std::size_t total_bits = s.size() * bits;
  std::size_t nbytes = total_bits / 8;
  // A canonical text has fewer than `bits` leftover bits, and every char carries data.
  if (total_bits - nbytes * 8 >= bits) return std::nullopt;
  Bytes out;
  out.reserve(nbytes);
  std::uint32_t acc = 0;
  unsigned have = 0;
  for (char c : s) {
    // Without the cast, a char above 127 could index below the table where char is signed.
    int v = rev[static_cast<unsigned char>(c)];
    if (v < 0) { wipe(out); return std::nullopt; }
    acc = (acc << bits) | static_cast<std::uint32_t>(v);
    have += bits;
    if (have >= 8) {
      have -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> have));
      // Keeps only the unused bits, at most 7, so acc never overflows.
      acc &= (1u << have) - 1;
    }
  }
  // The leftover bits must be zero: "my" decodes to 0x66, while "mz" would give the same byte with
  // a 1 left over and is refused.
  if (acc != 0) { wipe(out); return std::nullopt; }
  return out;
}

std::string encode_bits(ByteView b, const char* alphabet, unsigned bits) {
  std::string out;
  out.reserve((b.size() * 8 + bits - 1) / bits);
  std::uint32_t acc = 0;
  unsigned have = 0;
  const std::uint32_t mask = (1u << bits) - 1;
  for (std::uint8_t x : b) {
    acc = (acc << 8) | x;
    have += 8;
    while (have >= bits) {
      have -= bits;
      out.push_back(alphabet[(acc >> have) & mask]);
    }
    acc &= (1u << have) - 1;
  }
  // Fills the last character with zero bits: 0x66 in base32 gives 01100, "m", then 110 widened to
  // 11000, "y".
  if (have > 0) out.push_back(alphabet[(acc << (bits - have)) & mask]);
  return out;
}

}  // namespace

std::string hex_encode(ByteView b) {
  std::string out;
  out.resize(b.size() * 2);
  for (std::size_t i = 0; i < b.size(); ++i) {
    out[2 * i] = HEX[b[i] >> 4];
    out[2 * i + 1] = HEX[b[i] & 15];
  }
  return out;
}

std::optional<Bytes> hex_decode(std::string_view s, HexCase c) {
  if (s.size() % 2 != 0) return std::nullopt;
  Bytes out(s.size() / 2);
  if (!hex_decode_into(s, out, c)) return std::nullopt;
  return out;
}

bool hex_decode_into(std::string_view s, std::span<std::uint8_t> out, HexCase c) {
  // Also refuses odd lengths, before anything is written.
  if (s.size() != out.size() * 2) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(s[2 * i], c), lo = hex_value(s[2 * i + 1], c);
    if (hi < 0 || lo < 0) {
      // Only the first i bytes were written; the rest of the caller's buffer stays as it was.
      secure_zero(out.data(), i);
      return false;
    }
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::string base32_encode(ByteView b) { return encode_bits(b, B32, 5); }
std::optional<Bytes> base32_decode(std::string_view s) { return decode_bits(s, B32_REV, 5); }
std::string base64url_encode(ByteView b) { return encode_bits(b, B64U, 6); }
std::optional<Bytes> base64url_decode(std::string_view s) { return decode_bits(s, B64U_REV, 6); }

}  // namespace vantor
