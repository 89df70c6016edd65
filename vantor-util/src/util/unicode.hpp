#pragma once
// The one place that knows Unicode rules (ICU behind it): normalisation, case mapping
// and character properties. Inputs are UTF-8; invalid UTF-8 is reported, never repaired.
#include <optional>
#include <string>
#include <string_view>

namespace vantor::unicode {

bool is_valid_utf8(std::string_view s);
// NFC form; none when the input is not valid UTF-8.
std::optional<std::string> to_nfc(std::string_view s);
bool is_nfc(std::string_view s);
// Full (not simple) lower-casing, language-neutral.
std::optional<std::string> to_lower(std::string_view s);
// The Unicode White_Space property.
bool is_white_space(char32_t c);
// Shows as itself: not a control, format, surrogate, private-use or unassigned
// character, nor a line or paragraph separator, nor a space other than U+0020.
bool is_printable(char32_t c);
// C0 (U+0000..U+001F, U+007F) and C1 (U+0080..U+009F) control characters.
inline bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// Decodes one code point at s[i], advancing i; none on invalid UTF-8.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i);
void append_utf8(std::string& out, char32_t c);

}  // namespace vantor::unicode
