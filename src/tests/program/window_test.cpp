// The real program on its own X server and a private session bus: the window at start,
// a later start, a start at logon, and closing the window with and without a tray.
#include <signal.h>

#include <gtest/gtest.h>

#include "program/program_env.hpp"
#include "program/second_engine.hpp"
#include "tray/bus_services.hpp"
#include "tray/dbus/status_notifier.hpp"
#include "tray_menu.hpp"
#include "x11_windows.hpp"

namespace brindlex {
namespace {

using testing::ProgramEnv;
using testing::XClient;

TEST_F(ProgramEnv, WindowIsShownAtStartAndTheProcessIsHardened) {
  XClient xc(x.display());
  ASSERT_TRUE(xc.ok());
  const pid_t first = start("first");
  ASSERT_GT(first, 0);
  EXPECT_TRUE(XClient::wait_until([&] { return xc.main_viewable(); })) << log("first");
  // No core file can carry the device's secrets out.
  const auto limits = testing::read_file("/proc/" + std::to_string(first) + "/limits");
  const auto line = limits.substr(limits.find("Max core file size"));
  EXPECT_EQ(line.substr(0, line.find('\n')).find_first_of("123456789u"), std::string::npos) << line;
}

TEST_F(ProgramEnv, WindowCarriesTheProgramIcon) {
  XClient xc(x.display());
  ASSERT_TRUE(xc.ok());
  ASSERT_GT(start("first"), 0);
  ASSERT_TRUE(XClient::wait_until([&] { return xc.main_viewable(); })) << log("first");
  EXPECT_EQ(xc.main_icon_size(), (std::optional<std::pair<long, long>>{{128, 128}}));
}

TEST_F(ProgramEnv, ClosingTheWindowWithoutATrayQuits) {
  XClient xc(x.display());
  const pid_t first = start("first");
  ASSERT_TRUE(XClient::wait_until([&] { return xc.main_viewable(); })) << log("first");
  ASSERT_TRUE(xc.close_main());
  EXPECT_EQ(wait_end(first, std::chrono::seconds(60)).code, 0) << log("first");
}

TEST_F(ProgramEnv, StartAtLogonStaysInTheTrayUntilALaterStart) {
  testing::TestWatcher watcher;
  ASSERT_TRUE(watcher.owned);
  XClient xc(x.display());
  const pid_t first = start("first", {"--autostart"});
  ASSERT_GT(first, 0);
  // The tray registering with the panel comes after the window decision.
  ASSERT_TRUE(watcher.wait_for([&] { return !watcher.items.empty(); }, std::chrono::seconds(60))) << log("first");
  EXPECT_FALSE(xc.main_viewable());

  // A later start hands its arguments over and ends; the first shows its window.
  EXPECT_EQ(run_to_end("second", {"--some", "argument"}).code, 0) << log("second");
  EXPECT_TRUE(XClient::wait_until([&] { return xc.main_viewable(); })) << log("first");

  // With a tray, closing hides the window and the program keeps running.
  ASSERT_TRUE(xc.close_main());
  EXPECT_TRUE(XClient::wait_until([&] { return !xc.main_viewable(); })) << log("first");
  EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), 0);
  EXPECT_EQ(run_to_end("third").code, 0) << log("third");
  EXPECT_TRUE(XClient::wait_until([&] { return xc.main_viewable(); })) << log("first");
}

TEST_F(ProgramEnv, TrayMenuOpensTheWindowAndQuits) {
  testing::TestWatcher watcher;
  ASSERT_TRUE(watcher.owned);
  XClient xc(x.display());
  const pid_t first = start("first", {"--autostart"});
  ASSERT_TRUE(watcher.wait_for([&] { return !watcher.items.empty(); }, std::chrono::seconds(60))) << log("first");
  testing::TrayMenu menu(watcher, watcher.snapshot(watcher.items).front());
  // The item registers with the watcher on its own time, and its menu may be filled
  // after that: wait for the entries, not only for the item.
  ASSERT_TRUE(XClient::wait_until([&] { return menu.find("Open brindlex") && menu.find("Quit brindlex"); }))
      << watcher.last_error << log("first");

  ASSERT_TRUE(menu.click("Open brindlex")) << watcher.last_error;
  EXPECT_TRUE(XClient::wait_until([&] { return xc.main_viewable(); })) << log("first");
  // Quit lets the engine stop in order and ends with 0.
  ASSERT_TRUE(menu.click("Quit brindlex")) << watcher.last_error;
  EXPECT_EQ(wait_end(first, std::chrono::seconds(60)).code, 0) << log("first");
}

