// Commands that touch the desktop rather than the engine: the autostart entry, the maker's
// web pages and the update notice. Their work runs as one job on the blocking pool; a job
// that does not complete counts as the command's failure.
#include "commands/internal.hpp"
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
  // The state is taken before the argument.
  BRX_CO_TRY(notice, need_state(ctx->env.states.notice(), "notice", name));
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
  BRX_CO_TRY(notice, need_state(ctx->env.states.notice(), "notice", name));
  BRX_CO_TRY(kind, Args(name, args).kind("kind"));
  const auto what = kind == records::DismissKind::offer ? un::DismissKind::offer : un::DismissKind::notice;
  auto step = [what](un::UpdateNotice& n) -> std::optional<un::UpdateNoticeCard> {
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

}  // namespace brindlex::commands
