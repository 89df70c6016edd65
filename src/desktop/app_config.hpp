#pragma once
// The application's built-in configuration: fixed when the program is built, never
// changed while it runs. The shell builds window `main` and its command gate from it.
#include <array>
#include <string_view>

namespace brindlex::desktop {

inline constexpr std::string_view PRODUCT_NAME = "brindlex";
inline constexpr std::string_view APP_IDENTIFIER = "me.brindlex.desktop";
inline constexpr std::string_view PACKAGE_NAME = "brindlex-desktop";
inline constexpr std::string_view PACKAGE_DESCRIPTION = "brindlex desktop app";
// The engine host's name for itself toward the engine.
inline constexpr std::string_view CLIENT_NAME = "vantor-desktop/0.8.6";
inline constexpr std::string_view UPDATER_USER_AGENT = "brindlex-desktop";

struct WindowConfig {
  std::string_view label;
  std::string_view title;
  std::string_view page;  // served from the embedded assets, never a remote address
  int width, height;          // inner size, logical pixels
  int min_width, min_height;  // no largest size
  bool visible_at_creation;   // the set-up decides when it is shown
  bool resizable, maximizable, minimizable, closable;
  bool accepts_dropped_files;
  bool zoom_hotkeys;
};

inline constexpr WindowConfig MAIN_WINDOW{
    .label = "main",
    .title = "brindlex",
    .page = "index.html",
    .width = 1120,
    .height = 720,
    .min_width = 720,
    .min_height = 480,
    .visible_at_creation = false,
    .resizable = true,
    .maximizable = true,
    .minimizable = true,
    .closable = true,
    .accepts_dropped_files = true,
    .zoom_hotkeys = false,
};

// Scripts, styles, images and fonts from the page's own origin only; connections only
// to the command channel. No inline script or style.
inline constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; font-src 'self'; "
    "connect-src ipc: http://ipc.localhost";

// The commands the page may invoke, from window `main` only, in byte order. The shell
// adds its own two for event subscription.
inline constexpr std::array<std::string_view, 52> APP_COMMANDS{
    "app_quit", "app_version", "autostart_get", "autostart_set", "clipboard_activity", "clipboard_get",
    "default_target_get", "default_target_set", "device_reset", "device_reset_preview", "engine_retry",
    "engine_snapshot", "engine_start_here", "pair_cancel", "pair_confirm", "pair_copy_link", "pair_invite",
    "pair_join", "peer_rename", "peer_revoke", "peer_set_policy", "relay_add", "relay_provision", "relay_remove",
    "send_cancel", "send_choose_discard", "send_choose_pick", "send_dropped_start", "set_display_name",
    "settings_choose_incoming_dir", "settings_set", "transfer_accept", "transfer_cancel", "transfer_choose_files",
    "transfer_choose_folder", "transfer_default_destination", "transfer_list", "transfer_pause", "transfer_resume",
    "transfer_reveal", "tray_status", "update_install_apply", "update_install_get", "update_notice_check_now",
    "update_notice_dismiss", "update_notice_get", "update_notice_offer_shown", "update_notice_open_download_page",
    "update_notice_open_help_page", "update_notice_open_privacy_page", "update_notice_open_terms_page",
    "update_notice_set_enabled",
};

// Whether the page may invoke `name` from the window labelled `window`.
bool command_allowed(std::string_view name, std::string_view window);

// The argument that marks a start at logon; matched exactly.
inline constexpr std::string_view AUTOSTART_ARG = "--autostart";

}  // namespace brindlex::desktop
