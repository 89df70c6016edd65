// Commands that ask the engine through the bridge: start here and device reset, pairing,
// peers, the device name and relays. Each reads its arguments, makes the few checks that
// belong to this side, hands one request to the bridge and maps the one answer.
#include "commands/internal.hpp"
#include "commands/relay_token.hpp"
#include "engine_bridge/bridge.hpp"
#include "engine_bridge/ids.hpp"
#include "records/payload_json.hpp"
#include "records/snapshot_json.hpp"
#include "rt/runtime.hpp"
#include "update_notice/notice.hpp"

namespace brindlex::commands {
namespace eb = engine_bridge;
using records::to_json;

namespace {

// Wipes a secret text wherever this body leaves, and its copy in the argument object.
class SecretArg {
 public:
  // Keeps a reference to the arguments and a view of the key, so both must outlive it. The
  // commands pass their own by-value parameter and a literal.
  SecretArg(Json& args, std::string_view key) : args_(args), key_(key) {}
  // Runs on each way out, including a refusal or the coroutine being destroyed while suspended.
  // The copy in the arguments is wiped in place through a reference to the stored string; a
  // missing key or a value that is not a string is left alone.
  ~SecretArg() {
    vantor::wipe(text);
    if (args_.is_object()) {
      auto it = args_.find(std::string(key_));
      if (it != args_.end() && it->is_string()) vantor::wipe(it->get_ref<std::string&>());
    }
  }
  SecretArg(const SecretArg&) = delete;
  SecretArg& operator=(const SecretArg&) = delete;
  std::string text;

