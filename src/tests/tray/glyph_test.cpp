#include "tray/glyph.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace brindlex::tray {
namespace {
using S = TrayIconState;

struct Px {
  int r, g, b, a;
  bool operator==(const Px&) const = default;
};
Px at(const std::vector<std::uint8_t>& img, int col, int row) {
  const auto* p = &img[static_cast<std::size_t>(row * ICON_SIZE + col) * 4];
  return {p[0], p[1], p[2], p[3]};
}

TEST(TrayGlyph, ReferencePixelsOfEachState) {
  struct Case {
    S state;
    int col, row;
    int alpha;
  };
  const Case cases[] = {
      {S::Idle, 32, 32, 102},          {S::Connected, 32, 32, 255},       // inside the padlock body
      {S::Idle, 32, 36, 0},            {S::Connected, 32, 36, 0},         // inside the keyhole
      {S::Transferring, 53, 4, 255},   {S::NeedsAttention, 53, 4, 255},   // on the badge
      {S::Transferring, 53, 11, 0},    {S::NeedsAttention, 53, 11, 0},    // the knocked-out sign
      {S::Idle, 0, 0, 0},              {S::Transferring, 63, 63, 0},
  };
  for (bool light : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "state " << int(c.state) << " light " << light << " at " << c.col << ","
                                      << c.row);
      const auto img = draw_icon(c.state, light);
      ASSERT_EQ(img.size(), 16384u);
      const int v = light ? 255 : 0;
      const Px want = c.alpha ? Px{v, v, v, c.alpha} : Px{0, 0, 0, 0};
      EXPECT_EQ(at(img, c.col, c.row), want);
    }
  }
}

// Every pixel of a state is k of 16 samples: its alpha is k·A/16 rounded half away from
// zero, with A 102 when idle and 255 otherwise, and the idle emblem covers exactly what
// the connected one does.
TEST(TrayGlyph, AlphaIsTheRoundedShareOfCoveredSamples) {
  const auto idle = draw_icon(S::Idle, true), connected = draw_icon(S::Connected, true);
  std::set<int> idle_alphas;
  int partial_white = 0;
  for (int row = 0; row < ICON_SIZE; ++row) {
    for (int col = 0; col < ICON_SIZE; ++col) {
      const Px c = at(connected, col, row), i = at(idle, col, row);
      int k = -1;
      for (int n = 0; n <= 16; ++n)
        if (std::lround(n * 255.0f * 0.0625f) == c.a) k = n;
      ASSERT_GE(k, 0) << "alpha " << c.a << " at " << col << "," << row;
      EXPECT_EQ(i.a, std::lround(k * 102.0f * 0.0625f)) << col << "," << row;
      idle_alphas.insert(i.a);
      if (c.a > 0 && c.a < 255) {
        ++partial_white;
        EXPECT_EQ(c.r, 255);
        EXPECT_EQ(c.g, 255);
        EXPECT_EQ(c.b, 255);
      }
    }
  }
  EXPECT_GT(partial_white, 0);
  EXPECT_TRUE(idle_alphas.count(26)) << "4 of 16 samples: 25.5 rounds to 26";
  EXPECT_TRUE(idle_alphas.count(77)) << "12 of 16 samples: 76.5 rounds to 77";
  std::set<int> connected_alphas;
  for (std::size_t p = 3; p < connected.size(); p += 4) connected_alphas.insert(connected[p]);
  EXPECT_TRUE(connected_alphas.count(128)) << "8 of 16 samples: 127.5 rounds to 128";
}

TEST(TrayGlyph, BadgeFillsTheUpperRightCornerOnly) {
  for (S s : {S::Transferring, S::NeedsAttention}) {
    const auto img = draw_icon(s, false);
    // The badge disc spans columns 42-63 and rows 0-22; the shrunk emblem starts at row 13
    // but not right of column 51, so rows 0-12 hold the badge alone.
    for (int row = 0; row < 13; ++row)
      for (int col = 0; col < 42; ++col) EXPECT_EQ(at(img, col, row).a, 0) << col << "," << row;
    EXPECT_EQ(at(img, 62, 11).a, 255);  // right edge of the disc at mid height
    EXPECT_EQ(at(img, 42, 11).a > 0, true);
  }
  // The sign differs: the arrow's point is knocked out below the bar's end, the dot of the
  // exclamation mark sits there instead.
  EXPECT_TRUE(badge_contains(212.0f, 64.0f, S::NeedsAttention) == false);
  EXPECT_FALSE(badge_contains(212.0f, 64.0f, S::Transferring));
  EXPECT_TRUE(badge_contains(200.0f, 60.0f, S::NeedsAttention));
  EXPECT_FALSE(badge_contains(200.0f, 50.0f, S::Transferring));
  EXPECT_FALSE(badge_contains(212.0f, 44.0f, S::Connected));
}

