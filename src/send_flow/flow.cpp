/*
 * Takes files from the request to send through to the result events. `begin_send` sends at once to
 * an explicit online peer, starts a countdown for the default target, or opens a choice;
 * `countdown_elapsed` later sends or falls back to a choice. `flow_lock` guards the single pending
 * send and the single open choice, and `target_lock` guards the default-target record. Both are
 * released before events are emitted or the tray is synced, since `sync_tray` takes them again.
 */
#include "send_flow/flow.hpp"

#include <limits>

#include "engine_view/names.hpp"
#include "util/log.hpp"

namespace brindlex::send_flow {
namespace ev = engine_view;
using nlohmann::ordered_json;

namespace {

std::string first_name(const Files& files) { return files.empty() ? std::string() : transfer_ui::file_name_text(files[0]); }

std::uint32_t file_count(const Files& files) {
  // Clamped because a plain cast would wrap: 4294967296 files would be counted as 0.
  return static_cast<std::uint32_t>(std::min<std::size_t>(files.size(), std::numeric_limits<std::uint32_t>::max()));
}

// The countdown names the files that can go; the rest fail when the send starts.
std::pair<std::string, std::uint32_t> first_and_count_that_go(const Files& files) {
  std::string first;
  std::uint32_t count = 0;
  for (const auto& f : files) {
    if (!transfer_ui::offerable(f)) continue;
    // For three files of which the first cannot be offered, this gives the second file's name and
    // a count of 2.
    if (count == 0) first = transfer_ui::file_name_text(f);
    if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
  }
  return {std::move(first), count};
}

bool is_trusted_listed(const ev::EngineSnapshot& snap, const std::string& peer) {
  for (const auto& p : snap.peers)
    if (p.peer_id == peer && ev::is_paired(p)) return true;
  return false;
}

enum class Stored : std::uint8_t { unchanged, failed, changed };

// The one step that changes the record; the caller holds target_lock. A removal goes
// through even when the file keeps the old value: forgetting a device must not wait on
// the disk, and the next start drops it again.
Stored store_target(SendFlowState& state, DefaultTarget& current, const DefaultTarget& next) {
  // An equal record costs no disk write, and the callers emit no event for it.
  if (next == current) return Stored::unchanged;
  // A removal means that a set field becomes empty; replacing one id with another is not one. So a
  // failed write of a new id returns before `current` changes, and memory keeps the old record.
  const bool removal = (current.peer_id && !next.peer_id) || (current.last_used && !next.last_used);
  if (!write_target_file(state.data_dir, next)) {
    if (!removal) return Stored::failed;
    vantor::log::warn(LOG, "the default target could not be removed from its file");
  }
  current = next;
  return Stored::changed;
}

}  // namespace

DefaultTarget SendFlowState::default_target() {
  auto t = target_lock.lock();
  return t ? **t : DefaultTarget{};
}

SendTrayView SendFlowState::tray_view() {
  // `default_target` has released `target_lock` by the time it returns, so the two locks are not
  // held together here.
  const auto target = default_target();
  SendTrayView view{target.peer_id, target.last_used, std::nullopt};
  if (auto f = flow_lock.lock(); f && (*f)->pending) {
    view.pending_target_name = (*f)->pending->target_name;
    view.pending_target_tag = (*f)->pending->target_tag;
  }
  return view;
}

bool SendFlowState::has_pending_send() {
  auto f = flow_lock.lock();
  return f && (*f)->pending.has_value();
}

bool SendFlowState::has_open_choice() {
  auto f = flow_lock.lock();
  return f && (*f)->choice.has_value();
}

std::optional<std::pair<Files, std::uint32_t>> SendFlowState::take_choice(std::uint32_t id) {
  auto f = flow_lock.lock();
  // A stale id leaves the open choice in place. A matching one empties the slot, so a second call
  // with the same id gets nothing and the files cannot be sent twice.
  if (!f || !(*f)->choice || (*f)->choice->id != id) return std::nullopt;
  auto choice = std::move(*(*f)->choice);
  (*f)->choice.reset();
  return std::pair{std::move(choice.files), choice.folders};
}

boost::asio::awaitable<void> begin_send(SendHost& app, Files files, std::optional<std::string> explicit_peer,
                                        std::uint32_t folders) {
  auto state = app.send_state();
  auto bridge = app.bridge();
  if (!state || !bridge) co_return;
  const auto snap = bridge->snapshot();
  // An explicit peer skips the countdown, and if it is not online the user is asked; the default
  // target is not used in its place.
  if (explicit_peer) {
    if (auto target = online_target(snap, *explicit_peer)) {
      co_await send_now(app, std::move(*target), std::move(files), folders);
    } else {
      ask_for_target(app, std::move(files), folders);
    }
    co_return;
  }
  auto target = resolve_target(snap, state->default_target().peer_id);
  if (!target) {
    ask_for_target(app, std::move(files), folders);
    co_return;
  }
  auto name = ev::shown_name(snap, *target).value_or(ev::ShownName{});
  const auto [first, count] = first_and_count_that_go(files);
  if (count == 0 && !files.empty()) {
    // Nothing could go: no countdown for nothing, the failures show at once.
    co_await send_now(app, std::move(*target), std::move(files), folders);
    co_return;
  }
  std::uint32_t id = 0;
  {
    auto flow = state->flow_lock.lock();
    if (!flow || (*flow)->pending) {
      // Released by hand because `flow` is still in scope while the event goes out. The pending
      // send is left alone and the new files are dropped.
      if (flow) flow->release();
      app.emit("send-busy", nullptr);
      co_return;
    }
    id = state->take_id();
    (*flow)->pending = PendingSend{*target, std::move(name.name), std::move(files), id, folders, std::move(name.tag)};
  }
  // The entry is stored before its id is announced, so a cancel that answers this event finds it.
  // `files` has been moved away by now, which is why the name and count were taken earlier.
  app.emit("send-pending", ordered_json{{"id", id}, {"peerId", *target}, {"files", count}, {"firstName", first},
                                        {"seconds", COUNTDOWN.count()}});
  sync_tray(app);
  countdown(app, id);
}

void countdown(SendHost& app, std::uint32_t id) {
  SendHost* host = &app;  // the host is the application: it outlives every task it runs
  app.spawn_after(COUNTDOWN, [host, id] { return countdown_elapsed(*host, id); });
}

boost::asio::awaitable<void> countdown_elapsed(SendHost& app, std::uint32_t id) {
  auto state = app.send_state();
  auto bridge = app.bridge();
  if (!state || !bridge) co_return;
  PendingSend pending;
  {
    auto flow = state->flow_lock.lock();
    // The id ties the timer to its own send: if send 5 was cancelled and send 6 is waiting, the
    // timer of 5 finds id 6 and leaves it alone.
    if (!flow || !(*flow)->pending || (*flow)->pending->id != id) co_return;  // cancelled meanwhile
    // Moving the entry out under the lock settles the race with `cancel_pending`: whichever takes
    // the lock first ends the send, and the other finds nothing to do.
    pending = std::move(*(*flow)->pending);
    (*flow)->pending.reset();
  }
  emit_send_ended(app, id);
  sync_tray(app);
  // A fresh snapshot is needed because the target may have gone offline during the countdown; the
  // files then go to a choice instead of being lost.
  const auto snap = bridge->snapshot();
  if (auto target = online_target(snap, pending.target)) {
    co_await send_now(app, std::move(*target), std::move(pending.files), pending.folders);
  } else {
    ask_for_target(app, std::move(pending.files), pending.folders);
  }
}

boost::asio::awaitable<void> send_now(SendHost& app, std::string target, Files files, std::uint32_t folders) {
  auto bridge = app.bridge();
  if (!bridge) co_return;
  // The list gets a copy, as `target` is needed again after the await to remember the device.
  std::vector<std::string> targets{target};
  auto result = co_await transfer_ui::send_files(*bridge, std::move(targets), std::move(files), folders);
  if (!result) {
    app.emit("send-failed", transfer_ui::to_json(result.error()));
    vantor::log::warn(LOG, "a send from the tray was refused");
    app.show_main_window();
    co_return;
  }
  remember_last_used(app, target, result->sent);
  emit_send_done(app, *result);
  // A send with no failures and no folders leaves the main window as it was.
  if (result->failed_total > 0 || result->folders > 0) app.show_main_window();
}

void ask_for_target(SendHost& app, Files files, std::uint32_t folders) {
  auto state = app.send_state();
  if (!state) return;
  // The dialog names what the pick sends, as the countdown does; when nothing can go, the
  // pick still shows each file's failure, so the whole list is named.
  auto [first, count] = first_and_count_that_go(files);
  if (count == 0) {
    first = first_name(files);
    count = file_count(files);
  }
  std::optional<std::uint32_t> id;
  {
    // With a choice already open, these files are dropped and "send-busy" is emitted; the open
    // choice keeps its own files and id.
    auto flow = state->flow_lock.lock();
    if (flow && !(*flow)->choice) {
      id = state->take_id();
      (*flow)->choice = OpenChoice{std::move(files), *id, folders};
    }
  }
  if (id)
    app.emit("send-choose", ordered_json{{"id", *id}, {"files", count}, {"firstName", first}});
  else
    app.emit("send-busy", nullptr);
  app.show_main_window();
}

void cancel_pending(SendHost& app, std::uint32_t id) {
  auto state = app.send_state();
  if (!state) return;
  bool cancelled = false;
  {
    auto flow = state->flow_lock.lock();
    if (flow && (*flow)->pending && (*flow)->pending->id == id) {
      (*flow)->pending.reset();
      cancelled = true;
    }
  }
  // Only the call that cleared the entry announces the end, so a late or repeated cancel emits
  // nothing.
  if (!cancelled) return;
  emit_send_ended(app, id);
  sync_tray(app);
}

void sync_tray(SendHost& app) {
  auto state = app.send_state();
  if (!state) return;
  app.sync_tray_view(state->tray_view());
}

void emit_send_done(SendHost& app, const transfer_ui::SendSummary& summary) {
  app.emit("send-done", transfer_ui::to_json(summary));
}

void emit_send_ended(SendHost& app, std::uint32_t id) { app.emit("send-ended", ordered_json(id)); }

vantor::Result<void, DefaultTargetError> set_default_target(SendHost& app, const std::optional<std::string>& peer) {
  auto state = app.send_state();
  auto bridge = app.bridge();
  if (!state || !bridge) return vantor::unexpected(DefaultTargetError::unavailable);
  // No peer means the default is being cleared, which needs neither check.
  if (peer) {
    if (!is_peer_id(*peer)) return vantor::unexpected(DefaultTargetError::invalid);
    if (!is_trusted_listed(bridge->snapshot(), *peer)) return vantor::unexpected(DefaultTargetError::notPaired);
  }
  Stored stored;
  {
    auto current = state->target_lock.lock();
    if (!current) return vantor::unexpected(DefaultTargetError::unavailable);
    DefaultTarget next = **current;
    next.peer_id = peer;
    stored = store_target(*state, **current, next);
  }
  // Reached only when a new id could not be written; clearing the default succeeds even if the
  // file could not be changed. The event waits until the block above has ended, because
  // `emit_default_target` locks `target_lock` again.
  if (stored == Stored::failed) return vantor::unexpected(DefaultTargetError::unavailable);
  if (stored == Stored::changed) emit_default_target(app);
  return {};
}

void remember_last_used(SendHost& app, const std::string& peer, std::uint32_t files_sent) {
  auto state = app.send_state();
  // A send in which no file went does not change the last used device.
  if (!state || files_sent == 0) return;
  Stored stored;
  {
    auto current = state->target_lock.lock();
    if (!current) return;
    DefaultTarget next = **current;
    next.last_used = peer;
    stored = store_target(*state, **current, next);
  }
  if (stored == Stored::changed) emit_default_target(app);
}

void recheck_default_target(SendHost& app, const ev::EngineSnapshot& snap) {
  auto state = app.send_state();
  if (!state) return;
  Stored stored;
  {
    auto current = state->target_lock.lock();
    // Only a running engine's peer list is believed; an empty list from another phase would
    // otherwise wipe both fields.
    if (!current || snap.phase != ev::Phase::running) return;
    DefaultTarget next = **current;
    // Each field is checked on its own, and both changes then share one write and one event.
    if (next.peer_id && !is_trusted_listed(snap, *next.peer_id)) next.peer_id.reset();
    if (next.last_used && !is_trusted_listed(snap, *next.last_used)) next.last_used.reset();
    stored = store_target(*state, **current, next);
  }
  if (stored == Stored::changed) emit_default_target(app);
}

void emit_default_target(SendHost& app) {
  // The record is read again under its lock, so the event carries the value current at this
  // moment, even if another change came in between.
  if (auto state = app.send_state()) app.emit("default-target-changed", to_json(state->default_target()));
  // The tray follows even when there is no send state to announce.
  sync_tray(app);
}

}  // namespace brindlex::send_flow
