#pragma once
// Paths as text. Linux paths are bytes; the page and the engine take UTF-8.
#include <optional>
#include <string>
#include <string_view>

namespace brindlex::commands {

// Invalid sequences each become U+FFFD: for showing a path, never for using it.
std::string lossy_text(std::string_view bytes);
// None when the path is not valid UTF-8: such a path is refused, never sent altered.
std::optional<std::string> exact_text(std::string_view bytes);

}  // namespace brindlex::commands