TEST(TrayGlyph, EmblemShapes) {
  // On the arc at mid angle and radius 88, at both round ends and inside the arrowhead;
  // the lower arrow mirrors the upper through the centre.
  const float mid = (-2.7924917f + -0.67104965f) / 2;
  const float ax = 128 + 88 * std::cos(mid), ay = 128 + 88 * std::sin(mid);
  EXPECT_TRUE(arrow_contains(ax, ay));
  EXPECT_TRUE(arrow_contains(45.31f, 97.9f));
  EXPECT_TRUE(arrow_contains(196.92f, 73.28f));
  EXPECT_TRUE(arrow_contains((213.88f + 172.46f + 218.46f) / 3, (108.8f + 90.76f + 52.23f) / 3));
  EXPECT_FALSE(arrow_contains(128, 128));
  EXPECT_FALSE(arrow_contains(256 - ax, 256 - ay));
  EXPECT_TRUE(emblem_contains(256 - ax, 256 - ay));
  // Radius bounds are inclusive: 74 and 102 are on the stroke, just past them is not.
  EXPECT_TRUE(arrow_contains(128 + 74 * std::cos(mid), 128 + 74 * std::sin(mid)));
  EXPECT_FALSE(arrow_contains(128 + 73.5f * std::cos(mid), 128 + 73.5f * std::sin(mid)));
  // Shackle, body, keyhole.
  EXPECT_TRUE(emblem_contains(128, 86));    // top of the shackle, radius 20
  EXPECT_TRUE(emblem_contains(112, 114));   // left post
  EXPECT_FALSE(emblem_contains(128, 114));  // between the posts
  EXPECT_TRUE(emblem_contains(100, 130));
  EXPECT_FALSE(emblem_contains(128, 141));  // keyhole
  EXPECT_FALSE(emblem_contains(95.5f, 122.5f));  // rounded-off corner
}

TEST(TrayGlyph, SmallerSizesDrawTheSameDesign) {
  const auto big = draw_icon(S::Connected, true);
  const auto small = draw_icon(S::Connected, true, 16);
  ASSERT_EQ(small.size(), 16u * 16 * 4);
  // Pixel (6,8) of 16 covers the area of pixels 24-27 × 32-35 of 64: the padlock body.
  EXPECT_EQ(small[(8 * 16 + 6) * 4 + 3], 255);
  for (int row = 32; row < 36; ++row)
    for (int col = 24; col < 28; ++col) EXPECT_EQ(big[static_cast<std::size_t>(row * 64 + col) * 4 + 3], 255);
  EXPECT_EQ(draw_icon(S::Connected, true, 22).size(), 22u * 22 * 4);
  const auto argb = rgba_to_argb_be(std::vector<std::uint8_t>{1, 2, 3, 4});
  EXPECT_EQ(argb, (std::vector<std::uint8_t>{4, 1, 2, 3}));
  EXPECT_EQ(big, draw_icon(S::Connected, true, 64));
}

TEST(TrayTheme, PanelSchemeDecidesBeforeTheWindow) {
  using W = WindowTheme;
  EXPECT_TRUE(use_light_icon(panel_theme_from_color_scheme(1), W::light));
  EXPECT_FALSE(use_light_icon(panel_theme_from_color_scheme(2), W::dark));
  EXPECT_TRUE(use_light_icon(panel_theme_from_color_scheme(0), W::dark));
  EXPECT_FALSE(use_light_icon(panel_theme_from_color_scheme(0), W::light));
  EXPECT_FALSE(use_light_icon(panel_theme_from_color_scheme(std::nullopt), std::nullopt));
  EXPECT_FALSE(use_light_icon(panel_theme_from_color_scheme(7), std::nullopt));
}

}  // namespace
}  // namespace brindlex::tray