// A send from the tray while the window is closed to the tray: the file chooser stands
// on its own, neither owned by nor modal to the hidden window, so no window manager
// keeps it out of sight with that window.
TEST_F(ProgramEnv, TrayFileChooserHasNoOwnerWhileTheWindowIsHidden) {
  testing::TestWatcher watcher;
  ASSERT_TRUE(watcher.owned);
  XClient xc(x.display());
  const pid_t first = start("first");
  ASSERT_TRUE(XClient::wait_until([&] { return xc.main_viewable(); })) << log("first");
  ASSERT_TRUE(watcher.wait_for([&] { return !watcher.items.empty(); }, std::chrono::seconds(60))) << log("first");
  testing::TrayMenu menu(watcher, watcher.snapshot(watcher.items).front());
  // The tray offers sending once a device is paired.
  testing::SecondEngine other;
  ASSERT_TRUE(other.ready());
  vantor::rt::Runtime rt(1, 1);
  testing::EngineSocket program(rt, home.path / "run");
  testing::EngineSocket second(rt, other.run_dir());
  ASSERT_TRUE(program.ok() && second.ok()) << log("first");
  ASSERT_EQ(testing::pair_engines(program, second), "") << log("first");
  // "Send file…", or "Send file to test daemon…" once the only paired device is online.
  constexpr auto prefix = testing::TrayMenu::Match::prefix;
  ASSERT_TRUE(XClient::wait_until([&] { return menu.find("Send file", prefix).has_value(); })) << log("first");
  ASSERT_TRUE(xc.close_main());
  ASSERT_TRUE(XClient::wait_until([&] { return !xc.main_viewable(); })) << log("first");

  // The menu is rebuilt as the device comes online: an id may be gone by the time it is clicked.
  ASSERT_TRUE(XClient::wait_until([&] { return menu.click("Send file", prefix); })) << watcher.last_error;
  std::optional<Window> chooser;
  ASSERT_TRUE(XClient::wait_until([&] {
    chooser = xc.window_titled("Select a File");
    return chooser && xc.viewable(*chooser);
  })) << log("first");
  EXPECT_FALSE(xc.main_viewable());
  EXPECT_EQ(xc.owner_of(*chooser), std::nullopt);
  EXPECT_FALSE(xc.in_state(*chooser, "_NET_WM_STATE_MODAL"));

  // Dismissed, it sends nothing; the program still quits in order.
  ASSERT_TRUE(xc.close(*chooser));
  EXPECT_TRUE(XClient::wait_until([&] { return !xc.viewable(*chooser); })) << log("first");
  EXPECT_FALSE(xc.main_viewable());
  ASSERT_TRUE(menu.click("Quit brindlex")) << watcher.last_error;
  EXPECT_EQ(wait_end(first, std::chrono::seconds(60)).code, 0) << log("first");
}

// The session ends while its X server is stopped (a suspended or hung display): the
// program still ends in order on SIGTERM, though nothing drawn can reach the screen.
TEST_F(ProgramEnv, SigtermEndsTheProgramWhileItsXServerIsStopped) {
  XClient xc(x.display());
  const pid_t first = start("first");
  ASSERT_GT(first, 0);
  ASSERT_TRUE(XClient::wait_until([&] { return xc.main_viewable(); })) << log("first");
  x.pause();
  ASSERT_TRUE(XClient::wait_until([&] { return x.stopped(); })) << "the X server did not stop";
  ::kill(first, SIGTERM);
  const auto ended = wait_end(first, std::chrono::seconds(60));
  x.resume();
  EXPECT_EQ(ended.code, 0) << log("first");
}

TEST_F(ProgramEnv, WindowComesBackWhenThePanelGoes) {
  auto watcher = std::make_unique<testing::TestWatcher>();
  ASSERT_TRUE(watcher->owned);
  XClient xc(x.display());
  ASSERT_GT(start("first", {"--autostart"}), 0);
  ASSERT_TRUE(watcher->wait_for([&] { return !watcher->items.empty(); }, std::chrono::seconds(60))) << log("first");
  EXPECT_FALSE(xc.main_viewable());
  // Without a panel nothing could bring a hidden window back.
  watcher.reset();
  EXPECT_TRUE(XClient::wait_until([&] { return xc.main_viewable(); })) << log("first");
}

// The colours of the tray's 64-pixel glyph as a panel reads them (ARGB, big-endian):
// "white", "black", or "mixed"; empty until the item has a glyph.
std::string glyph_colour(testing::TestWatcher& watcher, const std::string& item) {
  GVariant* v = watcher.property(item.c_str(), tray::dbus::ITEM_PATH, "org.kde.StatusNotifierItem", "IconPixmap");
  if (!v) return {};
  std::string out;
  for (gsize i = 0; i < g_variant_n_children(v); ++i) {
    gint32 w = 0, h = 0;
    GVariant* bytes = nullptr;
    g_variant_get_child(v, i, "(ii@ay)", &w, &h, &bytes);
    gsize n = 0;
    const auto* px = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
    bool white = false, black = false;
    for (gsize p = 0; w == 64 && p + 3 < n; p += 4) {
      if (px[p] == 0) continue;  // transparent
      const bool w255 = px[p + 1] == 255 && px[p + 2] == 255 && px[p + 3] == 255;
      const bool b0 = px[p + 1] == 0 && px[p + 2] == 0 && px[p + 3] == 0;
      white = white || w255;
      black = black || b0;
      if (!w255 && !b0) white = black = true;
    }
    if (w == 64) out = white && black ? "mixed" : white ? "white" : black ? "black" : "";
    g_variant_unref(bytes);
  }
  g_variant_unref(v);
  return out;
}

// No portal answers on the private bus: the window's theme decides the glyph.
TEST_F(ProgramEnv, TrayGlyphFollowsTheWindowThemeWithoutAPortal) {
  struct Case {
    const char* gtk_theme;
    const char* colour;
  };
  testing::TestWatcher watcher;
  ASSERT_TRUE(watcher.owned);
  for (const auto& c : {Case{"Adwaita:dark", "white"}, Case{"Adwaita", "black"}}) {
    SCOPED_TRACE(c.gtk_theme);
    extra_env = {std::string("GTK_THEME=") + c.gtk_theme};
    const auto before = watcher.snapshot(watcher.items).size();
    const pid_t pid = start(c.gtk_theme);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(watcher.wait_for([&] { return watcher.items.size() > before; }, std::chrono::seconds(60)))
        << log(c.gtk_theme);
    const auto item = watcher.snapshot(watcher.items).back();
    std::string colour;
    XClient::wait_until([&] { return !(colour = glyph_colour(watcher, item)).empty(); });
    EXPECT_EQ(colour, c.colour) << log(c.gtk_theme);
    EXPECT_EQ(quit(pid).code, 0) << log(c.gtk_theme);
  }
}

}  // namespace
}  // namespace brindlex