 private:
  Json& args_;
  std::string_view key_;
};

// The answer when this side rejects a peer id or relay address itself, before the bridge is asked.
Json invalid_params() { return Json{{"error", "refused"}, {"code", "E_IPC_INVALID_PARAMS"}}; }

// The shared body of confirm, cancel and copy link. make is a plain function pointer, so the
// lambdas passed in can capture nothing that might dangle once the calling function has returned
// its task.
Task pairing_done_null(CtxPtr ctx, std::string_view name, Json args, bool with_accept,
                       eb::PairingRequest (*make)(eb::Id16, bool)) {
  BRX_CO_TRY(bridge, need_state(ctx->env.states.bridge(), "bridge", name));
  Args a(name, args);
  BRX_CO_TRY(handle_text, a.text("handle"));
  bool accept = false;
  // Only confirm needs the key. Reading it regardless would refuse a cancel or copy link that
  // rightly leaves it out; for those accept stays false and make ignores it.
  if (with_accept) {
    BRX_CO_TRY(acc, a.boolean("accept"));
    accept = acc;
  }
  auto handle = eb::parse_handle(handle_text);  // 32 hex digits, either case
  // A handle that does not parse gets the default pairing error as an object, not the argument
  // refusal string, and nothing reaches the bridge.
  if (!handle) co_return vantor::unexpected(to_json(eb::PairingCommandError{}));
  auto call = bridge->pairing_call(make(*handle, accept));
  auto answer = co_await std::move(call);
  if (!answer) co_return vantor::unexpected(to_json(answer.error()));
  co_return Json(nullptr);  // whatever the reply's kind
}

// Takes the bridge by value, so this coroutine's frame shares ownership of it while the call is
// pending. Success of whatever kind becomes null.
Task trust_null(std::shared_ptr<eb::EngineBridge> bridge, eb::TrustRequest request) {
  auto call = bridge->trust_call(std::move(request));
  auto answer = co_await std::move(call);
  if (!answer) co_return vantor::unexpected(to_json(answer.error()));
  co_return Json(nullptr);
}

}  // namespace

Task engine_start_here(CtxPtr ctx, std::string_view name, Json) {
  BRX_CO_TRY(bridge, need_state(ctx->env.states.bridge(), "bridge", name));
  auto started = co_await bridge->start_here();
  // The answer has two levels: an empty outer one means the action did not apply, an inner error
  // means it was tried and failed. The outer must be tested first, since the inner is reached
  // through it.
  if (!started) co_return vantor::unexpected(Json{{"error", "notApplicable"}});
  if (!*started) co_return vantor::unexpected(records::start_here_failed(started->error()));
  co_return Json(nullptr);
}

Task engine_use_key_file(CtxPtr ctx, std::string_view name, Json) {
  BRX_CO_TRY(bridge, need_state(ctx->env.states.bridge(), "bridge", name));
  auto chosen = co_await bridge->use_key_file();
  if (!chosen) co_return vantor::unexpected(Json{{"error", "notApplicable"}});
  // Same two levels as in engine_start_here, but the inner error is passed on as the message.
  if (!*chosen) co_return vantor::unexpected(Json{{"error", "failed"}, {"message", chosen->error()}});
  co_return Json(nullptr);
}

Task device_reset_preview(CtxPtr ctx, std::string_view name, Json args) {
  BRX_CO_TRY(bridge, need_state(ctx->env.states.bridge(), "bridge", name));
  BRX_CO_TRY(keep, Args(name, args).boolean("keepIdentity"));
  auto preview = co_await bridge->reset_preview(keep);
  if (!preview) co_return vantor::unexpected(to_json(preview.error()));
  co_return to_json(*preview);
}

Task device_reset(CtxPtr ctx, std::string_view name, Json args) {
  BRX_CO_TRY(bridge, need_state(ctx->env.states.bridge(), "bridge", name));
  // Looked up before the reset is requested, so a missing notice refuses the command while nothing
  // has been changed yet.
  BRX_CO_TRY(notice, need_state(ctx->env.states.notice(), "updateNotice", name));
  BRX_CO_TRY(keep, Args(name, args).boolean("keepIdentity"));
  auto done = co_await bridge->reset(keep);
  // A failed reset leaves here, before the notice is told to forget anything.
  if (!done) co_return vantor::unexpected(to_json(done.error()));
  // The notice's memory of the last run follows the reset; its failure changes nothing here.
  auto forget = [notice] { return notice->reset_offer(); };
  // reset_offer publishes its card and logs a failed write; neither changes this answer.
  auto forgotten = co_await vantor::rt::blocking(ctx->env.rt, std::move(forget));
  static_cast<void>(forgotten);
  co_return to_json(*done);
}

Task pair_invite(CtxPtr ctx, std::string_view name, Json args) {
  BRX_CO_TRY(bridge, need_state(ctx->env.states.bridge(), "bridge", name));
  // Three states travel on: true, false, and empty when the key is absent or null. Empty is not
  // turned into false here.
  BRX_CO_TRY(use_relay, Args(name, args).opt_boolean("useRelay"));
  eb::PairingRequest request = eb::req::Invite{std::nullopt, use_relay};
  auto call = bridge->pairing_call(std::move(request));
  auto answer = co_await std::move(call);
  if (!answer) co_return vantor::unexpected(to_json(answer.error()));
  // Pairing requests share one answer type with several alternatives; a success that holds
  // anything but an invite is reported as the default pairing error.
  if (auto* invite = std::get_if<eb::InviteAnswer>(&*answer)) co_return to_json(*invite);
  co_return vantor::unexpected(to_json(eb::PairingCommandError{}));
}

Task pair_join(CtxPtr ctx, std::string_view name, Json args) {
  BRX_CO_TRY(bridge, need_state(ctx->env.states.bridge(), "bridge", name));
  // Set up before the argument is read, so the copy in the arguments is wiped on every later exit.
  SecretArg link(args, "uri");  // the link carries the pairing secret
  {
    BRX_CO_TRY(uri, Args(name, args).text("uri"));
    link.text = std::move(uri);
  }
  eb::PairingRequest request = eb::req::Join{std::move(link.text)};
  auto call = bridge->pairing_call(std::move(request));
  auto answer = co_await std::move(call);
  if (!answer) co_return vantor::unexpected(to_json(answer.error()));
  if (auto* joined = std::get_if<eb::Joined>(&*answer)) co_return Json{{"handle", joined->handle}};
  co_return vantor::unexpected(to_json(eb::PairingCommandError{}));
}

// Declining also goes through here: accept false sends Confirm with false, not a Cancel.
Task pair_confirm(CtxPtr ctx, std::string_view name, Json args) {
  return pairing_done_null(std::move(ctx), name, std::move(args), true, [](eb::Id16 h, bool accept) {
    return eb::PairingRequest{eb::req::Confirm{h, accept}};
  });
}

Task pair_cancel(CtxPtr ctx, std::string_view name, Json args) {
  return pairing_done_null(std::move(ctx), name, std::move(args), false,
                           [](eb::Id16 h, bool) { return eb::PairingRequest{eb::req::Cancel{h}}; });
}

Task pair_copy_link(CtxPtr ctx, std::string_view name, Json args) {
  return pairing_done_null(std::move(ctx), name, std::move(args), false,
                           [](eb::Id16 h, bool) { return eb::PairingRequest{eb::req::CopyLink{h}}; });
}

Task peer_set_policy(CtxPtr ctx, std::string_view name, Json args) {
  BRX_CO_TRY(bridge, need_state(ctx->env.states.bridge(), "bridge", name));
  Args a(name, args);
  BRX_CO_TRY(peer, a.text("peerId"));
  // The policy is converted here, so a value the reader rejects is refused before the bridge is
  // asked.
  BRX_CO_TRY(policy, a.policy("policy"));
  // No form check on the id here: the engine judges it and answers as a pairing error.
  eb::PairingRequest request = eb::req::SetPolicy{std::move(peer), policy};
  auto call = bridge->pairing_call(std::move(request));
  auto answer = co_await std::move(call);
  if (!answer) co_return vantor::unexpected(to_json(answer.error()));
  co_return Json(nullptr);
}

Task peer_rename(CtxPtr ctx, std::string_view name, Json args) {
  BRX_CO_TRY(bridge, need_state(ctx->env.states.bridge(), "bridge", name));
  Args a(name, args);
  BRX_CO_TRY(peer, a.text("peerId"));
  BRX_CO_TRY(alias, a.text("alias"));
  // Unlike peer_set_policy, the id's form is checked on this side; the alias goes on as given.
  if (!is_ascii_peer_id(peer)) co_return vantor::unexpected(invalid_params());
  auto task = trust_null(bridge, eb::req::Rename{std::move(peer), std::move(alias)});
  co_return co_await std::move(task);
}

Task peer_revoke(CtxPtr ctx, std::string_view name, Json args) {
  BRX_CO_TRY(bridge, need_state(ctx->env.states.bridge(), "bridge", name));
  BRX_CO_TRY(peer, Args(name, args).text("peerId"));
  if (!is_ascii_peer_id(peer)) co_return vantor::unexpected(invalid_params());
  auto task = trust_null(bridge, eb::req::Revoke{std::move(peer)});
  co_return co_await std::move(task);
}

Task set_display_name(CtxPtr ctx, std::string_view name, Json args) {
  BRX_CO_TRY(bridge, need_state(ctx->env.states.bridge(), "bridge", name));
  BRX_CO_TRY(display, Args(name, args).text("name"));
  auto task = trust_null(bridge, eb::req::SetDisplayName{std::move(display)});
  co_return co_await std::move(task);
}

Task relay_add(CtxPtr ctx, std::string_view name, Json args) {
  BRX_CO_TRY(bridge, need_state(ctx->env.states.bridge(), "bridge", name));
  // Stands ahead of the first argument read, so a refused url still leaves the token in the
  // arguments wiped.
  SecretArg token(args, "token");
  Args a(name, args);
  // The reading order decides which refusal the page sees: with both url and shared missing, it
  // names url.
  BRX_CO_TRY(url, a.text("url"));
  {
    BRX_CO_TRY(text, a.text("token"));
    token.text = std::move(text);
  }
  BRX_CO_TRY(shared, a.boolean("shared"));
  auto bytes = decode_relay_token(token.text);
  // Wiped before the result is examined and before the coroutine can suspend, so the text form
  // does not linger during the call. The guard still handles the copy in the arguments at the end.
  vantor::wipe(token.text);
  if (!bytes) co_return vantor::unexpected(to_json(eb::TrustCommandError{eb::TrustCommandError::Kind::bad_token, {}}));
  auto task = trust_null(bridge, eb::req::AddRelay{std::move(url), std::move(*bytes), shared});
  co_return co_await std::move(task);
}

Task relay_remove(CtxPtr ctx, std::string_view name, Json args) {
  BRX_CO_TRY(bridge, need_state(ctx->env.states.bridge(), "bridge", name));
  // No comparison with the built-in relay here, unlike relay_provision.
  BRX_CO_TRY(url, Args(name, args).text("url"));
  auto task = trust_null(bridge, eb::req::RemoveRelay{std::move(url)});
  co_return co_await std::move(task);
}

Task relay_provision(CtxPtr ctx, std::string_view name, Json args) {
  BRX_CO_TRY(bridge, need_state(ctx->env.states.bridge(), "bridge", name));
  BRX_CO_TRY(url, Args(name, args).text("url"));
  // Byte for byte: only the built-in relay hands out tokens to this program.
  if (url != ctx->env.settings.default_relay_url) co_return vantor::unexpected(invalid_params());
  auto call = bridge->relay_provision(std::move(url));
  auto answer = co_await std::move(call);
  if (!answer) co_return vantor::unexpected(to_json(answer.error()));
  // Indexed by the outcome's numeric value, so the order must match the enumerators: 0 gives
  // registered, 1 gives rateLimited, 7 gives busy. A new enumerator needs its name at the same
  // position.
  static constexpr std::string_view OUTCOMES[] = {"registered",  "rateLimited", "issuanceOff", "unreachable",
                                                  "tlsFailure",  "overloaded",  "unsupported", "busy"};
  const auto i = static_cast<std::size_t>(answer->outcome);
  // An outcome of 8 or more has no name and becomes the disconnected error instead of a read past
  // the table. A negative value would turn huge in the unsigned cast and be caught here too.
  if (i >= std::size(OUTCOMES)) co_return vantor::unexpected(to_json(eb::TrustCommandError{eb::TrustCommandError::Kind::disconnected, {}}));
  co_return Json(OUTCOMES[i]);
}

}  // namespace brindlex::commands
