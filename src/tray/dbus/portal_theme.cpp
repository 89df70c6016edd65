/*
 * Finds the panel theme by asking the desktop portal for its colour scheme, and the window theme
 * by calling the function it was given. The constructor opens the bus connection once; each
 * panel_theme() call then makes a fresh blocking request on it.
 */
#include <gio/gio.h>

#include "tray/dbus/status_notifier.hpp"

namespace brindlex::tray::dbus {

namespace {
// A panel theme answer that takes longer than this is no answer: the glyph then follows
// the window, as it does with no portal at all.
constexpr int PORTAL_TIMEOUT_MS = 500;

// No connection, an error, a timeout and an unexpected type all give none. A portal that is not
// running is not started for this question.
std::optional<std::uint32_t> read_color_scheme(GDBusConnection* conn) {
  if (!conn) return std::nullopt;
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      conn, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
      "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, PORTAL_TIMEOUT_MS, nullptr, &err);
  if (!reply) {
    g_clear_error(&err);
    return std::nullopt;
  }
  GVariant* value = g_variant_get_child_value(reply, 0);
  g_variant_unref(reply);
  // Older portals wrap the value in a second variant.
  while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    // The inner value comes with a reference of its own, so the wrapper can be released before
    // going one level deeper.
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  std::optional<std::uint32_t> out;
  if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) out = g_variant_get_uint32(value);
  if (value) g_variant_unref(value);
  return out;
}
}  // namespace

struct PortalTheme::Conn {
  GDBusConnection* conn = nullptr;
  ~Conn() {
    if (conn) g_object_unref(conn);
  }
};

// Connection errors are dropped: the pointer then stays null and the colour scheme reads as none.
// An empty address means the session bus.
PortalTheme::PortalTheme(std::string bus_address, std::function<std::optional<WindowTheme>()> window_theme)
    : conn_(std::make_unique<Conn>()), window_theme_(std::move(window_theme)) {
  if (bus_address.empty())
    conn_->conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  else
    conn_->conn = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

PortalTheme::~PortalTheme() = default;

PanelTheme PortalTheme::panel_theme() { return panel_theme_from_color_scheme(read_color_scheme(conn_->conn)); }

std::optional<WindowTheme> PortalTheme::main_window_theme() {
  return window_theme_ ? window_theme_() : std::nullopt;
}

}  // namespace brindlex::tray::dbus
