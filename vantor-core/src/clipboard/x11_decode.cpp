/*
 * Stateless conversions between raw selection bytes and atoms or text, where a path that rejects
 * data first wipes the buffer it has built or been given.
 */
#include "clipboard/x11_decode.hpp"

#include <cstring>

#include "util/unicode.hpp"

namespace vantor::clipboard::x11::detail {

std::vector<unsigned long> decode_atom_list(std::string_view raw) {
  std::vector<unsigned long> atoms;
  const std::size_t n = raw.size() / sizeof(long);
  atoms.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    long v;
    // Copied bytewise because a string_view's data need not be aligned for a long.
    std::memcpy(&v, raw.data() + i * sizeof(long), sizeof(long));
    atoms.push_back(static_cast<unsigned long>(v));
  }
  return atoms;
}

bool append_chunk(std::string& gathered, std::string_view chunk, std::uint64_t limit) {
  // The first test keeps the subtraction from wrapping; with limit 10 and 8 gathered, a chunk of 3
  // exceeds the remaining 2.
  if (gathered.size() > limit || chunk.size() > limit - gathered.size()) {
    wipe(gathered);
    return false;
  }
  gathered.append(chunk);
  return true;
}

TextRead decode_text(std::string bytes, bool latin1) {
  std::string text;
  if (latin1) {
    text = latin1_to_utf8(bytes);
    wipe(bytes);
  } else {
    if (!unicode::is_valid_utf8(bytes)) {
      wipe(bytes);
      return NoText{};
    }
    text = std::move(bytes);
  }
  if (text.empty()) return NoText{};
  // Measured after conversion, since Latin-1 bytes from 0x80 up become two UTF-8 bytes each.
  if (text.size() > MAX_TEXT_BYTES) {
    const std::uint64_t n = text.size();
    wipe(text);
    return TooLarge{n};
  }
  return ClipText(std::move(text));
}

std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Unsigned, so 0xE9 becomes U+00E9 and not a negative value.
  for (unsigned char ch : s) unicode::append_utf8(out, ch);
  return out;
}

std::optional<std::string> utf8_to_latin1(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto cp = unicode::next_code_point(s, i);
    if (!cp || *cp > 0xff) {
      wipe(out);
      return std::nullopt;
    }
    out.push_back(static_cast<char>(*cp));
  }
  return out;
}

}  // namespace vantor::clipboard::x11::detail
