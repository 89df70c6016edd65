#pragma once
// The program's own icon, for window main and the desktop entry: the tray's emblem in
// white on a rounded square of the page's accent blue. Drawn from the same design as the
// tray glyph, so the program carries it without image files beside it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "desktop/env.hpp"

namespace brindlex::desktop {

constexpr int APP_ICON_SIZE = 128;

// size × size pixels, RGBA (not premultiplied), rows top to bottom.
std::vector<std::uint8_t> app_icon_rgba(int size = APP_ICON_SIZE);

// Where the desktop entry's icon lives: <data home>/icons/hicolor/128x128/apps/<identifier>.png.
std::optional<std::filesystem::path> app_icon_path(const Env& env);

// Writes the icon as PNG there (through a temporary sibling); false when it could not.
bool install_app_icon(const Env& env);

}  // namespace brindlex::desktop
