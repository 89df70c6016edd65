/*
 * Shows a file to the user in the desktop's file manager. show_item makes the path absolute,
 * encodes it as a file URI and asks the file manager over D-Bus to select it; if that fails, it
 * opens the folder that holds the file. The D-Bus calls are synchronous and hold up the calling
 * thread, so run this where blocking is allowed.
 */
#include "desktop/file_manager.hpp"

#include <gio/gio.h>

#include "desktop/launch.hpp"
#include "util/log.hpp"

namespace brindlex::desktop {
namespace {

constexpr std::string_view LOG = "brindlex_desktop::transfer_ui";
constexpr int CALL_TIMEOUT_MS = 5000;

// The slash is kept as it is, so that the path's separators survive the encoding.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

GDBusConnection* connect(const std::string& address, GError** err) {
  // The session bus connection is shared within the process, so the unref in show_items drops just
  // this caller's reference. A given address opens a connection of its own.
  if (address.empty()) return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, err);
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, err);
}

bool show_items(const std::string& bus_address, const std::string& uri) {
  GError* err = nullptr;
  GDBusConnection* conn = connect(bus_address, &err);
  if (!conn) {
    vantor::log::debug(LOG, "no session bus for the file manager", {{"error", err ? err->message : ""}});
    if (err) g_error_free(err);
    return false;
  }
  const gchar* uris[] = {uri.c_str(), nullptr};
  // The arguments are the null-terminated list of URIs and a startup id, here empty. The call
  // takes over the new variant, so only the reply has to be released.
  GVariant* reply = g_dbus_connection_call_sync(
      conn, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, &err);
  g_object_unref(conn);
  if (!reply) {
    vantor::log::debug(LOG, "the file manager did not show the file", {{"error", err ? err->message : ""}});
    if (err) g_error_free(err);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

}  // namespace

std::string file_uri(const std::filesystem::path& absolute) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (const char ch : absolute.string()) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      // Works byte by byte on the unsigned value: a space (0x20) becomes %20, and é in UTF-8
      // becomes %C3%A9.
      out += HEX[c >> 4];
      out += HEX[c & 0x0f];
    }
  }
  return out;
}

FileManagerRevealer::FileManagerRevealer(std::string bus_address) : bus_address_(std::move(bus_address)) {}

bool FileManagerRevealer::show_item(const std::filesystem::path& file) {
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(file, ec);
  if (ec) return false;
  if (show_items(bus_address_, file_uri(absolute))) return true;
  // The fallback opens the folder without selecting the file, and its result becomes the answer.
  return open_and_confirm(absolute.parent_path().string());
}

}  // namespace brindlex::desktop
