/*
 * Turns one D-Bus signal of the settings portal into a plain callback. start() opens a bus
 * connection and subscribes on it, on_setting_changed filters what arrives, and the destructor
 * undoes both. The connection, subscription id and callback live in one heap-allocated Impl, whose
 * address is the signal handler's user data, so it must stay put for as long as the subscription
 * exists.
 */
#include "desktop/theme_watch.hpp"

#include <gio/gio.h>

#include <cstring>

namespace brindlex::desktop {

struct ThemeWatch::Impl {
  GDBusConnection* conn = nullptr;
  guint subscription = 0;
  std::function<void()> on_change;
};

namespace {

void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                        gpointer data) {
  // g_variant_get below requires a matching type, so a signal of another shape is dropped first.
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)"))) return;
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  // "&s" lends pointers into params, so neither string is freed; the null skips the new value.
  g_variant_get(params, "(&s&sv)", &ns, &key, nullptr);
  if (std::strcmp(ns, "org.freedesktop.appearance") != 0 || std::strcmp(key, "color-scheme") != 0) return;
  auto* impl = static_cast<ThemeWatch::Impl*>(data);
  if (impl->on_change) impl->on_change();
}

}  // namespace

ThemeWatch::ThemeWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<ThemeWatch> ThemeWatch::start(std::function<void()> on_change, const std::string& bus_address) {
  auto impl = std::make_unique<Impl>();
  impl->on_change = std::move(on_change);
  GError* err = nullptr;
  // Either branch yields a reference owned here, which the destructor's single unref gives back.
  impl->conn = bus_address.empty()
                   ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err)
                   : g_dbus_connection_new_for_address_sync(
                         bus_address.c_str(),
                         GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                         nullptr, nullptr, &err);
  if (!impl->conn) {
    if (err) g_error_free(err);
    return nullptr;
  }
  // Moving the unique_ptr afterwards leaves the Impl at this same address.
  impl->subscription = g_dbus_connection_signal_subscribe(
      impl->conn, nullptr, "org.freedesktop.portal.Settings", "SettingChanged", "/org/freedesktop/portal/desktop",
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_setting_changed, impl.get(), nullptr);
  return std::unique_ptr<ThemeWatch>(new ThemeWatch(std::move(impl)));
}

ThemeWatch::~ThemeWatch() {
  if (impl_->subscription) g_dbus_connection_signal_unsubscribe(impl_->conn, impl_->subscription);
  g_object_unref(impl_->conn);
}

}  // namespace brindlex::desktop
