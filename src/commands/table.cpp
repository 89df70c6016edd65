/*
 * Keeps the fixed list of page commands and looks names up in it. Callers read the whole list
 * through command_table() or ask find_command() for one entry, whose mode tells how the command
 * runs. The list is constexpr and is not written after compilation, so both functions can be
 * called from several threads without a lock.
 */
#include "commands/table.hpp"

namespace brindlex::commands {
namespace {

// COMMAND_COUNT has to match the rows: one row too many does not compile, while a missing one
// leaves a trailing entry with an empty name and Mode::sync. The order of rows does not matter to
// find_command.
constexpr std::array<CommandInfo, COMMAND_COUNT> TABLE{{
    {"app_quit", Mode::sync},
    {"app_version", Mode::sync},
    {"tray_status", Mode::sync},
    {"engine_retry", Mode::sync},
    {"engine_snapshot", Mode::sync},
    {"clipboard_activity", Mode::sync},
    {"default_target_get", Mode::sync},
    {"update_install_get", Mode::sync},
    {"send_choose_discard", Mode::sync},
    {"transfer_list", Mode::async},
    {"transfer_accept", Mode::async},
    {"transfer_cancel", Mode::async},
    {"transfer_pause", Mode::async},
    {"transfer_resume", Mode::async},
    {"transfer_choose_files", Mode::async},
    {"transfer_choose_folder", Mode::async},
    {"transfer_default_destination", Mode::async},
    {"transfer_reveal", Mode::async},
    {"default_target_set", Mode::async},
    {"send_cancel", Mode::async},
    {"send_choose_pick", Mode::async},
    {"send_dropped_start", Mode::async},
    {"clipboard_get", Mode::async},
    {"settings_set", Mode::async},
    {"engine_start_here", Mode::async},
    {"engine_use_key_file", Mode::async},
    {"device_reset_preview", Mode::async},
    {"device_reset", Mode::async},
    {"pair_invite", Mode::async},
    {"pair_join", Mode::async},
    {"pair_confirm", Mode::async},
    {"pair_cancel", Mode::async},
    {"pair_copy_link", Mode::async},
    {"peer_set_policy", Mode::async},
    {"peer_rename", Mode::async},
    {"peer_revoke", Mode::async},
    {"set_display_name", Mode::async},
    {"relay_add", Mode::async},
    {"relay_remove", Mode::async},
    {"relay_provision", Mode::async},
    {"settings_choose_incoming_dir", Mode::async},
    {"autostart_get", Mode::async},
    {"autostart_set", Mode::async},
    {"update_notice_get", Mode::async},
    {"update_notice_set_enabled", Mode::async},
    {"update_notice_check_now", Mode::async},
    {"update_notice_dismiss", Mode::async},
    {"update_notice_offer_shown", Mode::async},
    {"update_notice_open_download_page", Mode::async},
    {"update_notice_open_help_page", Mode::async},
    {"update_notice_open_privacy_page", Mode::async},
    {"update_notice_open_terms_page", Mode::async},
    {"update_install_apply", Mode::async},
}};

// Lengths of the shortest and longest names in TABLE: app_quit has 8 characters,
// update_notice_open_download_page has 32. A new name outside this range needs the bound moved
// too, or find_command refuses it before looking.
constexpr std::size_t MIN_LEN = 8;
constexpr std::size_t MAX_LEN = 32;

}  // namespace

const std::array<CommandInfo, COMMAND_COUNT>& command_table() { return TABLE; }

std::optional<CommandInfo> find_command(std::string_view name) {
  if (name.size() < MIN_LEN || name.size() > MAX_LEN) return std::nullopt;
  for (const auto& c : TABLE) {
    // The copy's name still points at the literal in TABLE, not at the caller's text, so it may
    // outlive the argument.
    if (c.name.size() == name.size() && c.name == name) return c;
  }
  return std::nullopt;
}

}  // namespace brindlex::commands
