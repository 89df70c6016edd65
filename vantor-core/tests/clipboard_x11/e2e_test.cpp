// Two devices, each with its own X server and X11 clipboard, syncing over loopback
// sessions: what one user copies is pasteable on the other display.
#include <gtest/gtest.h>

#include "clipboard/two_engines.hpp"
#include "clipboard/x11_clipboard.hpp"
#include "xvfb.hpp"

namespace vantor::clipboard::testing {
namespace {

using engine::ev::Applied;
using engine::ev::Sent;

bool watching(ClipboardBackend& b) {
  for (int i = 0; i < 500; ++i) {
    if (b.write("ready")) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::optional<std::string> paste_when(const std::string& display, const std::string& want) {
  std::optional<std::string> got;
  for (int i = 0; i < 500; ++i) {
    got = xclip_paste(display);
    if (got == want) break;
    std::this_thread::sleep_for(10ms);
  }
  return got;
}

TEST(X11Sync, TextCopiedOnOneDisplayIsPasteableOnTheOther) {
  if (!on_path("Xvfb") || !on_path("xclip")) GTEST_SKIP() << "Xvfb or xclip is not installed (Debian xvfb, xclip)";
  Xvfb x_a, x_b;
  ASSERT_FALSE(x_a.display().empty() || x_b.display().empty());
  rt::Runtime rt{2, 2};
  auto backend_a = x11::create_backend(x11::SessionEnv{x_a.display(), std::nullopt});
  auto backend_b = x11::create_backend(x11::SessionEnv{x_b.display(), std::nullopt});
  ClipNode a{rt, "peer-a", 1, backend_a};
  ClipNode b{rt, "peer-b", 2, backend_b};
  a.device.trust(b.device);
  b.device.trust(a.device);
  a.allow(b);
  b.allow(a);
  a.start();
  b.start();
  ASSERT_TRUE(watching(*backend_a) && watching(*backend_b));
  ASSERT_TRUE(connect(rt, a, b));

  ASSERT_TRUE(xclip_copy(x_a.display(), "copied on a \xe2\x9c\x93"));
  auto sent = a.engine.next<Sent>(rt);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->sent, std::vector<std::string>{"peer-b"});
  auto applied = b.engine.next<Applied>(rt);
  ASSERT_TRUE(applied);
  EXPECT_TRUE(applied->written);
  EXPECT_EQ(paste_when(x_b.display(), "copied on a \xe2\x9c\x93"), "copied on a \xe2\x9c\x93");

  // And back; b's write of a's text never travelled back to a as a change of b's.
  ASSERT_TRUE(xclip_copy(x_b.display(), "copied on b"));
  applied = a.engine.next<Applied>(rt);
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->origin, "peer-b");
  EXPECT_EQ(paste_when(x_a.display(), "copied on b"), "copied on b");
  sent = b.engine.next<Sent>(rt);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->text_len, 11u);
  EXPECT_TRUE(b.engine.no_event_pending());

  a.stop();
  b.stop();
}

}  // namespace
}  // namespace vantor::clipboard::testing
