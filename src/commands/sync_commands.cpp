// The nine commands answered inside the handler's call, on the shell's thread: they copy
// a value another part keeps ready, or post without waiting. Only short locks here.
#include "commands/internal.hpp"
#include "engine_bridge/bridge.hpp"
#include "records/payload_json.hpp"
#include "records/snapshot_json.hpp"
#include "send_flow/flow.hpp"
#include "tray/tray_state.hpp"
#include "update_notice/apply.hpp"

namespace brindlex::commands {

Reply app_quit(Ctx& ctx, std::string_view, const Json&) {
  ctx.env.app.request_exit(0);
  return Json(nullptr);
}

Reply app_version(Ctx& ctx, std::string_view, const Json&) { return Json(ctx.env.settings.version); }

Reply tray_status(Ctx& ctx, std::string_view name, const Json&) {
  BRX_TRY(tray, need_state(ctx.env.states.tray(), "tray", name));
  return Json(tray->available.load() ? "available" : "unavailable");
}

Reply engine_retry(Ctx& ctx, std::string_view name, const Json&) {
  BRX_TRY(bridge, need_state(ctx.env.states.bridge(), "bridge", name));
  bridge->retry();  // dropped without a word when the bridge has ended
  return Json(nullptr);
}

Reply engine_snapshot(Ctx& ctx, std::string_view name, const Json&) {
  BRX_TRY(bridge, need_state(ctx.env.states.bridge(), "bridge", name));
  auto snap = bridge->snapshot();
  snap.in_app_update = ctx.env.states.in_app_update();
  return records::to_json(snap);
}

Reply clipboard_activity(Ctx& ctx, std::string_view name, const Json&) {
  BRX_TRY(bridge, need_state(ctx.env.states.bridge(), "bridge", name));
  Json rows = Json::array();
  for (const auto& row : bridge->clipboard_activity()) rows.push_back(records::to_json(row));
  return rows;
}

Reply default_target_get(Ctx& ctx, std::string_view name, const Json&) {
  BRX_TRY(send, need_state(ctx.env.states.send(), "send", name));
  return send_flow::to_json(send->default_target());  // a poisoned lock reads as no target
}

Reply update_install_get(Ctx& ctx, std::string_view name, const Json&) {
  BRX_TRY(installer, need_state(ctx.env.states.installer(), "installer", name));
  return update_notice::to_json(installer->current());
}

Reply send_choose_discard(Ctx& ctx, std::string_view name, const Json& args) {
  BRX_TRY(send, need_state(ctx.env.states.send(), "send", name));
  BRX_TRY(id, Args(name, args).u32("id"));
  // Its files are dropped unsent; another id, or a poisoned lock, leaves the choice open.
  send->take_choice(id);
  return Json(nullptr);
}

}  // namespace brindlex::commands
