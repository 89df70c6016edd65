// Commands that touch the desktop rather than the engine: the autostart entry, the maker's
// web pages and the update notice. Their work runs as one job on the blocking pool; a job
// that does not complete counts as the command's failure.
#include "commands/internal.hpp"
#include "commands/paths.hpp"
#include "engine_bridge/bridge.hpp"
#include "records/payload_json.hpp"
#include "update_notice/apply.hpp"
#include "rt/runtime.hpp"
#include "update_notice/notice.hpp"

namespace brindlex::commands {
namespace un = update_notice;

Task autostart_get(CtxPtr ctx, std::string_view, Json) {
  auto* platform = &ctx->env.platform;
  auto read = [platform] { return platform->autostart_enabled(); };
  auto done = co_await vantor::rt::blocking(ctx->env.rt, std::move(read));
  if (!done || !*done) {
    const bool approval = done && !*done && done->error() == AutostartError::needsApproval;
    co_return vantor::unexpected(error_tag(approval ? "needsApproval" : "failed"));
  }
  co_return Json(**done);
}

Task autostart_set(CtxPtr ctx, std::string_view name, Json args) {
  BRX_CO_TRY(enabled, Args(name, args).boolean("enabled"));
  auto* platform = &ctx->env.platform;
  auto write = [platform, enabled] { return platform->set_autostart(enabled); };
  auto done = co_await vantor::rt::blocking(ctx->env.rt, std::move(write));
  if (!done || !*done) {
    const bool approval = done && !*done && done->error() == AutostartError::needsApproval;
    co_return vantor::unexpected(error_tag(approval ? "needsApproval" : "failed"));
  }
  co_return Json(nullptr);
}

namespace {
Task open_page(CtxPtr ctx, std::string_view path) {
  std::string url = "https://" + ctx->env.settings.web_host + std::string(path);
  auto* platform = &ctx->env.platform;
  // Named first: GCC 12 destroys a capturing lambda made inside the co_await twice.
  auto open = [platform, url] { return platform->open_web_page(url); };
  auto opened = co_await vantor::rt::blocking(ctx->env.rt, std::move(open));
  if (!opened || !*opened) co_return vantor::unexpected(error_tag("opener"));
  co_return Json(nullptr);
}
}  // namespace

Task open_download_page(CtxPtr ctx, std::string_view, Json) { return open_page(ctx, "/download/"); }
Task open_help_page(CtxPtr ctx, std::string_view, Json) { return open_page(ctx, "/help/"); }
Task open_privacy_page(CtxPtr ctx, std::string_view, Json) { return open_page(ctx, "/privacy/desktop/"); }
Task open_terms_page(CtxPtr ctx, std::string_view, Json) { return open_page(ctx, "/legal/terms/"); }

namespace {
// Runs one step of the notice on the blocking pool; a step that does not complete, or
// that could not write update-notice.json, is the storage error.
template <class F>
Task notice_step(CtxPtr ctx, std::string_view name, F step) {
  BRX_CO_TRY(notice, need_state(ctx->env.states.notice(), "notice", name));
  auto job = [notice, step]() -> std::optional<un::UpdateNoticeCard> { return step(*notice); };
  auto done = co_await vantor::rt::blocking(ctx->env.rt, std::move(job));
  if (!done || !*done) co_return vantor::unexpected(error_tag("storage"));
  co_return un::to_json(**done);
}
}  // namespace

Task update_notice_get(CtxPtr ctx, std::string_view name, Json) {
  return notice_step(ctx, name, [](un::UpdateNotice& n) -> std::optional<un::UpdateNoticeCard> { return n.card(); });
}

Task update_notice_set_enabled(CtxPtr ctx, std::string_view name, Json args) {
  // The state is looked up before the argument is read.
  if (!ctx->env.states.notice()) co_return vantor::unexpected(state_missing("notice", name));
  BRX_CO_TRY(enabled, Args(name, args).boolean("enabled"));
  auto step = [enabled](un::UpdateNotice& n) -> std::optional<un::UpdateNoticeCard> {
    auto card = n.set_enabled(enabled);
    if (!card) return std::nullopt;
    return std::move(*card);
  };
  auto task = notice_step(ctx, name, step);
  co_return co_await std::move(task);
}

Task update_notice_check_now(CtxPtr ctx, std::string_view name, Json) {
  return notice_step(ctx, name, [](un::UpdateNotice& n) -> std::optional<un::UpdateNoticeCard> {
    // A check already under way: the current card, not published.
    if (auto card = n.check(true)) return card;
    return n.card();
  });
}

Task update_notice_dismiss(CtxPtr ctx, std::string_view name, Json args) {
  if (!ctx->env.states.notice()) co_return vantor::unexpected(state_missing("notice", name));
  BRX_CO_TRY(kind, Args(name, args).kind("kind"));
  auto step = [what = kind](un::UpdateNotice& n) -> std::optional<un::UpdateNoticeCard> {
    auto card = n.dismiss(what);
    if (!card) return std::nullopt;
    return std::move(*card);
  };
  auto task = notice_step(ctx, name, step);
  co_return co_await std::move(task);
}

Task update_notice_offer_shown(CtxPtr ctx, std::string_view name, Json) {
  return notice_step(ctx, name,
                     [](un::UpdateNotice& n) -> std::optional<un::UpdateNoticeCard> { return n.offer_shown(); });
}

namespace {
// A coroutine of its own, not a capturing lambda: its frame keeps the bridge alive.
boost::asio::awaitable<void> let_go_of_engine(std::shared_ptr<engine_bridge::EngineBridge> bridge) {
  co_await bridge->apply_update();
}
}  // namespace

Task update_install_apply(CtxPtr ctx, std::string_view name, Json) {
  BRX_CO_TRY(installer, need_state(ctx->env.states.installer(), "installer", name));
  auto bridge = ctx->env.states.bridge();
  un::apply::ApplyBridge hooks;
  // A missing bridge counts as transfers running: nothing is installed under a transfer.
  hooks.active_transfers = [bridge]() -> std::optional<std::uint32_t> {
    if (!bridge) return std::nullopt;
    return bridge->snapshot().active_transfers;
  };
  if (bridge) {
    hooks.install_notice = [bridge] { return let_go_of_engine(bridge); };
    hooks.install_failed = [bridge] { bridge->install_failed(); };
  }
  auto install = un::apply::install_ready(installer, std::move(hooks));
  const auto outcome = co_await std::move(install);
  using O = un::apply::InstallOutcome;
  switch (outcome) {
    case O::installed: co_return Json(nullptr);
    case O::notReady: co_return vantor::unexpected(error_tag("notReady"));
    case O::busy: co_return vantor::unexpected(error_tag("busy"));
    case O::refused: co_return vantor::unexpected(error_tag("refused"));
    case O::failed: break;
  }
  co_return vantor::unexpected(error_tag("failed"));
}

Task settings_choose_incoming_dir(CtxPtr ctx, std::string_view name, Json) {
  BRX_CO_TRY(bridge, need_state(ctx->env.states.bridge(), "bridge", name));
  auto folder = co_await ctx->env.platform.pick_folder();
  if (!folder) co_return Json(nullptr);
  // A name that is not UTF-8 is refused, never sent altered.
  auto text = exact_text(folder->native());
  if (!text) co_return vantor::unexpected(error_tag("invalid"));
  engine_bridge::req::SettingsPatch patch;
  patch.incoming_dir = *text;
  engine_bridge::SettingsRequest request = engine_bridge::req::Change{std::move(patch)};
  auto call = bridge->settings_call(std::move(request));
  auto answer = co_await std::move(call);
  if (!answer) co_return vantor::unexpected(records::to_json(answer.error()));
  co_return Json(std::move(*text));
}

}  // namespace brindlex::commands
