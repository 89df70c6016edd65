/*
 * Translates hub events into clipboard events and handles them against the table of open sessions.
 * on_session_event adds a table entry, removes one, or passes a received item to on_item. An item
 * is applied only with the size bound found in that table, so the opening of its session must have
 * been handled first. Opening a session can also start a separate task that sends the peer the
 * remembered local item.
 */
#include "clipboard/receive.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>

#include "clipboard/jobs.hpp"
#include "clipboard/send.hpp"
#include "protocol/error_code.hpp"

namespace vantor::clipboard::engine {

namespace asio = boost::asio;
using asio::awaitable;

std::optional<ClipboardSessionEvent> clipboard_event_of(session::hub::SessionEvent& event) {
  namespace hev = session::hub::ev;
  if (auto* up = std::get_if<hev::SessionUp>(&event)) {
    const auto& limits = up->info.negotiated;
    return sev::Opened{up->session_id, up->peer_id, false, SessionParameters{limits.clipboard_limit, limits.clipboard}};
  }
  if (auto* ended = std::get_if<hev::SessionEnded>(&event)) return sev::Closed{ended->session_id};
  if (auto* m = std::get_if<hev::Message>(&event)) {
    // The item is moved out of the hub's event, so the caller must not use its text afterwards.
    if (auto* item = std::get_if<protocol::session::ClipboardItem>(&m->message))
      return sev::Item{m->session_id, m->peer_id, std::move(*item)};
  }
  return std::nullopt;
}

void send_engine_event(ClipboardEngine& e, NotAppliedReason reason, std::string origin) {
  send_event(e, ev::NotApplied{reason, std::move(origin)});
}

namespace {

awaitable<void> deliver_latest_task(EnginePtr e, ClipboardItem item, std::string peer_id) {
  // Remember::no keeps this resend from replacing the stored item, its capture time and its
  // delivered set.
  Only only = std::vector<std::string>{std::move(peer_id)};
  auto outcome = co_await publish_item(std::move(e), std::move(item), std::move(only), Remember::no);
  (void)outcome;  // its Sent event tells the result; nobody retries
}

awaitable<void> on_item(EnginePtr e, sev::Item in) {
  // The bound is copied out so that the table lock is released before the co_await below.
  std::optional<std::uint64_t> bound;
  {
    auto held = e->sessions.lock();
    if (held) {
      auto it = (*held)->find(in.session);
      if (it != (*held)->end() && it->second.parameters) bound = it->second.parameters->size_bound;
    }
  }
  if (!bound) {  // unknown session, no parameters, or a poisoned table: dropped silently
    wipe(in.item.text);
    co_return;
  }
  // Read before in.item is moved into the job, because the Applied event needs it.
  const ItemId id = in.item.id;
  auto report = co_await run_apply_job(e, in.peer_id, std::move(in.item), *bound);
  if (!report) {
    send_engine_event(*e, NotAppliedReason::Storage, std::move(in.peer_id));
    co_return;
  }
  const auto reason = not_applied_reason(report->outcome);
  if (!reason) {
    send_event(*e, ev::Applied{report->written, saturate_u32(report->text_len), id, report->received_at_ms,
                               std::move(in.peer_id)});
    co_return;
  }
  if (*reason == NotAppliedReason::TooLarge) {
    session::hub::clipboard_request_task(e->rt, e->hub, in.session);
  } else if (*reason == NotAppliedReason::HashMismatch) {
    e->hub.close_session(in.session, protocol::ErrorCode(protocol::ErrorCode::ProtocolViolation).number());
  }
  send_engine_event(*e, *reason, std::move(in.peer_id));
}

}  // namespace

void deliver_latest_on_connect(const EnginePtr& e, const std::string& peer_id) {
  std::optional<ClipboardItem> copy;
  {
    auto held = e->latest.lock_ignoring_poison();
    auto& slot = *held;
    if (!slot || !e->settings->deliver_latest_on_reconnect.load() || !e->settings->clipboard_sync.load()) return;
    const auto now = e->clock->now_mono();
    // Clamped to zero when captured_at is not before now. An age of exactly 60 s already counts as
    // too old.
    const auto age = now > slot->captured_at ? now - slot->captured_at : clock::Instant::duration::zero();
    if (age >= LATEST_ITEM_MAX_AGE) {
      discard_latest(slot);
      return;
    }
    if (slot->delivered.count(peer_id)) return;
    if (slot->targets && std::find(slot->targets->begin(), slot->targets->end(), peer_id) == slot->targets->end())
      return;
    // Marked under the same lock as the check and before the send runs, so a second session of
    // this peer does not start another delivery, even when this one fails.
    slot->delivered.insert(peer_id);
    copy = slot->item;
  }
  asio::co_spawn(e->rt.executor(), deliver_latest_task(e, std::move(*copy), peer_id),
                 e->rt.supervised("clipboard_deliver_latest"));
}

awaitable<void> on_session_event(EnginePtr e, ClipboardSessionEvent event) {
  if (auto* opened = std::get_if<sev::Opened>(&event)) {
    {
      // Stored before the delivery starts: its task looks for the peer in this table and would
      // find nobody without the entry.
      auto held = e->sessions.lock();
      if (held) (**held)[opened->session] = SessionTableEntry{opened->peer_id, opened->parameters};
    }
    deliver_latest_on_connect(e, opened->peer_id);
    co_return;
  }
  if (auto* closed = std::get_if<sev::Closed>(&event)) {
    auto held = e->sessions.lock();
    if (held) (*held)->erase(closed->session);
    co_return;
  }
  co_await on_item(std::move(e), std::move(std::get<sev::Item>(event)));
}

}  // namespace vantor::clipboard::engine
