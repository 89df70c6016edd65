#pragma once
// The tray glyph, drawn in code from a small vector design (two circular arrows around a
// padlock, with a badge for transfers and attention) so that it follows the icon state
// and the panel's colour. Design space is 256 × 256 units, y downwards.
#include <cstdint>
#include <optional>
#include <vector>

namespace brindlex::tray {

enum class TrayIconState : std::uint8_t { Idle = 0, Connected = 1, Transferring = 2, NeedsAttention = 3 };

constexpr int ICON_SIZE = 64;

// size × size pixels, RGBA (not premultiplied), rows top to bottom. The light glyph is
// white, the dark one black. ICON_SIZE gives the reference image; other sizes sample the
// same drawing, 16 samples a pixel.
std::vector<std::uint8_t> draw_icon(TrayIconState state, bool light, int size = ICON_SIZE);

// The same pixels as ARGB32 in network byte order, as panels read them over D-Bus.
std::vector<std::uint8_t> rgba_to_argb_be(const std::vector<std::uint8_t>& rgba);

bool arrow_contains(float x, float y);
bool emblem_contains(float x, float y);
bool badge_contains(float x, float y, TrayIconState state);

// What the desktop says of its colour scheme: 1 dark, 0 light, 2 no usable answer.
enum class PanelTheme : std::uint8_t { light = 0, dark = 1, unknown = 2 };
enum class WindowTheme : std::uint8_t { light, dark };
// The portal's color-scheme value (1 prefer dark, 2 prefer light, 0 no preference).
PanelTheme panel_theme_from_color_scheme(std::optional<std::uint32_t> color_scheme);
// White glyph on a dark panel; with no answer the window's theme decides, else black.
bool use_light_icon(PanelTheme panel, std::optional<WindowTheme> main_window);

}  // namespace brindlex::tray
