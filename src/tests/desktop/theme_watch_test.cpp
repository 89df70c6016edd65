/*
 * Starts a theme watch on a private session bus and sends it portal setting signals from a second
 * connection. The test thread iterates its own main context, which is how the watch's callback
 * gets to run and count changes.
 */
#include <glib.h>

#include <gtest/gtest.h>

#include "desktop/theme_watch.hpp"
#include "tray/bus_services.hpp"

namespace brindlex::desktop {
namespace {

void emit_setting(testing::BusThread& bus, const char* ns, const char* key, std::uint32_t value) {
  bus.run([&] {
    g_dbus_connection_emit_signal(bus.conn, nullptr, "/org/freedesktop/portal/desktop",
                                  "org.freedesktop.portal.Settings", "SettingChanged",
                                  g_variant_new("(ssv)", ns, key, g_variant_new_uint32(value)), nullptr);
  });
}

TEST(ThemeWatch, ColourSchemeChangesAreReportedAndOtherSettingsAreNot) {
  const auto& address = testing::private_bus();
  if (address.empty()) GTEST_SKIP() << "no private session bus";
  GMainContext* ctx = g_main_context_new();
  // Must come before the watch starts: GDBus delivers signals to the context that was the thread
  // default at subscription.
  g_main_context_push_thread_default(ctx);
  int changes = 0;
  auto watch = ThemeWatch::start([&] { ++changes; }, address);
  ASSERT_TRUE(watch);

  testing::BusThread portal;
  // The first two signals each miss in one part, the key and then the namespace; the third matches
  // in both.
  emit_setting(portal, "org.freedesktop.appearance", "accent-color", 1);
  emit_setting(portal, "org.gnome.desktop.interface", "color-scheme", 1);
  emit_setting(portal, "org.freedesktop.appearance", "color-scheme", 1);
  // Signals of one sender arrive in order: the last one counts for the three.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (changes == 0 && std::chrono::steady_clock::now() < until) g_main_context_iteration(ctx, FALSE);
  EXPECT_EQ(changes, 1);

  // The watch goes first, while its context is still alive and pushed.
  watch.reset();
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
}

}  // namespace
}  // namespace brindlex::desktop
