#pragma once
// The page's command channel, without GTK: the allow-list, the strict reading of a
// message and the reply text. Trust ends here: the message text comes from the page,
// the sender facts (window, frame, origin) from our own isolated-world script and the
// shell, so only the latter decide whether a command may pass.
#include <array>
#include <string>
#include <string_view>

#include "shell/ports.hpp"
#include "util/result.hpp"

namespace brindlex::shell {

// The origin the page is served from.
constexpr std::string_view APP_ORIGIN = "brindlex://app";
constexpr std::string_view MAIN_WINDOW = "main";

// The commands the page may invoke, in byte order: the application's 53 and the shell's
// two event-subscription commands, which the shell answers itself.
inline constexpr std::array<std::string_view, 55> ALLOWED_COMMANDS = {
    "app_quit", "app_version", "autostart_get", "autostart_set", "clipboard_activity", "clipboard_get",
    "default_target_get", "default_target_set", "device_reset", "device_reset_preview", "engine_retry",
    "engine_snapshot", "engine_start_here", "engine_use_key_file", "pair_cancel", "pair_confirm", "pair_copy_link", "pair_invite",
    "pair_join", "peer_rename", "peer_revoke", "peer_set_policy", "plugin:event|listen", "plugin:event|unlisten",
    "relay_add", "relay_provision", "relay_remove", "send_cancel", "send_choose_discard", "send_choose_pick",
    "send_dropped_start", "set_display_name", "settings_choose_incoming_dir", "settings_set", "transfer_accept",
    "transfer_cancel", "transfer_choose_files", "transfer_choose_folder", "transfer_default_destination",
    "transfer_list", "transfer_pause", "transfer_resume", "transfer_reveal", "tray_status", "update_install_apply",
    "update_install_get", "update_notice_check_now", "update_notice_dismiss", "update_notice_get",
    "update_notice_offer_shown", "update_notice_open_download_page", "update_notice_open_help_page",
    "update_notice_open_privacy_page", "update_notice_open_terms_page", "update_notice_set_enabled"};

bool command_allowed(std::string_view name);
bool is_shell_command(std::string_view name);
// "Command <name> not allowed by ACL"
std::string acl_refusal(std::string_view name);

// JSON that refuses what nlohmann accepts quietly: a key twice in one object (the later
// value would win), nesting deeper than `max_depth`.
vantor::Result<Json, std::string> parse_strict(std::string_view text, int max_depth = 64);

// Where a message came from, as the shell and its isolated-world script saw it.
struct Sender {
  std::string window;  // label of the window whose view posted it
  bool main_frame = false;
  std::string origin;  // the posting document's origin as serialised by the engine
};

struct Call {
  std::string name;
  Json args;
};

// The command a message asks for, if it may pass; else the text the page gets.
// The message is {"command": name, "args": {...}} and nothing else.
vantor::Result<Call, std::string> admit(const Sender& sender, std::string_view message);

// {"ok": result} or {"err": error}, as the page's channel reads it.
std::string encode_reply(const vantor::Result<Json, Json>& outcome);

}  // namespace brindlex::shell
