// The invitation's QR drawing: the path's modules are the QR library's for the same
// text, a scanner reads the link back, and a link too long for any code gives none.
#include <gtest/gtest.h>
#include <qrcodegen.hpp>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <regex>

#include "engine_bridge/dispatch.hpp"
#include "protocol/pairing_uri.hpp"
#include "support.hpp"

namespace brindlex::engine_bridge {
namespace {

using Grid = std::vector<std::vector<bool>>;

// Reads "Mx yhnv1h-nz" segments back into a module grid; fails the test on any other text.
Grid grid_of_path(const std::string& path, std::uint32_t size) {
  Grid g(size, std::vector<bool>(size, false));
  static const std::regex seg(R"(M(0|[1-9][0-9]*) (0|[1-9][0-9]*)h([1-9][0-9]*)v1h-([1-9][0-9]*)z)");
  std::size_t at = 0;
  for (auto it = std::sregex_iterator(path.begin(), path.end(), seg); it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    EXPECT_EQ(static_cast<std::size_t>(m.position()), at) << "text between segments";
    at = m.position() + m.length();
    const auto x = std::stoul(m[1]), y = std::stoul(m[2]), n = std::stoul(m[3]);
    EXPECT_EQ(m[3], m[4]);
    for (auto i = x; i < x + n && y < size && i < size; ++i) {
      EXPECT_FALSE(g[y][i]) << "module drawn twice";
      g[y][i] = true;
    }
  }
  EXPECT_EQ(at, path.size());
  return g;
}

Grid grid_of(const qrcodegen::QrCode& qr) {
  Grid g(qr.getSize(), std::vector<bool>(qr.getSize()));
  for (int y = 0; y < qr.getSize(); ++y)
    for (int x = 0; x < qr.getSize(); ++x) g[y][x] = qr.getModule(x, y);
  return g;
}

TEST(QrDrawing, ModulesAreTheLibrarysForTheSameText) {
  const std::string texts[] = {
      "brindlex://pair?v=1&k=Zm9vYmFyYmF6cXV4&a=127.0.0.1:47017",
      "0123456789012345",
      "HELLO WORLD $%*+-./:",
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    auto d = pairing::qr_drawing(t);
    ASSERT_TRUE(d);
    const auto lib = qrcodegen::QrCode::encodeText(t.c_str(), qrcodegen::QrCode::Ecc::MEDIUM);
    ASSERT_EQ(d->size, static_cast<std::uint32_t>(lib.getSize()));
    EXPECT_EQ(grid_of_path(d->path, d->size), grid_of(lib));
    // The top-left finder pattern's first row is one run of seven.
    EXPECT_EQ(d->path.rfind("M0 0h7v1h-7z", 0), 0u);
  }
}

TEST(QrDrawing, RunsOfARowBecomeOneSegmentEach) {
  // Row 3: dark, dark, light, dark, then light to the end.
  auto dark = [](int x, int y) { return y == 3 && (x == 0 || x == 1 || x == 3); };
  EXPECT_EQ(pairing::svg_path(dark, 21), "M0 3h2v1h-2zM3 3h1v1h-1z");
  auto edge = [](int x, int y) { return y == 0 && x >= 19; };
  EXPECT_EQ(pairing::svg_path(edge, 21), "M19 0h2v1h-2z");
}

// The page's browser tests show this file's drawing in the invitation; it is the drawing
// made here of the file's link, so their screenshot shows a code that scans.
TEST(QrDrawing, ThePagesTestDrawingIsTheOneOfItsLink) {
  std::ifstream in(std::filesystem::path(VANTOR_SOURCE_ROOT) / "web/test/browser/invite-qr.json");
  ASSERT_TRUE(in);
  const auto fixture = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(fixture.is_object() && fixture.contains("link") && fixture["link"].is_string());
  const auto link = fixture["link"].get<std::string>();
  EXPECT_TRUE(vantor::protocol::pairing_uri::parse(link)) << "not a pairing link";
  const auto d = pairing::qr_drawing(link);
  ASSERT_TRUE(d);
  const nlohmann::json want{{"link", link}, {"size", d->size}, {"path", d->path}};
  EXPECT_EQ(fixture, want);
}

TEST(QrDrawing, NoCodeHoldsAnOverlongLink) {
  EXPECT_FALSE(pairing::qr_drawing(std::string(3000, 'x') + "\xC3\xA9"));
}

TEST(QrDrawing, AScannerReadsTheLinkBack) {
  if (std::system("command -v zbarimg >/dev/null 2>&1") != 0) GTEST_SKIP() << "zbarimg is not installed";
  testing::TempDir dir;
  const std::string link = "brindlex://pair?v=1&k=c2VjcmV0LWZvci10ZXN0&n=Desk%20one";
  auto d = pairing::qr_drawing(link);
  ASSERT_TRUE(d);
  const auto g = grid_of_path(d->path, d->size);
  // A grey-scale image, 8 pixels per module and a quiet zone of 4 modules.
  const int scale = 8, quiet = 4, side = (static_cast<int>(d->size) + 2 * quiet) * scale;
  const auto file = dir.path() / "code.pgm";
  {
    std::ofstream out(file, std::ios::binary);
    out << "P5\n" << side << " " << side << "\n255\n";
    for (int py = 0; py < side; ++py)
      for (int px = 0; px < side; ++px) {
        const int mx = px / scale - quiet, my = py / scale - quiet;
        const bool dark = mx >= 0 && my >= 0 && mx < static_cast<int>(d->size) && my < static_cast<int>(d->size) && g[my][mx];
        out.put(static_cast<char>(dark ? 0 : 255));
      }
  }
  const auto cmd = "zbarimg --raw -q " + file.string() + " > " + (dir.path() / "out.txt").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(dir.path() / "out.txt");
  std::string read;
  std::getline(in, read);
  EXPECT_EQ(read, link);
}

}  // namespace
}  // namespace brindlex::engine_bridge
