// What the actions of a session's Channel do in the hub: sends are queued, the
// session-up sequence checks trust and updates the peer's record, SECRETS_UPDATE and
// its acknowledgement are stored, and every other message goes to the engine.
#include <limits>

#include "protocol/error_code.hpp"
#include "session/hub_state.hpp"
#include "config/device_name.hpp"
#include "util/log.hpp"

namespace vantor::session::hub {
namespace ps = protocol::session;
using boost::asio::awaitable;
using protocol::ErrorCode;

namespace {

// Largest value that survives the casts to a signed 64-bit integer below. One more, 2^63, would
// come out negative.
constexpr std::uint64_t INTEGER_MAX = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Runs when a Channel reports its session established. Trust and last-seen time must be settled in
// the store before the session counts as established and enters its peer's set. A failure in
// either closes it instead.
awaitable<void> session_up(Hub& hub, std::uint64_t sid, SessionInfo info) {
  const auto now = hub.now();
  auto* e = hub.find(sid);
  if (!e) co_return;
  // Peer and key are copied because the entry may be gone after any of the store jobs below.
  const std::string peer = e->peer_id;
  const auto key = e->remote_static;
  auto store = hub.store;

  // Trust is checked at this point for accepted and dialed sessions alike. on_attach makes no such
  // lookup for a dialed one, and a peer may have been revoked since an accepted one was attached.
  auto found_job = [store, key] { return store->peer_by_static_key(key); };
  auto found = co_await store_job(hub, std::move(found_job));
  if (!found) {
    hub.close_session(sid, ErrorCode::StorageFailure);
    co_return;
  }
  if (!*found || (*found)->status == engine::stores::PeerStatus::revoked) {
    hub.close_session(sid, ErrorCode::PeerNotTrusted);
    co_return;
  }
  const auto unix_ms = static_cast<std::int64_t>(std::min(now.unix_ms, INTEGER_MAX));
  auto touched_job = [store, peer, unix_ms] { return store->touch_last_seen(peer, unix_ms); };
  auto touched = co_await store_job(hub, std::move(touched_job));
  if (!touched) {
    hub.close_session(sid, ErrorCode::StorageFailure);
    co_return;
  }
  // NFC with control characters removed, as this device treats its own name.
  const std::string name = config::sanitize_device_name(info.name, config::DEVICE_NAME_MAX_BYTES);
  // A platform number that does not fit one byte is stored as 0 and not cut off: 255 stays 255,
  // while 256 becomes 0 and 257 does not turn into 1.
  const std::uint8_t platform = info.platform <= 255 ? static_cast<std::uint8_t>(info.platform) : 0;
  auto named_job = [store, peer, name, platform] { return store->set_name_and_platform(peer, name, platform); };
  auto named = co_await store_job(hub, std::move(named_job));
  store->notify(engine::stores::PeerChange{2, peer});
  // A name that cannot be stored is only logged and the session goes on, unlike a failed last-seen
  // update, which closes it.
  if (!named) log::warn(LOG, "could not store the display name and platform of a peer");

  // The pointer from the top may be stale after three store jobs, so the entry is looked up again.
  // If it has gone, nothing is announced.
  e = hub.find(sid);
  if (!e) co_return;
  e->established = true;
  if (e->on_established) {
    // The callback is taken out and cleared before the call, so it runs at most once for a
    // session.
    auto once = std::move(e->on_established);
    e->on_established = nullptr;
    once(peer);
  }
  // Must come before the cancelling below, which takes all registrations still listed for the peer
  // and would otherwise include this session's own.
  if (e->pending_registration) {
    hub.registry.remove(peer, *e->pending_registration);
    e->pending_registration.reset();
  }
  auto set = hub.peer_sets.find(peer);
  if (set == hub.peer_sets.end())
    set = hub.peer_sets.emplace(peer, PeerSessionSet(tie_break_for(hub.own_peer_id, peer))).first;
  // Both times start at the moment taken on entry, before the store jobs.
  set->second.add(SessionSlot{now.mono, now.mono, sid, static_cast<std::uint8_t>(e->outbound ? 1 : 0), false});
  hub.cancel_registrations(hub.registry.sessions_of(peer));
  const bool outbound = e->outbound, ik = e->ik, relayed = e->relayed;
  SessionEvent up = ev::SessionUp{std::move(info), peer, sid, outbound, ik, relayed};
  co_await hub.emit(std::move(up));
  // Queued after SessionUp has been emitted, so the session is announced before the peer's
  // sessions are settled.
  hub.settle_queue.push_back(peer);
}

// The update is stored first and acknowledged second. In the other order a storage failure would
// leave the peer believing that its update had arrived.
awaitable<void> on_secrets_update(Hub& hub, std::uint64_t sid, const std::string& peer, ps::SecretsUpdate& u) {
  if (u.update_seq > INTEGER_MAX) {
    hub.close_session(sid, ErrorCode::StorageFailure);  // "value exceeds INTEGER"
    co_return;
  }
  engine::stores::PeerUpdate update;
  update.update_seq = u.update_seq;
  // Absent fields stay unset in the update. Removing the relay has a flag of its own, so "not
  // mentioned" and "removed" remain different.
  if (u.discovery_secret) update.discovery_secret = *u.discovery_secret;
  if (u.relay) update.relay = engine::stores::SharedRelay{u.relay->url, u.relay->token.clone()};
  update.relay_removed = u.relay_removed;
  auto store = hub.store;
  // The update is captured by reference. It lives in this coroutine's frame, which waits for the
  // job to finish.
  auto applied_job = [store, peer, &update] { return store->apply_peer_update(peer, update); };
  auto applied = co_await store_job(hub, std::move(applied_job));
  if (!applied) {
    hub.close_session(sid, ErrorCode::StorageFailure);
    co_return;
  }
  if (u.discovery_secret) store->notify(engine::stores::PeerChange{1, peer});
  if (u.relay || u.relay_removed) store->notify(engine::stores::PeerChange{3, peer});
  // The number acknowledged is the one the store returns, not the one just received.
  hub.send_on_session(sid, 0, Message(ps::SecretsAck{applied->ack_seq}));
  if (applied->relay_changed) {
    // The URL is empty when the change came without a new relay.
    SessionEvent changed = ev::RelayChanged{peer, u.relay ? u.relay->url : std::string()};
    co_await hub.emit(std::move(changed));
  }
}

awaitable<void> on_secrets_ack(Hub& hub, std::uint64_t sid, const std::string& peer, const ps::SecretsAck& a) {
  // Checked before the cast, which would turn a larger value into a negative sequence number.
  if (a.update_seq > INTEGER_MAX) {
    hub.close_session(sid, ErrorCode::StorageFailure);
    co_return;
  }
  auto store = hub.store;
  const auto seq = static_cast<std::int64_t>(a.update_seq);
  auto r_job = [store, peer, seq] { return store->ack_secrets_update(peer, seq); };
  auto r = co_await store_job(hub, std::move(r_job));
  if (!r) hub.close_session(sid, ErrorCode::StorageFailure);
}

}  // namespace

// Actions are applied strictly in order, each finished before the next begins. A message delivered
// after Established therefore reaches the engine after SessionUp.
awaitable<void> on_session_event(Hub& hub, std::uint64_t sid, channel::Actions actions) {
  for (auto& a : actions) {
    if (auto* s = std::get_if<channel::action::Send>(&a)) {
      hub.queue_message(sid, std::move(s->message), s->stream_id, s->flag, nullptr);
      continue;
    }
    // Looked up anew for each action, because an earlier one may have suspended and the session
    // may have gone meanwhile. What needs the entry is then skipped.
    auto* e = hub.find(sid);
    if (!e) continue;
    const std::string peer = e->peer_id;
    if (auto* up = std::get_if<channel::action::Established>(&a)) {
      co_await session_up(hub, sid, std::move(up->info));
    } else if (auto* d = std::get_if<channel::action::Deliver>(&a)) {
      if (auto* u = std::get_if<ps::SecretsUpdate>(&d->message)) {
        co_await on_secrets_update(hub, sid, peer, *u);
      } else if (auto* k = std::get_if<ps::SecretsAck>(&d->message)) {
        co_await on_secrets_ack(hub, sid, peer, *k);
      } else {
        SessionEvent m = ev::Message{peer, std::move(d->message), d->stream_id, d->flag, d->event, sid};
        co_await hub.emit(std::move(m));
      }
    } else if (auto* pe = std::get_if<channel::action::PeerError>(&a)) {
      SessionEvent pev = ev::PeerError{peer, pe->code};
      co_await hub.emit(std::move(pev));
    } else if (auto* w = std::get_if<channel::action::Warning>(&a)) {
      SessionEvent wev = ev::Warning{peer, w->warning};
      co_await hub.emit(std::move(wev));
    } else if (auto* c = std::get_if<channel::action::Close>(&a)) {
      // The close is only recorded here, and the loop goes on with the actions that follow.
      hub.record_close(sid, c->reason, c->immediate);
    }
  }
}

}  // namespace vantor::session::hub
