// The real program on its own X server and a private session bus: the window at start,
// a later start, a start at logon, and closing the window with and without a tray.
#include <signal.h>

#include <gtest/gtest.h>

#include "program/program_env.hpp"
#include "tray/bus_services.hpp"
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

// The id of the tray menu entry labelled `label`, searched through the whole layout.
std::optional<std::int32_t> menu_entry(GVariant* node, const std::string& label) {
  std::int32_t id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  std::optional<std::int32_t> found;
  const gchar* text = nullptr;
  if (g_variant_lookup(props, "label", "&s", &text) && label == text) found = id;
  for (gsize i = 0; !found && i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    found = menu_entry(child, label);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return found;
}

TEST_F(ProgramEnv, TrayMenuOpensTheWindowAndQuits) {
  testing::TestWatcher watcher;
  ASSERT_TRUE(watcher.owned);
  XClient xc(x.display());
  const pid_t first = start("first", {"--autostart"});
  ASSERT_TRUE(watcher.wait_for([&] { return !watcher.items.empty(); }, std::chrono::seconds(60))) << log("first");
  const auto item = watcher.snapshot(watcher.items).front();
  const gchar* all[] = {nullptr};
  GVariant* layout = watcher.call(item.c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                  g_variant_new("(ii^as)", 0, -1, all), "(u(ia{sv}av))");
  ASSERT_TRUE(layout) << watcher.last_error;
  GVariant* root = g_variant_get_child_value(layout, 1);
  const auto open = menu_entry(root, "Open brindlex");
  const auto quit = menu_entry(root, "Quit brindlex");
  g_variant_unref(root);
  g_variant_unref(layout);
  ASSERT_TRUE(open && quit);

  auto click = [&](std::int32_t id) {
    GVariant* r = watcher.call(item.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (r) g_variant_unref(r);
    return r != nullptr;
  };
  ASSERT_TRUE(click(*open)) << watcher.last_error;
  EXPECT_TRUE(XClient::wait_until([&] { return xc.main_viewable(); })) << log("first");
  // Quit lets the engine stop in order and ends with 0.
  ASSERT_TRUE(click(*quit)) << watcher.last_error;
  EXPECT_EQ(wait_end(first, std::chrono::seconds(60)).code, 0) << log("first");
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

}  // namespace
}  // namespace brindlex
