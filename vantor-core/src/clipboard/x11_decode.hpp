#pragma once
// Decoding what another program hands over through the selection, apart from Xlib so
// that it can be checked on any bytes: atom lists (TARGETS), INCR chunks gathered up
// to a limit, and the text itself (UTF-8, or Latin-1 for STRING).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clipboard/backend.hpp"

namespace vantor::clipboard::x11::detail {

// Format-32 property data as Xlib hands it over: one C long per item. A partial item
// at the end is ignored.
std::vector<unsigned long> decode_atom_list(std::string_view raw);

// Adds one INCR chunk. False, with everything gathered so far wiped, when the whole
// would pass `limit`.
bool append_chunk(std::string& gathered, std::string_view chunk, std::uint64_t limit);

// The converted selection as the text the backend hands on: STRING data is Latin-1,
// anything else must be valid UTF-8 (never repaired); empty text is no text, and text
// over MAX_TEXT_BYTES is too large. The bytes are wiped unless they become the text.
TextRead decode_text(std::string bytes, bool latin1);

std::string latin1_to_utf8(std::string_view s);
// None when a character lies beyond U+00FF (or the text is not UTF-8).
std::optional<std::string> utf8_to_latin1(std::string_view s);

}  // namespace vantor::clipboard::x11::detail
