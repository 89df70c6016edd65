/*
 * Finds the body for a command name and runs it, either inside invoke or as a coroutine on the
 * runtime's executor. A name must pass find_command and then have a row in BODIES, otherwise the
 * answer is command_not_found. Both routes turn an exception into an error reply through
 * failure_text and call reply after their try block, so a throw from reply itself cannot cause a
 * second answer. The bodies share one Ctx, which the handler and each running coroutine own
 * together.
 */
#include "commands/handler.hpp"

#include <exception>
#include <string_view>

#include <boost/asio/co_spawn.hpp>

#include "commands/internal.hpp"
#include "commands/table.hpp"
#include "rt/runtime.hpp"

#ifndef BRINDLEX_DEFAULT_RELAY_URL
#error "the build sets BRINDLEX_DEFAULT_RELAY_URL"
#endif

namespace brindlex::commands {
namespace {

// A row sets exactly one of the two pointers. The handler tests sync first and otherwise calls
// async without a further check, so a row must not leave both null.
struct Body {
  std::string_view name;
  SyncBody sync = nullptr;
  AsyncBody async = nullptr;
};

// Every name of the command table, with its body.
constexpr Body BODIES[] = {
    {"app_quit", app_quit},
    {"app_version", app_version},
    {"tray_status", tray_status},
    {"engine_retry", engine_retry},
    {"engine_snapshot", engine_snapshot},
    {"clipboard_activity", clipboard_activity},
    {"default_target_get", default_target_get},
    {"update_install_get", update_install_get},
    {"send_choose_discard", send_choose_discard},
    {"transfer_list", nullptr, transfer_list},
    {"transfer_accept", nullptr, transfer_accept},
    {"transfer_cancel", nullptr, transfer_cancel},
    {"transfer_pause", nullptr, transfer_pause},
    {"transfer_resume", nullptr, transfer_resume},
    {"transfer_choose_files", nullptr, transfer_choose_files},
    {"transfer_choose_folder", nullptr, transfer_choose_folder},
    {"transfer_default_destination", nullptr, transfer_default_destination},
    {"transfer_reveal", nullptr, transfer_reveal},
    {"default_target_set", nullptr, default_target_set},
    {"send_cancel", nullptr, send_cancel},
    {"send_choose_pick", nullptr, send_choose_pick},
    {"send_dropped_start", nullptr, send_dropped_start},
    {"clipboard_get", nullptr, clipboard_get},
    {"settings_set", nullptr, settings_set},
    {"engine_start_here", nullptr, engine_start_here},
    {"engine_use_key_file", nullptr, engine_use_key_file},
    {"device_reset_preview", nullptr, device_reset_preview},
    {"device_reset", nullptr, device_reset},
    {"pair_invite", nullptr, pair_invite},
    {"pair_join", nullptr, pair_join},
    {"pair_confirm", nullptr, pair_confirm},
    {"pair_cancel", nullptr, pair_cancel},
    {"pair_copy_link", nullptr, pair_copy_link},
    {"peer_set_policy", nullptr, peer_set_policy},
    {"peer_rename", nullptr, peer_rename},
    {"peer_revoke", nullptr, peer_revoke},
    {"set_display_name", nullptr, set_display_name},
    {"relay_add", nullptr, relay_add},
    {"relay_remove", nullptr, relay_remove},
    {"relay_provision", nullptr, relay_provision},
    {"settings_choose_incoming_dir", nullptr, settings_choose_incoming_dir},
    {"autostart_get", nullptr, autostart_get},
    {"autostart_set", nullptr, autostart_set},
    {"update_notice_get", nullptr, update_notice_get},
    {"update_notice_set_enabled", nullptr, update_notice_set_enabled},
    {"update_notice_check_now", nullptr, update_notice_check_now},
    {"update_notice_dismiss", nullptr, update_notice_dismiss},
    {"update_notice_offer_shown", nullptr, update_notice_offer_shown},
    {"update_notice_open_download_page", nullptr, open_download_page},
    {"update_notice_open_help_page", nullptr, open_help_page},
    {"update_notice_open_privacy_page", nullptr, open_privacy_page},
    {"update_notice_open_terms_page", nullptr, open_terms_page},
    {"update_install_apply", nullptr, update_install_apply},
};
// Compares counts only. A misspelt name still compiles, and that command is then answered as not
// found.
static_assert(std::size(BODIES) == COMMAND_COUNT);

// The result points into the constexpr array, so it and its name stay valid for the whole run,
// also inside a coroutine that outlives the call.
const Body* body_of(std::string_view name) {
  for (const auto& b : BODIES) {
    if (b.name == name) return &b;
  }
  return nullptr;
}

// A body that throws (out of memory, a JSON library failure) still answers once.
Json failure_text(std::exception_ptr ep) {
  // Rethrowing is how the type behind an exception_ptr is recovered; with a std::exception the
  // page also gets its what() text.
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return Json(std::string("the command failed: ") + e.what());
  } catch (...) {
    return Json("the command failed");
  }
}

// Parameters are taken by value because the coroutine goes on after invoke has returned. The name
// may be a view, since it refers to a literal in BODIES.
boost::asio::awaitable<void> run_async(std::shared_ptr<Ctx> ctx, AsyncBody body, std::string_view name, Json args,
                                       shell::CommandReply reply) {
  Reply answer = vantor::unexpected(Json("the command failed"));
  try {
    auto task = body(std::move(ctx), name, std::move(args));  // made outside the co_await (GCC 12)
    answer = co_await std::move(task);
  } catch (...) {
    answer = vantor::unexpected(failure_text(std::current_exception()));
  }
  reply(std::move(answer));
}

class Handler final : public shell::CommandHandler {
 public:
  explicit Handler(CommandEnv env) : ctx_(std::make_shared<Ctx>(std::move(env))) {}

  void invoke(std::string name, Json args, shell::CommandReply reply) override {
    auto info = find_command(name);
    // The caller's string dies when invoke returns, so the bodies are given body->name instead of
    // a view of it.
    const Body* body = info ? body_of(info->name) : nullptr;
    if (!body) {
      reply(vantor::unexpected(command_not_found(name)));
      return;
    }
    // A synchronous body runs on the calling thread and borrows the context and arguments. Its
    // reply is made before invoke returns, so such a body must be quick.
    if (body->sync) {
      Reply answer = vantor::unexpected(Json("the command failed"));
      try {
        answer = body->sync(*ctx_, body->name, args);
      } catch (...) {
        answer = vantor::unexpected(failure_text(std::current_exception()));
      }
      reply(std::move(answer));
      return;
    }
    auto& rt = ctx_->env.rt;
    // Passing ctx_ copies the shared pointer, which keeps the context alive for a running command
    // even if the handler is destroyed first. What the environment refers to must still outlive
    // that command.
    boost::asio::co_spawn(rt.executor(), run_async(ctx_, body->async, body->name, std::move(args), std::move(reply)),
                          rt.supervised("command"));
  }

 private:
  std::shared_ptr<Ctx> ctx_;
};

}  // namespace

CommandSettings builtin_settings(std::string version) {
  return CommandSettings{std::move(version), BRINDLEX_DEFAULT_RELAY_URL, BRINDLEX_WEB_HOST};
}

std::unique_ptr<shell::CommandHandler> make_command_handler(CommandEnv env) {
  return std::make_unique<Handler>(std::move(env));
}

}  // namespace brindlex::commands
