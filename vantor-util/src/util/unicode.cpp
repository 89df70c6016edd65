/*
 * Decodes, encodes and validates UTF-8, and relies on ICU for normalization, lower-casing and
 * character classes. next_code_point() is the one decoder; is_valid_utf8() runs it to the end of
 * the string. The functions that pass strings to ICU validate first, because ICU would replace
 * malformed bytes with U+FFFD and the change would go unnoticed. Character classes and mappings
 * follow the Unicode data of the ICU in use.
 */
#include "util/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace vantor::unicode {

bool is_printable(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    // Of the space separators only U+0020 counts, so a no-break space (U+00A0) is not printable.
    case U_SPACE_SEPARATOR:
      return c == U' ';
    default:
      return true;
  }
}

// Moves i past the character only on success. None means either the end of s or malformed bytes,
// so a caller tells them apart by comparing i with s.size().
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
  // Strict RFC 3629 decoding: no overlongs, no surrogates, nothing above U+10FFFF.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  if (i >= s.size()) return std::nullopt;
  unsigned char b0 = byte(i);
  if (b0 < 0x80) { ++i; return b0; }
  std::size_t len;
  char32_t cp, min;
  // C0 and C1 could only start overlong forms, and F5 and up would exceed U+10FFFF, so neither is
  // a valid lead byte. For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
  if (b0 >= 0xC2 && b0 <= 0xDF) { len = 2; cp = b0 & 0x1F; min = 0x80; }
  else if (b0 >= 0xE0 && b0 <= 0xEF) { len = 3; cp = b0 & 0x0F; min = 0x800; }
  else if (b0 >= 0xF0 && b0 <= 0xF4) { len = 4; cp = b0 & 0x07; min = 0x10000; }
  else return std::nullopt;
  if (s.size() - i < len) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // min catches the longer overlongs: E0 80 80 decodes to 0, below 0x800. ED A0 80 gives 0xD800, a
  // surrogate.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += len;
  return cp;
}

// Does not check c: a surrogate would be written as three bytes that next_code_point() refuses.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size())
    if (!next_code_point(s, i)) return false;
  return true;
}

namespace {
// ICU owns the returned instance, so it must not be deleted.
const icu::Normalizer2* nfc() {
  UErrorCode ec = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(ec);
  return U_FAILURE(ec) ? nullptr : n;
}
std::string to_utf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}
}  // namespace

std::optional<std::string> to_nfc(std::string_view s) {
  if (!is_valid_utf8(s)) return std::nullopt;
  const icu::Normalizer2* n = nfc();
  if (!n) return std::nullopt;
  UErrorCode ec = U_ZERO_ERROR;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  if (n->isNormalized(u, ec) && U_SUCCESS(ec)) return std::string(s);
  // ICU calls do nothing when given a failed code, so it is cleared before normalizing.
  ec = U_ZERO_ERROR;
  icu::UnicodeString out = n->normalize(u, ec);
  if (U_FAILURE(ec)) return std::nullopt;
  return to_utf8(out);
}

// False also covers malformed UTF-8 and an ICU failure, so it does not prove that s is valid text
// in another form.
bool is_nfc(std::string_view s) {
  if (!is_valid_utf8(s)) return false;
  const icu::Normalizer2* n = nfc();
  if (!n) return false;
  UErrorCode ec = U_ZERO_ERROR;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  bool ok = n->isNormalized(u, ec);
  return U_SUCCESS(ec) && ok;
}

std::optional<std::string> to_lower(std::string_view s) {
  if (!is_valid_utf8(s)) return std::nullopt;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale keeps the result the same on every system; Turkish rules would turn "I" into a
  // dotless i.
  u.toLower(icu::Locale::getRoot());
  return to_utf8(u);
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

}  // namespace vantor::unicode
