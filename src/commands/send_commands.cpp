// The page's side of the send flow and the file and folder dialogs: choosing a target,
// cancelling a countdown, answering the "Send to…" choice, sending a drop, and the two
// dialogs. Paths never reach the page: it gets ids and counts and names them back.
#include "commands/internal.hpp"
#include "commands/paths.hpp"
#include "engine_bridge/bridge.hpp"
#include "rt/runtime.hpp"
#include "send_flow/flow.hpp"
#include "tray/drop.hpp"

namespace brindlex::commands {
namespace sf = send_flow;
using transfer_ui::TransferCommandError;

namespace {

// File offers straight through the bridge's transfer request.
class BridgeSender final : public transfer_ui::TransferSender {
 public:
  explicit BridgeSender(std::shared_ptr<engine_bridge::EngineBridge> bridge) : bridge_(std::move(bridge)) {}
  // Sends one file to one peer and waits for the bridge's answer. The value of a successful answer
  // is dropped, while an error is passed on unchanged to send_files.
  boost::asio::awaitable<vantor::Result<void, TransferCommandError>> send(std::string peer_id,
                                                                          std::filesystem::path file) override {
    // The engine takes the path as text; a name that is not UTF-8 fails this file only.
    if (!exact_text(file.native())) co_return vantor::unexpected(TransferCommandError{TransferCommandError::Kind::not_text, {}});
    engine_bridge::TransferRequest request = engine_bridge::req::Send{std::move(peer_id), std::move(file)};
    auto call = bridge_->transfer_call(std::move(request));
    auto answer = co_await std::move(call);
    if (!answer) co_return vantor::unexpected(std::move(answer.error()));
    co_return vantor::Result<void, TransferCommandError>{};
  }

