#include "tray/glyph.hpp"

#include <algorithm>
#include <cmath>

namespace brindlex::tray {

// Every step works in single precision, and each boundary counts as inside: the
// reference pixels were computed that way, and a sample that sits exactly on an edge
// must land on the same side here.
namespace {

struct Pt {
  float x, y;
};

float dist(float x, float y, Pt c) {
  const float dx = x - c.x, dy = y - c.y;
  return std::sqrt(dx * dx + dy * dy);
}

float cross(Pt a, Pt b, float x, float y) { return (b.x - a.x) * (y - a.y) - (b.y - a.y) * (x - a.x); }

bool in_triangle(float x, float y, Pt a, Pt b, Pt c) {
  const float d1 = cross(a, b, x, y), d2 = cross(b, c, x, y), d3 = cross(c, a, x, y);
  const bool has_neg = d1 < 0 || d2 < 0 || d3 < 0;
  const bool has_pos = d1 > 0 || d2 > 0 || d3 > 0;
  return !(has_neg && has_pos);
}

float segment_dist(float x, float y, Pt a, Pt b) {
  const float vx = b.x - a.x, vy = b.y - a.y;
  const float len2 = vx * vx + vy * vy;
  float t = len2 > 0 ? ((x - a.x) * vx + (y - a.y) * vy) / len2 : 0.0f;
  t = std::clamp(t, 0.0f, 1.0f);
  return dist(x, y, Pt{a.x + t * vx, a.y + t * vy});
}

constexpr Pt CENTRE{128.0f, 128.0f};
constexpr Pt HEAD_A{213.88f, 108.8f}, HEAD_B{172.46f, 90.76f}, HEAD_C{218.46f, 52.23f};

bool shackle_contains(float x, float y) {
  if (y < 106.0f) {
    const float d = dist(x, y, Pt{128.0f, 106.0f});
    return d >= 9.5f && d <= 22.5f;
  }
  if (y <= 122.0f) return std::fabs(x - 112.0f) <= 6.5f || std::fabs(x - 144.0f) <= 6.5f;
  return false;
}

bool body_contains(float x, float y) {
  const float qx = std::fabs(x - 128.0f) - 23.0f, qy = std::fabs(y - 148.0f) - 16.0f;
  const float d = std::min(std::max(qx, qy), 0.0f) + std::hypot(std::max(qx, 0.0f), std::max(qy, 0.0f)) - 10.0f;
  if (d > 0.0f) return false;
  if (dist(x, y, Pt{128.0f, 141.005f}) <= 7.5f) return false;
  if (x >= 124.25f && x <= 131.75f && y >= 141.005f && y <= 154.25f) return false;
  if (dist(x, y, Pt{128.0f, 154.25f}) <= 3.75f) return false;
  return true;
}

bool sign_contains(float x, float y, TrayIconState state) {
  if (state == TrayIconState::Transferring)
    return (x >= 206.0f && x <= 218.0f && y >= 22.0f && y <= 46.0f) ||
           in_triangle(x, y, Pt{195.0f, 46.0f}, Pt{229.0f, 46.0f}, Pt{212.0f, 68.0f});
  return (x >= 206.0f && x <= 218.0f && y >= 20.0f && y <= 50.0f) || dist(x, y, Pt{212.0f, 60.0f}) <= 7.0f;
}

bool has_badge(TrayIconState s) { return s == TrayIconState::Transferring || s == TrayIconState::NeedsAttention; }

bool inside(float x, float y, TrayIconState state) {
  if (!has_badge(state)) return emblem_contains(x, y);
  const float scale = 0.78f;
  return emblem_contains((x - 2.0f) / scale, (y - 54.0f) / scale) || badge_contains(x, y, state);
}

}  // namespace

bool arrow_contains(float x, float y) {
  const float theta = std::atan2(y - 128.0f, x - 128.0f);
  const float r = dist(x, y, CENTRE);
  if (theta >= -2.7924917f && theta <= -0.67104965f && r >= 74.0f && r <= 102.0f) return true;
  if (dist(x, y, Pt{45.31f, 97.9f}) <= 14.0f || dist(x, y, Pt{196.92f, 73.28f}) <= 14.0f) return true;
  if (in_triangle(x, y, HEAD_A, HEAD_B, HEAD_C)) return true;
  return segment_dist(x, y, HEAD_A, HEAD_B) <= 4.0f || segment_dist(x, y, HEAD_B, HEAD_C) <= 4.0f ||
         segment_dist(x, y, HEAD_C, HEAD_A) <= 4.0f;
}

bool emblem_contains(float x, float y) {
  return arrow_contains(x, y) || arrow_contains(256.0f - x, 256.0f - y) || shackle_contains(x, y) ||
         body_contains(x, y);
}

bool badge_contains(float x, float y, TrayIconState state) {
  if (!has_badge(state)) return false;
  return dist(x, y, Pt{212.0f, 44.0f}) <= 44.0f && !sign_contains(x, y, state);
}

std::vector<std::uint8_t> draw_icon(TrayIconState state, bool light, int size) {
  if (size <= 0) return {};
  const std::uint8_t v = light ? 255 : 0;
  const float full_alpha = state == TrayIconState::Idle ? 102.0f : 255.0f;
  const float pixel = 256.0f / static_cast<float>(size);
  const float sample = pixel / 4.0f;
  std::vector<std::uint8_t> img(static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4, 0);
  for (int r = 0; r < size; ++r) {
    for (int c = 0; c < size; ++c) {
      int k = 0;
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
          const float x = pixel * static_cast<float>(c) + (static_cast<float>(j) + 0.5f) * sample;
          const float y = pixel * static_cast<float>(r) + (static_cast<float>(i) + 0.5f) * sample;
          if (inside(x, y, state)) ++k;
        }
      const long a = std::clamp(std::lround(static_cast<float>(k) * full_alpha * 0.0625f), 0L, 255L);
      if (a == 0) continue;
      auto* px = &img[(static_cast<std::size_t>(r) * static_cast<std::size_t>(size) + static_cast<std::size_t>(c)) * 4];
      px[0] = px[1] = px[2] = v;
      px[3] = static_cast<std::uint8_t>(a);
    }
  }
  return img;
}

std::vector<std::uint8_t> rgba_to_argb_be(const std::vector<std::uint8_t>& rgba) {
  std::vector<std::uint8_t> out(rgba.size());
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    out[i] = rgba[i + 3];
    out[i + 1] = rgba[i];
    out[i + 2] = rgba[i + 1];
    out[i + 3] = rgba[i + 2];
  }
  return out;
}

PanelTheme panel_theme_from_color_scheme(std::optional<std::uint32_t> scheme) {
  if (scheme == 1u) return PanelTheme::dark;
  if (scheme == 2u) return PanelTheme::light;
  return PanelTheme::unknown;
}

bool use_light_icon(PanelTheme panel, std::optional<WindowTheme> main_window) {
  if (panel == PanelTheme::dark) return true;
  if (panel == PanelTheme::light) return false;
  return main_window == WindowTheme::dark;
}

}  // namespace brindlex::tray
