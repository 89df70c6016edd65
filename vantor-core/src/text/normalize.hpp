#pragma once
// Unicode normal form for names that come from other devices.
#include <optional>
#include <string>
#include <string_view>

namespace vantor::text {

// NFC of a present text, nothing for an absent one. Control characters are kept and
// nothing is cut. Text that is not valid UTF-8 is returned as it came.
std::optional<std::string> normalize_optional(std::optional<std::string_view> text);

}  // namespace vantor::text
