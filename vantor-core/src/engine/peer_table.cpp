/*
 * Turns stored peer rows into API records and publishes them as change events, and passes the
 * trusted peers' secrets to discovery. A reload reads the row, joins it with the live link state,
 * swaps the record into the table and uses the one it replaced to decide who needs the event. The
 * detached variants run the same coroutines on the engine's executor.
 */
#include "engine/peer_table.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "engine/engine.hpp"
#include "engine/engine_parts.hpp"
#include "engine/helpers.hpp"
#include "engine/peer_view.hpp"

namespace vantor::engine::peer_table {

namespace asio = boost::asio;
using asio::awaitable;
namespace api = protocol::api;

// Lookup and swap happen under one lock, so the record returned is the one this call displaced.
// None means the peer had no record yet.
std::optional<api::PeerRecord> PeerTable::replace(const std::string& peer_id, api::PeerRecord record) {
  auto held = records_.lock_ignoring_poison();
  auto it = held->find(peer_id);
  if (it == held->end()) {
    held->emplace(peer_id, std::move(record));
    return std::nullopt;
  }
  auto previous = std::exchange(it->second, std::move(record));
  return previous;
}

// Returns a copy, which stays valid after the lock is released and the entry is replaced.
std::optional<api::PeerRecord> PeerTable::get(const std::string& peer_id) {
  auto held = records_.lock_ignoring_poison();
  auto it = held->find(peer_id);
  if (it == held->end()) return std::nullopt;
  return it->second;
}

namespace {

// Named one by one: the stored and the API enumerations are numbered apart.
api::PeerStatus status_of(store::PeerStatus s) {
  switch (s) {
    case store::PeerStatus::revoked: return api::PeerStatus::revoked;
    case store::PeerStatus::needs_repair: return api::PeerStatus::needs_repair;
    case store::PeerStatus::trusted: break;
  }
  return api::PeerStatus::trusted;
}

// A value outside the listed ones ends up as ask, so the user decides.
api::AcceptMode mode_of(store::AcceptMode m) {
  switch (m) {
    case store::AcceptMode::auto_accept: return api::AcceptMode::automatic;
    case store::AcceptMode::deny: return api::AcceptMode::deny;
    case store::AcceptMode::ask: break;
  }
  return api::AcceptMode::ask;
}

}  // namespace

StoredPeer stored_peer_of(const store::PeerRow& row) {
  StoredPeer p;
  p.peer_id = row.peer_id;
  p.static_public = row.static_public;
  p.display_name = row.display_name;
  p.alias = row.alias;
  p.status = status_of(row.status);
  p.paired_at = row.paired_at;
  p.last_seen_at = row.last_seen_at;
  p.policy.accept_mode = mode_of(row.accept_mode);
  p.policy.max_file_size = row.max_file_size;
  p.policy.max_incomplete_bytes = row.max_incomplete_bytes;
  p.policy.max_pending_transfers = row.max_pending_transfers;
  p.policy.clip_send = row.clip_send;
  p.policy.clip_receive = row.clip_receive;
  p.platform = row.platform.value_or(api::PLATFORM_UNKNOWN);
  return p;
}

awaitable<void> reload(std::shared_ptr<EngineRecord> engine, std::string peer_id) {
  if (!engine->parts) co_return;
  auto& parts = *engine->parts;
  auto table = parts.peers;
  // Held until the coroutine ends, past the publish. Otherwise two reloads of one peer could
  // overlap, and the one with the older row could replace and publish last.
  auto permit = co_await table->reload_lock.acquire();
  if (!permit) co_return;
  auto job = [peer_id](state::OpenedDb& d) { return store::get_peer(d.connection, peer_id); };
  auto row = co_await dbq::run(engine->runtime, parts.db, std::move(job));
  // A failed read and a peer no longer in the store both end here, leaving the table's last record
  // in place.
  if (!row || !*row) co_return;
  auto record = peer_view(*parts.presence, stored_peer_of(**row));
  auto previous = table->replace(peer_id, record);
  const protocol::ipc::Event ev{protocol::ipc::PeerChanged{record}};
  // The filter is asked per API minor version, as a change may show in one version and not in
  // another. Without a previous record it gets a null pointer.
  events::publish(*engine->events, ev, 0, [&](api::Minor m) {
    return peer_event_unchanged_for(previous ? &*previous : nullptr, record, m);
  });
}

void reload_later(const std::shared_ptr<EngineRecord>& engine, std::string peer_id) {
  asio::co_spawn(engine->runtime.executor(), reload(engine, std::move(peer_id)), asio::detached);
}

void reload_later(const std::shared_ptr<EngineRecord>& engine) {
  // Captures nothing and takes the engine as a parameter: the coroutine outlives this closure, so
  // a capture would dangle, while a parameter lives in the coroutine's frame.
  auto all = [](std::shared_ptr<EngineRecord> e) -> awaitable<void> {
    if (!e->parts) co_return;
    auto job = [](state::OpenedDb& d) { return store::list_peers(d.connection); };
    auto rows = co_await dbq::run(e->runtime, e->parts->db, std::move(job));
    if (!rows) co_return;
    // Awaited one after another, as each takes the reload lock itself. The listed rows serve only
    // for their ids; reload reads each peer again.
    for (const auto& r : *rows) co_await reload(e, r.peer_id);
  };
  asio::co_spawn(engine->runtime.executor(), all(engine), asio::detached);
}

awaitable<void> refresh_discovery_keys(std::shared_ptr<EngineRecord> engine) {
  if (!engine->parts) co_return;
  auto& parts = *engine->parts;
  auto job = [](state::OpenedDb& d) { return store::trusted_discovery_secrets(d); };
  auto secrets = co_await dbq::run(engine->runtime, parts.db, std::move(job));
  if (!secrets) co_return;
  // Copies the service handle out and releases the lock at the end of the statement, so it is not
  // held across the wait below.
  auto service = *parts.discovery.lock_ignoring_poison();
  if (!service) co_return;  // the secrets wipe themselves
  std::vector<discovery_link::PeerSecret> list;
  for (auto& [id, secret] : *secrets) list.push_back({id, secret});
  (void)co_await service->set_peer_secrets(std::move(list));
}

void refresh_discovery_later(const std::shared_ptr<EngineRecord>& engine) {
  asio::co_spawn(engine->runtime.executor(), refresh_discovery_keys(engine), asio::detached);
}

}  // namespace vantor::engine::peer_table
