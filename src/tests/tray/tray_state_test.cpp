/*
 * Drives the tray through creation, snapshot refreshes, theme and panel changes and send view
 * updates, and compares the exact, ordered calls that reach a recording native tray. A typical
 * test creates the icon, empties the record with take() and then fires one trigger, so the next
 * expectation holds only what that trigger caused. Parts that did not change are left alone, while
 * refused menus, a missing panel and poisoned locks each have a fixed outcome.
 */
#include "tray/tray_state.hpp"

#include <gtest/gtest.h>

#include "fake_tray.hpp"
#include "snapshots.hpp"
#include "util/log.hpp"

namespace brindlex::tray {
namespace {
using namespace brindlex::testing;
using Calls = std::vector<std::string>;

struct TrayFixture : ::testing::Test {
  TrayState tray{running()};
  FixedTheme theme;
  std::shared_ptr<RecordingTray> native = std::make_shared<RecordingTray>();
  // Swaps the record for an empty one, so each call returns only what happened since the one
  // before.
  Calls take() { return std::exchange(native->calls, {}); }
};

TEST_F(TrayFixture, CreationAppliesEverythingOnceThenOnlyChanges) {
  ASSERT_TRUE(create_icon(tray, theme, native));
  // Menu, icon and tooltip each appear twice: a first pass that starts with the menu, then one
  // that starts with the icon, the order later rebuilds keep.
  EXPECT_EQ(take(), (Calls{"menu 5", "icon 0 dark", "tooltip brindlex \u00b7 0 devices online", "icon 0 dark",
                           "menu 5", "tooltip brindlex \u00b7 0 devices online"}));
  refresh(tray, theme, running());
  EXPECT_EQ(take(), Calls{}) << "nothing tray-relevant changed";

  auto two = running({peer('a', "A", ev::Link::offline), peer('b', "B", ev::Link::offline)});
  refresh(tray, theme, two);
  // Both peers are offline, so the glyph stays at 0 while the menu goes from 5 to 10. The tooltip
  // is set again although its text is the same.
  EXPECT_EQ(take(), (Calls{"menu 10", "tooltip brindlex \u00b7 0 devices online"})) << "send section, same glyph";
  two.peers[0].link = ev::Link::direct;
  refresh(tray, theme, two);
  EXPECT_EQ(take(), (Calls{"icon 1 dark", "menu 10", "tooltip brindlex \u00b7 1 device online"}));

  theme.panel = PanelTheme::dark;
  rebuild(tray, theme);
  EXPECT_EQ(take(), (Calls{"icon 1 light", "tooltip brindlex \u00b7 1 device online"}));
  // Unlike the rebuild() before it, this applies the menu too, although nothing has changed since.
  rebuild_locked(tray, theme);
  EXPECT_EQ(take(), (Calls{"icon 1 light", "menu 10", "tooltip brindlex \u00b7 1 device online"}));

  tray.restart_ready = true;
  rebuild(tray, theme);
  EXPECT_EQ(take(), (Calls{"menu 12", "tooltip brindlex \u00b7 1 device online"}));
}

TEST_F(TrayFixture, RestartFlagSetWithoutAPanelIsOfferedWhenOneComes) {
  ASSERT_TRUE(create_icon(tray, theme, native));
  panel_changed(tray, theme, false);
  take();
  // The swap returns the previous value: false here, true when the flag is cleared at the end.
  EXPECT_FALSE(swap_restart_ready(tray, true));
  rebuild(tray, theme);
  EXPECT_EQ(take(), Calls{}) << "no panel to show anything in";
  panel_changed(tray, theme, true);
  EXPECT_EQ(take(), (Calls{"icon 0 dark", "menu 7", "tooltip brindlex \u00b7 0 devices online"}))
      << "the menu carries \"Restart to update\"";
  EXPECT_TRUE(swap_restart_ready(tray, false));
}

TEST_F(TrayFixture, SendViewChangesRebuildOnlyWhenTheyDiffer) {
  ASSERT_TRUE(create_icon(tray, theme, native));
  refresh(tray, theme, running({peer('a', "A")}));
  take();
  const send_flow::SendTrayView pending{std::nullopt, std::nullopt, "A"};
  EXPECT_TRUE(sync_send_view(tray, theme, pending));
  EXPECT_EQ(take(), (Calls{"menu 7", "tooltip brindlex \u00b7 1 device online"}));
  EXPECT_FALSE(sync_send_view(tray, theme, pending));
  EXPECT_EQ(take(), Calls{});
}

TEST_F(TrayFixture, UnbuildableMenuWarnsKeepsTheOldAndIsNotRetried) {
  ASSERT_TRUE(create_icon(tray, theme, native));
  take();
  std::vector<std::string> warnings;
  vantor::log::Observer watch([&](const vantor::log::Record& r) {
    if (r.target == "brindlex_desktop::tray") warnings.push_back(r.message);
  });
  // Only the menu is refused; the icon and tooltip of the same refresh still go through.
  native->fail_build = true;
  refresh(tray, theme, running({peer('a', "A")}));
  EXPECT_EQ(take(), (Calls{"icon 1 dark", "tooltip brindlex \u00b7 1 device online"}));
  EXPECT_EQ(warnings, Calls{"the tray menu could not be built"});
  rebuild(tray, theme);
  EXPECT_EQ(take(), Calls{}) << "the refused model counts as applied";
}

TEST_F(TrayFixture, NoTrayWhenTheFirstMenuIsRefused) {
  native->fail_build = true;
  std::vector<std::string> warnings;
  vantor::log::Observer watch([&](const vantor::log::Record& r) { warnings.push_back(r.message); });
  EXPECT_FALSE(create_icon(tray, theme, native));
  EXPECT_EQ(warnings, Calls{"the tray icon could not be created"});
  EXPECT_FALSE(tray.available.load());
  // Menus could be built again from here on, so the empty record below comes from the missing tray
  // and not from the refusal.
  native->fail_build = false;
  refresh(tray, theme, running({peer('a', "A")}));
  EXPECT_EQ(take(), Calls{}) << "every trigger is a no-op without a tray";
}

TEST_F(TrayFixture, PoisonedLocks) {
  ASSERT_TRUE(create_icon(tray, theme, native));
  take();
  tray.send_view.mutex().poison();
  EXPECT_FALSE(sync_send_view(tray, theme, {std::nullopt, std::nullopt, "A"}));
  refresh(tray, theme, running({peer('a', "A")}));
  EXPECT_EQ(take().size(), 3u) << "a poisoned send view reads as empty; the rebuild goes on";
  tray.snapshot.mutex().poison();
  // rebuild_locked() applies everything even without a change, so an empty record can only mean
  // that the lock stopped it.
  rebuild_locked(tray, theme);
  EXPECT_EQ(take(), Calls{}) << "a poisoned snapshot lock stops the rebuild";
}

}  // namespace
}  // namespace brindlex::tray
