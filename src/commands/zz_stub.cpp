#include "commands/internal.hpp"
namespace brindlex::commands {
// The Reply handlers are ordinary functions: the error is complete when the call returns, and the
// caller has nothing to wait for.
Reply engine_retry(Ctx&, std::string_view, const Json&) { return vantor::unexpected(Json("todo")); }
Reply engine_snapshot(Ctx&, std::string_view, const Json&) { return vantor::unexpected(Json("todo")); }
Reply clipboard_activity(Ctx&, std::string_view, const Json&) { return vantor::unexpected(Json("todo")); }
// The Task handlers use co_return, which makes each a coroutine: the caller gets a task and finds
// the error in its result. A plain return of the error would have to build a Task some other way.
Task update_install_apply(CtxPtr, std::string_view, Json) { co_return vantor::unexpected(Json("todo")); }
Task settings_choose_incoming_dir(CtxPtr, std::string_view, Json) { co_return vantor::unexpected(Json("todo")); }
Task transfer_list(CtxPtr, std::string_view, Json) { co_return vantor::unexpected(Json("todo")); }
Task transfer_accept(CtxPtr, std::string_view, Json) { co_return vantor::unexpected(Json("todo")); }
Task transfer_cancel(CtxPtr, std::string_view, Json) { co_return vantor::unexpected(Json("todo")); }
Task transfer_pause(CtxPtr, std::string_view, Json) { co_return vantor::unexpected(Json("todo")); }
Task transfer_resume(CtxPtr, std::string_view, Json) { co_return vantor::unexpected(Json("todo")); }
Task transfer_default_destination(CtxPtr, std::string_view, Json) { co_return vantor::unexpected(Json("todo")); }
Task transfer_reveal(CtxPtr, std::string_view, Json) { co_return vantor::unexpected(Json("todo")); }
Task clipboard_get(CtxPtr, std::string_view, Json) { co_return vantor::unexpected(Json("todo")); }
Task settings_set(CtxPtr, std::string_view, Json) { co_return vantor::unexpected(Json("todo")); }
Task engine_start_here(CtxPtr, std::string_view, Json) { co_return vantor::unexpected(Json("todo")); }
Task device_reset_preview(CtxPtr, std::string_view, Json) { co_return vantor::unexpected(Json("todo")); }
Task device_reset(CtxPtr, std::string_view, Json) { co_return vantor::unexpected(Json("todo")); }
Task pair_invite(CtxPtr, std::string_view, Json) { co_return vantor::unexpected(Json("todo")); }
Task pair_join(CtxPtr, std::string_view, Json) { co_return vantor::unexpected(Json("todo")); }
Task pair_confirm(CtxPtr, std::string_view, Json) { co_return vantor::unexpected(Json("todo")); }
Task pair_cancel(CtxPtr, std::string_view, Json) { co_return vantor::unexpected(Json("todo")); }
Task pair_copy_link(CtxPtr, std::string_view, Json) { co_return vantor::unexpected(Json("todo")); }
Task peer_set_policy(CtxPtr, std::string_view, Json) { co_return vantor::unexpected(Json("todo")); }
Task peer_rename(CtxPtr, std::string_view, Json) { co_return vantor::unexpected(Json("todo")); }
Task peer_revoke(CtxPtr, std::string_view, Json) { co_return vantor::unexpected(Json("todo")); }
Task set_display_name(CtxPtr, std::string_view, Json) { co_return vantor::unexpected(Json("todo")); }
Task relay_add(CtxPtr, std::string_view, Json) { co_return vantor::unexpected(Json("todo")); }
Task relay_remove(CtxPtr, std::string_view, Json) { co_return vantor::unexpected(Json("todo")); }
Task relay_provision(CtxPtr, std::string_view, Json) { co_return vantor::unexpected(Json("todo")); }
}