 private:
  std::shared_ptr<engine_bridge::EngineBridge> bridge_;
};

}  // namespace

// Checks length and byte range only, so a 32-byte ASCII string passes whether or not such a peer
// exists. Because no byte reaches 0x80, 32 bytes are also 32 characters.
bool is_ascii_peer_id(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

Task default_target_set(CtxPtr ctx, std::string_view name, Json args) {
  BRX_CO_TRY(peer, Args(name, args).opt_text("peerId"));
  auto* host = &ctx->env.send_host;
  // It may write default-target.json.
  // Named first: GCC 12 destroys a capturing lambda made inside the co_await twice.
  auto set = [host, peer] { return sf::set_default_target(*host, peer); };
  auto done = co_await vantor::rt::blocking(ctx->env.rt, std::move(set));
  // Two results are nested here: the outer one tells whether the blocking call ran, the inner one
  // what set_default_target decided.
  if (!done) co_return vantor::unexpected(error_tag("unavailable"));
  if (!*done) {
    switch (done->error()) {
      case sf::DefaultTargetError::invalid: co_return vantor::unexpected(error_tag("invalid"));
      case sf::DefaultTargetError::notPaired: co_return vantor::unexpected(error_tag("notPaired"));
      // Leaves the switch for the shared return below, which also answers for a value that has no
      // case.
      case sf::DefaultTargetError::unavailable: break;
    }
    co_return vantor::unexpected(error_tag("unavailable"));
  }
  co_return Json(nullptr);
}

Task send_cancel(CtxPtr ctx, std::string_view name, Json args) {
  BRX_CO_TRY(id, Args(name, args).u32("id"));
  // The page gets null whether or not a countdown with this id was still pending.
  sf::cancel_pending(ctx->env.send_host, id);
  co_return Json(nullptr);
}

Task send_choose_pick(CtxPtr ctx, std::string_view name, Json args) {
  BRX_CO_TRY(bridge_state, need_state(ctx->env.states.bridge(), "bridge", name));
  BRX_CO_TRY(send, need_state(ctx->env.states.send(), "send", name));
  Args a(name, args);
  BRX_CO_TRY(id, a.u32("id"));
  BRX_CO_TRY(peer, a.text("peerId"));
  auto& host = ctx->env.send_host;
  if (!is_ascii_peer_id(peer)) co_return vantor::unexpected(to_json(TransferCommandError{TransferCommandError::Kind::invalid, {}}));
  // Checked before the choice is taken, so that the page may pick another device.
  if (!sf::online_target(bridge_state->snapshot(), peer)) {
    co_return vantor::unexpected(to_json(TransferCommandError{TransferCommandError::Kind::unavailable, {}}));
  }
  // From here the choice is spent. If the send below fails, nothing puts it back, and a second
  // pick with the same id has to find a choice of its own.
  auto choice = send->take_choice(id);
  if (!choice) co_return vantor::unexpected(to_json(TransferCommandError{TransferCommandError::Kind::invalid, {}}));
  // The id is copied, not moved, because remember_last_used needs it after the send.
  std::vector<std::string> targets{peer};
  BridgeSender sender(bridge_state);
  auto sending = transfer_ui::send_files(sender, std::move(targets), std::move(choice->first), choice->second);
  auto summary = co_await std::move(sending);
  if (!summary) co_return vantor::unexpected(to_json(summary.error()));
  sf::remember_last_used(host, peer, summary->sent);
  co_return to_json(*summary);
}

// Once the arguments parse, the answer is null on every normal path, even when a state is missing.
// The page learns of a folders-only drop or a busy send flow through events instead.
Task send_dropped_start(CtxPtr ctx, std::string_view name, Json args) {
  Args a(name, args);
  BRX_CO_TRY(drop_id, a.u32("dropId"));
  BRX_CO_TRY(folders, a.u32("folders"));
  auto& host = ctx->env.send_host;
  auto send = host.send_state();
  auto bridge = ctx->env.states.bridge();
  auto staging = ctx->env.states.staging();
  if (!send || !bridge || !staging) co_return Json(nullptr);

  sf::Files files;
  {
    // The files are moved out and the slot is emptied under one lock, so a repeated call with the
    // same id finds nothing to send. The block ends the lock before the coroutine can suspend in
    // begin_send.
    auto slot = staging->drop.lock();
    if (!slot) co_return Json(nullptr);
    // An id that does not match leaves the slot alone: a late call for drop 4 does not consume
    // drop 5.
    if (!**slot || (**slot)->id != drop_id) co_return Json(nullptr);
    files = std::move((**slot)->files);
    (*slot)->reset();
  }
  // The slot is already empty at this point, so the early returns from here on give up the drop.
  if (bridge->snapshot().phase != engine_view::Phase::running) co_return Json(nullptr);
  // A drop of folders alone has nothing to offer but is still reported: with folders 2 and no
  // files, the summary carries folders = 2 and otherwise its defaults.
  if (files.empty()) {
    transfer_ui::SendSummary summary;
    summary.folders = folders;
    sf::emit_send_done(host, summary);
    co_return Json(nullptr);
  }
  // A countdown, an open choice or an open dialog each count as busy, so a drop cannot start a
  // second send beside one of them.
  if (send->has_pending_send() || send->has_open_choice() || send->dialog_open.load()) {
    host.emit("send-busy", nullptr);
    co_return Json(nullptr);
  }
  auto sending = sf::begin_send(host, std::move(files), std::nullopt, folders);
  co_await std::move(sending);
  co_return Json(nullptr);
}

Task transfer_choose_files(CtxPtr ctx, std::string_view name, Json args) {
  BRX_CO_TRY(bridge_state, need_state(ctx->env.states.bridge(), "bridge", name));
  BRX_CO_TRY(peers, Args(name, args).texts("peerIds"));
  // Checked before the dialog opens, so the user does not pick files for a request that will be
  // refused. One bad id refuses the whole list.
  for (const auto& p : peers) {
    if (!is_ascii_peer_id(p)) {
      co_return vantor::unexpected(to_json(TransferCommandError{TransferCommandError::Kind::invalid, {}}));
    }
  }
  // Cancelling gives an empty list, which still goes through send_files, so the page gets that
  // call's result and no separate cancel answer.
  auto files = co_await ctx->env.platform.pick_files();
  BridgeSender sender(bridge_state);
  auto sending = transfer_ui::send_files(sender, std::move(peers), std::move(files), 0);
  auto summary = co_await std::move(sending);
  if (!summary) co_return vantor::unexpected(to_json(summary.error()));
  co_return to_json(*summary);
}

Task transfer_choose_folder(CtxPtr ctx, std::string_view name, Json) {
  BRX_CO_TRY(staging, need_state(ctx->env.states.staging(), "staging", name));
  auto folder = co_await ctx->env.platform.pick_folder();
  if (!folder) co_return Json(nullptr);
  // Taken only after the dialog returned a folder, so a cancel uses up no id.
  const std::uint32_t id = staging->take_id();
  // Built before the path is moved into the slot below. The text is for display; the exact path
  // stays in the context under this id.
  Json answer{{"id", id}, {"path", lossy_text(folder->native())}};
  // A poisoned slot stages nothing; a later accept with this id is then refused.
  if (auto slot = ctx->staged.lock()) **slot = StagedFolder{id, std::move(*folder)};
  co_return answer;
}

}  // namespace brindlex::commands
