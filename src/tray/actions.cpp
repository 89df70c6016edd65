#include "tray/actions.hpp"

#include <boost/asio/this_coro.hpp>
#include <mutex>

#include "rt/oneshot.hpp"
#include "util/log.hpp"

namespace brindlex::tray {
namespace ev = engine_view;

namespace {

constexpr std::string_view LOG = "brindlex_desktop::tray";

using ClipReply = vantor::Result<ClipSendOutcome, SettingsCommandError>;
using ClipAnswer = std::optional<ClipReply>;  // none: the limit passed first

bool starts_with(const std::string& s, std::string_view prefix, std::string& rest) {
  if (s.compare(0, prefix.size(), prefix) != 0) return false;
  rest = s.substr(prefix.size());
  return true;
}

// Whoever answers first, the engine or the clock, is the answer; the other is dropped.
struct SharedReply {
  std::mutex m;
  vantor::rt::Reply<ClipAnswer> reply;
  void send(ClipAnswer a) {
    std::lock_guard lock(m);
    if (reply.is_open()) static_cast<void>(reply.send(std::move(a)));  // a late one has no reader: nothing to do
  }
};

boost::asio::awaitable<void> ask_engine(std::shared_ptr<SharedReply> out, std::shared_ptr<TrayBridge> bridge,
                                        std::vector<std::string> peers) {
  auto reply = co_await bridge->send_current_clipboard(std::move(peers));
  out->send(std::move(reply));
}

boost::asio::awaitable<void> give_up(std::shared_ptr<SharedReply> out) {
  out->send(std::nullopt);
  co_return;
}

// Clears the flag when the dialog task ends, also when it is dropped mid-dialog.
struct DialogOpen {
  std::shared_ptr<send_flow::SendFlowState> state;
  ~DialogOpen() { state->dialog_open.store(false); }
};

boost::asio::awaitable<void> cancel_task(TrayApp& app, std::uint32_t id) {
  send_flow::cancel_pending(app, id);
  co_return;
}

boost::asio::awaitable<void> rebuild_task(TrayApp& app, std::shared_ptr<TrayState> tray) {
  rebuild_locked(*tray, app.theme());
  co_return;
}

// Click handlers run on the main loop's thread, and a rebuild running elsewhere holds the
// tray's applied lock while it waits for that thread: a handler that rebuilt in place
// could wait for that lock forever. So whatever rebuilds the tray runs as a task.
void rebuild_later(TrayApp& app, std::shared_ptr<TrayState> tray) {
  TrayApp* host = &app;
  app.spawn([host, tray] { return rebuild_task(*host, tray); });
}

void cancel_send(TrayApp& app) {
  auto state = app.send_state();
  if (!state) return;
  std::optional<std::uint32_t> id;
  if (auto flow = state->flow_lock.lock(); flow && (*flow)->pending) id = (*flow)->pending->id;
  TrayApp* host = &app;
  // Cancelling redraws the tray (see rebuild_later); a countdown that ends first wins.
  if (id) app.spawn([host, id = *id] { return cancel_task(*host, id); });
}

void clipboard_switch(TrayApp& app) {
  auto tray = app.tray_state();
  if (!tray) return;
  {
    auto snap = tray->snapshot.lock();
    if (!snap || !(*snap)->settings) return;
  }
  auto bridge = app.tray_bridge();
  if (!bridge) return;
  TrayApp* host = &app;
  app.spawn([host, bridge, tray] { return toggle_clipboard_sync_task(*host, bridge, tray); });
}

void clipboard_send_now(TrayApp& app) {
  auto tray = app.tray_state();
  auto state = app.send_state();
  auto bridge = app.tray_bridge();
  if (!tray || !state || !bridge) return;
  std::optional<std::string> target;
  {
    auto snap = tray->snapshot.lock();
    if (!snap) {
      rebuild_later(app, tray);
      return;
    }
    const ev::EngineSnapshot& s = **snap;
    const auto def = state->default_target().peer_id;  // target lock inside the snapshot lock, never the reverse
    if (s.phase == ev::Phase::running && s.settings && s.settings->clipboard_sync && s.clipboard &&
        s.clipboard->mode != ev::ClipboardMode::none && def)
      target = send_flow::online_target(s, *def);
  }
  if (!target) {
    rebuild_later(app, tray);  // the menu showed an entry that no longer applies
    return;
  }
  bool expected = false;
  if (!tray->clip_now_busy->compare_exchange_strong(expected, true)) return;
  TrayApp* host = &app;
  app.spawn([host, peer = *target, bridge, busy = tray->clip_now_busy] {
    return clip_now::send_clipboard_now(*host, peer, bridge, busy);
  });
}

}  // namespace

void on_menu_event(TrayApp& app, const std::string& id) {
  std::string rest;
  TrayApp* host = &app;
  if (id == "open") {
    app.show_main_window();
  } else if (id == "quit") {
    app.exit(0);
  } else if (id == "send-file") {
    spawn_send_files(app, std::nullopt);
  } else if (starts_with(id, "send-to:", rest)) {
    if (send_flow::is_peer_id(rest)) spawn_send_files(app, rest);
  } else if (starts_with(id, "default-target:", rest)) {
    if (send_flow::is_peer_id(rest)) app.spawn([host, rest] { return set_default_target_task(*host, rest); });
  } else if (id == "cancel-send") {
    cancel_send(app);
  } else if (id == "clipboard-sync") {
    clipboard_switch(app);
  } else if (id == "send-clipboard") {
    clipboard_send_now(app);
  } else if (id == "restart-to-update") {
    if (app.installer_registered()) app.spawn([host] { return restart_to_update_task(*host); });
    else app.show_main_window();
  } else if (starts_with(id, "attention:", rest)) {
    app.show_main_window();
    app.emit("tray-attention", nlohmann::ordered_json(rest));
  }
  // "status", "attached" (greyed out) and anything unknown: nothing.
}

void on_icon_event(TrayApp& app, const IconEvent& e) {
  if (e.kind == IconEvent::Kind::click && e.button == IconEvent::Button::left && e.state == IconEvent::State::up)
    app.show_main_window();
}

void spawn_send_files(TrayApp& app, std::optional<std::string> peer) {
  TrayApp* host = &app;
  app.spawn([host, peer] { return send_files_task(*host, peer); });
}

boost::asio::awaitable<void> send_files_task(TrayApp& app, std::optional<std::string> peer) {
  auto state = app.send_state();
  auto bridge = app.bridge();
  if (!state || !bridge) co_return;
  if (bridge->snapshot().phase != ev::Phase::running) {
    app.show_main_window();
    co_return;
  }
  if (state->has_pending_send() || state->has_open_choice() || state->dialog_open.exchange(true)) {
    app.emit("send-busy", nullptr);
    app.show_main_window();
    co_return;
  }
  send_flow::Files files;
  {
    DialogOpen guard{state};
    files = co_await app.pick_files();
  }
  if (files.empty()) co_return;
  co_await send_flow::begin_send(app, std::move(files), std::move(peer), 0);
}

boost::asio::awaitable<void> set_default_target_task(TrayApp& app, std::string peer) {
  std::optional<std::string> current;
  if (auto state = app.send_state()) current = state->default_target().peer_id;
  std::optional<std::string> next;
  if (current != peer) next = peer;  // the checked entry clears the default, any other sets it
  if (!send_flow::set_default_target(app, next)) vantor::log::warn(LOG, "the default target could not be changed");
  if (auto tray = app.tray_state()) rebuild_locked(*tray, app.theme());
  co_return;
}

boost::asio::awaitable<void> restart_to_update_task(TrayApp& app) {
  const auto result = co_await app.apply_update();
  if (result != ApplyUpdateResult::started && result != ApplyUpdateResult::notReady) app.show_main_window();
}

boost::asio::awaitable<void> toggle_clipboard_sync_task(TrayApp& app, std::shared_ptr<TrayBridge> bridge,
                                                        std::shared_ptr<TrayState> tray) {
  auto done = co_await bridge->toggle_clipboard_sync();
  if (!done) vantor::log::warn(LOG, "the clipboard switch of the tray was refused");
  // The check mark follows the engine's next state; this redraws what the panel may have toggled.
  rebuild_locked(*tray, app.theme());
}

namespace clip_now {

TrayText answer_text(const std::optional<ClipReply>& reply) {
  using T = TrayTextKind;
  if (!reply) return TrayText::of(T::ClipboardNoAnswer);
  if (!*reply) {
    const auto& e = reply->error();
    if (e.kind == SettingsCommandError::Kind::refused && e.code == "E_POLICY_DENIED")
      return TrayText::of(T::ClipboardSyncOff);
    return TrayText::of(T::ClipboardNotSent);
  }
  switch (**reply) {
    case ClipSendOutcome::Sent: return TrayText::of(T::ClipboardSent);
    case ClipSendOutcome::Empty: return TrayText::of(T::ClipboardEmpty);
    case ClipSendOutcome::TooLarge: return TrayText::of(T::ClipboardTooLarge);
    case ClipSendOutcome::Unavailable: return TrayText::of(T::ClipboardUnavailable);
    case ClipSendOutcome::NotDelivered: return TrayText::of(T::ClipboardNotDelivered);
  }
  return TrayText::of(T::ClipboardNotSent);
}

boost::asio::awaitable<void> send_clipboard_now(TrayApp& app, std::string peer, std::shared_ptr<TrayBridge> bridge,
                                                std::shared_ptr<std::atomic<bool>> busy) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [reply, answer] = vantor::rt::oneshot<ClipAnswer>(ex);
  auto shared = std::make_shared<SharedReply>();
  shared->reply = std::move(reply);
  // The limit counts from here, when the task first runs.
  app.spawn_after(CLIP_NOW_LIMIT, [shared] { return give_up(shared); });
  app.spawn([shared, bridge, peer] { return ask_engine(shared, bridge, std::vector<std::string>{peer}); });
  auto got = co_await answer.get();
  busy->store(false);
  const ClipAnswer result = got ? std::move(*got) : ClipAnswer{};
  app.show_tray_answer(text(answer_text(result)));
}

}  // namespace clip_now

}  // namespace brindlex::tray
