/*
 * Draws the program's icon in memory and installs it as a PNG in the user's icon theme folder.
 * app_icon_rgba blends the tray emblem over a rounded square, pixel by pixel; install_app_icon
 * encodes those pixels into a temporary file and renames it to the place app_icon_path gives.
 * Nothing is cached, so each call draws or writes afresh.
 */
#include "desktop/app_icon.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "desktop/app_config.hpp"
#include "desktop/paths.hpp"
#include "tray/glyph.hpp"

namespace brindlex::desktop {
namespace {

constexpr std::uint8_t ACCENT[3] = {0x1d, 0x4e, 0xd8};  // the page's --accent
constexpr float CORNER = 0.22f;                            // of the side
constexpr float EMBLEM = 0.78f;                            // of the side

// Share of a pixel's 16 samples inside the rounded square that fills the icon.
float square_coverage(int c, int r, int size) {
  const float half = size / 2.0f;
  const float radius = CORNER * size;
  int inside = 0;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      const float x = c + (j + 0.5f) / 4.0f, y = r + (i + 0.5f) / 4.0f;
      // Signed distance to the rounded square, zero or less being inside. At size 128 the half is
      // 64 and the radius 28.16, so the sample at (0.125, 0.125) has qx = qy = 28.035; their
      // hypotenuse of about 39.6 less the radius leaves about 11.5, which is outside.
      const float qx = std::fabs(x - half) - (half - radius), qy = std::fabs(y - half) - (half - radius);
      const float d = std::min(std::max(qx, qy), 0.0f) + std::hypot(std::max(qx, 0.0f), std::max(qy, 0.0f)) - radius;
      if (d <= 0) ++inside;
    }
  return inside / 16.0f;
}

}  // namespace

std::vector<std::uint8_t> app_icon_rgba(int size) {
  std::vector<std::uint8_t> out(std::size_t(size) * size * 4);
  // At size 128 the emblem is 100 pixels wide (99.84 rounded) with an offset of 14. The lower
  // bound of 1 keeps tiny icons from asking for an empty emblem.
  const int inner = std::max(1, static_cast<int>(std::lround(size * EMBLEM)));
  const int offset = (size - inner) / 2;
  const auto emblem = tray::draw_icon(tray::TrayIconState::Connected, true, inner);
  for (int r = 0; r < size; ++r)
    for (int c = 0; c < size; ++c) {
      const float bg = square_coverage(c, r, size);
      float fg = 0;
      const int er = r - offset, ec = c - offset;
      // Only the emblem's alpha is used, as coverage; its own colours are ignored.
      if (er >= 0 && er < inner && ec >= 0 && ec < inner) fg = emblem[(std::size_t(er) * inner + ec) * 4 + 3] / 255.0f;
      // White emblem over the blue square.
      const float a = fg + bg * (1 - fg);
      auto* px = &out[(std::size_t(r) * size + c) * 4];
      // Clear pixels keep the zeros the vector started with, and the division by a below never
      // sees zero.
      if (a <= 0) continue;
      // Dividing by a undoes the premultiplied blend. With fg 0.5 over full bg, a is 1 and red is
      // 127.5 + 29 * 0.5 = 142.
      for (int k = 0; k < 3; ++k) px[k] = static_cast<std::uint8_t>(std::lround((255 * fg + ACCENT[k] * bg * (1 - fg)) / a));
      px[3] = static_cast<std::uint8_t>(std::lround(a * 255));
    }
  return out;
}

std::optional<std::filesystem::path> app_icon_path(const Env& env) {
  auto base = data_home(env);
  if (!base) return std::nullopt;
  const std::string side = std::to_string(APP_ICON_SIZE);
  return *base / "icons" / "hicolor" / (side + "x" + side) / "apps" / (std::string(APP_IDENTIFIER) + ".png");
}

bool install_app_icon(const Env& env) {
  const auto path = app_icon_path(env);
  if (!path) return false;
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return false;
  auto pixels = app_icon_rgba(APP_ICON_SIZE);
  // The pixbuf borrows the buffer without copying it, so pixels must live until the unref below.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, APP_ICON_SIZE,
                                               APP_ICON_SIZE, APP_ICON_SIZE * 4, nullptr, nullptr);
  const auto tmp = std::filesystem::path(path->string() + ".tmp");
  std::filesystem::remove(tmp, ec);
  const bool saved = pixbuf && gdk_pixbuf_save(pixbuf, tmp.c_str(), "png", nullptr, nullptr);
  if (pixbuf) g_object_unref(pixbuf);
  if (!saved) {
    std::filesystem::remove(tmp, ec);
    return false;
  }
  // The temporary file sits in the same folder, so the rename replaces an older icon in one step
  // and readers never see half a PNG.
  std::filesystem::rename(tmp, *path, ec);
  if (!ec) return true;
  std::error_code ignored;
  std::filesystem::remove(tmp, ignored);
  return false;
}

}  // namespace brindlex::desktop
