#pragma once
// Shared by the command bodies only: the context every body runs in, the body signatures
// and the two shortcuts that end a body on a refused argument or a missing state.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "commands/args.hpp"
#include "commands/handler.hpp"
#include "util/named_mutex.hpp"
#include "util/result.hpp"

namespace brindlex::commands {

using Reply = vantor::Result<Json, Json>;

// A folder the user chose for an incoming offer, kept by id for later accepts. Its id
// comes from the staging state's counter, shared with drops.
struct StagedFolder {
  std::uint32_t id = 0;
  std::filesystem::path path;  // exactly as the dialog gave it
};

struct Ctx {
  explicit Ctx(CommandEnv e) : env(std::move(e)) {}
  CommandEnv env;
  vantor::Mutexed<std::optional<StagedFolder>> staged{"staged folder lock"};
};

using SyncBody = Reply (*)(Ctx& ctx, std::string_view name, const Json& args);
using AsyncBody = boost::asio::awaitable<Reply> (*)(std::shared_ptr<Ctx> ctx, std::string_view name, Json args);

// A JSON object {"error": tag}.
inline Json error_tag(std::string_view tag) { return Json{{"error", tag}}; }

// The state, or the rejection naming it.
template <class T>
vantor::Result<std::shared_ptr<T>, Json> need_state(std::shared_ptr<T> state, std::string_view param,
                                                    std::string_view command) {
  if (!state) return vantor::unexpected(state_missing(param, command));
  return state;
}

// Ends the body with the rejection when `expr` failed, else binds its value to `var`.
#define BRX_TRY(var, expr)                                                 \
  auto var##_got = (expr);                                                 \
  if (!var##_got) return vantor::unexpected(std::move(var##_got.error())); \
  auto var = std::move(*var##_got)
#define BRX_CO_TRY(var, expr)                                                 \
  auto var##_got = (expr);                                                    \
  if (!var##_got) co_return vantor::unexpected(std::move(var##_got.error())); \
  auto var = std::move(*var##_got)

// Bodies, by the file that holds them.
// sync_commands.cpp
Reply app_quit(Ctx&, std::string_view, const Json&);
Reply app_version(Ctx&, std::string_view, const Json&);
Reply tray_status(Ctx&, std::string_view, const Json&);
Reply engine_retry(Ctx&, std::string_view, const Json&);
Reply engine_snapshot(Ctx&, std::string_view, const Json&);
Reply clipboard_activity(Ctx&, std::string_view, const Json&);
Reply default_target_get(Ctx&, std::string_view, const Json&);
Reply update_install_get(Ctx&, std::string_view, const Json&);
Reply send_choose_discard(Ctx&, std::string_view, const Json&);

using Task = boost::asio::awaitable<Reply>;
using CtxPtr = std::shared_ptr<Ctx>;
// desktop_commands.cpp
Task autostart_get(CtxPtr, std::string_view, Json);
Task autostart_set(CtxPtr, std::string_view, Json);
Task open_download_page(CtxPtr, std::string_view, Json);
Task open_help_page(CtxPtr, std::string_view, Json);
Task open_privacy_page(CtxPtr, std::string_view, Json);
Task open_terms_page(CtxPtr, std::string_view, Json);
Task update_notice_get(CtxPtr, std::string_view, Json);
Task update_notice_set_enabled(CtxPtr, std::string_view, Json);
Task update_notice_check_now(CtxPtr, std::string_view, Json);
Task update_notice_dismiss(CtxPtr, std::string_view, Json);
Task update_notice_offer_shown(CtxPtr, std::string_view, Json);
Task update_install_apply(CtxPtr, std::string_view, Json);
Task settings_choose_incoming_dir(CtxPtr, std::string_view, Json);
// send_commands.cpp
Task default_target_set(CtxPtr, std::string_view, Json);
Task send_cancel(CtxPtr, std::string_view, Json);
Task send_choose_pick(CtxPtr, std::string_view, Json);
Task send_dropped_start(CtxPtr, std::string_view, Json);
Task transfer_choose_files(CtxPtr, std::string_view, Json);
Task transfer_choose_folder(CtxPtr, std::string_view, Json);
// transfer_commands.cpp
Task transfer_list(CtxPtr, std::string_view, Json);
Task transfer_accept(CtxPtr, std::string_view, Json);
Task transfer_cancel(CtxPtr, std::string_view, Json);
Task transfer_pause(CtxPtr, std::string_view, Json);
Task transfer_resume(CtxPtr, std::string_view, Json);
Task transfer_default_destination(CtxPtr, std::string_view, Json);
Task transfer_reveal(CtxPtr, std::string_view, Json);
Task clipboard_get(CtxPtr, std::string_view, Json);
Task settings_set(CtxPtr, std::string_view, Json);
// engine_commands.cpp
Task engine_start_here(CtxPtr, std::string_view, Json);
Task engine_use_key_file(CtxPtr, std::string_view, Json);
Task device_reset_preview(CtxPtr, std::string_view, Json);
Task device_reset(CtxPtr, std::string_view, Json);
Task pair_invite(CtxPtr, std::string_view, Json);
Task pair_join(CtxPtr, std::string_view, Json);
Task pair_confirm(CtxPtr, std::string_view, Json);
Task pair_cancel(CtxPtr, std::string_view, Json);
Task pair_copy_link(CtxPtr, std::string_view, Json);
Task peer_set_policy(CtxPtr, std::string_view, Json);
Task peer_rename(CtxPtr, std::string_view, Json);
Task peer_revoke(CtxPtr, std::string_view, Json);
Task set_display_name(CtxPtr, std::string_view, Json);
Task relay_add(CtxPtr, std::string_view, Json);
Task relay_remove(CtxPtr, std::string_view, Json);
Task relay_provision(CtxPtr, std::string_view, Json);

// Identifier checks made before anything reaches the engine.
bool is_ascii_peer_id(std::string_view text);  // exactly 32 bytes, all below 0x80

}  // namespace brindlex::commands
