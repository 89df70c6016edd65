/*
 * Passes the hub's calls to the session store and hands back the store's result as it came, errors
 * included. Of the store calls, only mark_needs_repair builds a notice here, which travels through
 * send and notify to the trust-change inbox. Notices that the hub makes itself enter at notify and
 * leave the same way. store_ is dereferenced without a check and must not be null, while changes_
 * may be.
 */
#include "engine/stores/engine_stores.hpp"

namespace vantor::engine::stores {

void EngineStores::notify(PeerChange change) {
  // Without an inbox the notice is dropped too. The caller learns of neither case, so a notice
  // can't be relied on as proof of delivery.
  if (changes_) changes_->try_send(std::move(change));  // a closed channel drops it
}

void EngineStores::send(TrustChange kind, const std::string& peer_id) {
  notify(PeerChange{static_cast<std::uint8_t>(kind), peer_id});
}

Result<std::optional<StaticKey>, state::StateError> EngineStores::trusted_static_key(const std::string& peer_id) {
  return store_->trusted_static_key(peer_id);
}

Result<std::optional<PeerByKey>, state::StateError> EngineStores::peer_by_static_key(const StaticKey& key) {
  return store_->peer_by_static_key(key);
}

Result<void, state::StateError> EngineStores::mark_needs_repair(const std::string& peer_id) {
  auto r = store_->mark_needs_repair(peer_id);
  // The notice follows the store's success, so a receiver that reads the row again finds the new
  // status; a failed call sends nothing.
  if (r) send(TrustChange::PeerStatusChanged, peer_id);
  return r;
}

Result<void, state::StateError> EngineStores::touch_last_seen(const std::string& peer_id, std::int64_t unix_ms) {
  return store_->touch_last_seen(peer_id, unix_ms);
}

Result<void, state::StateError> EngineStores::set_name_and_platform(const std::string& peer_id,
                                                                    const std::string& display_name,
                                                                    std::uint8_t platform) {
  // The hub sends the PeerRecordChanged notice (success or failure alike), once.
  return store_->set_name_and_platform(peer_id, display_name, platform);
}

Result<AppliedUpdate, state::StateError> EngineStores::apply_peer_update(const std::string& peer_id,
                                                                         const PeerUpdate& update) {
  // The hub sends the DiscoverySecretChanged and SuppliedRelayChanged notices, once.
  return store_->apply_peer_update(peer_id, update);
}

Result<void, state::StateError> EngineStores::ack_secrets_update(const std::string& peer_id, std::int64_t update_seq) {
  return store_->ack_secrets_update(peer_id, update_seq);
}

Result<std::optional<OwedUpdate>, state::StateError> EngineStores::secrets_update_state(const std::string& peer_id) {
  return store_->secrets_update_state(peer_id);
}

}  // namespace vantor::engine::stores
