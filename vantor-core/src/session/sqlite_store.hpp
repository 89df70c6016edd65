#pragma once
// The database work of live sessions: the two identity questions (a trusted peer's
// static key, the peer behind a presented key), what a hello teaches (last seen, name,
// platform), lost trust, and the secrets-update exchange with paired devices. Each call
// locks the StateDb mutex for its whole body and blocks: callers run it on the
// blocking pool. Values passed in come from peers; they are bound and sealed only.
#include "session/hub_store.hpp"
#include "store/state_db.hpp"

namespace vantor::session::sqlite_store {

class SessionStore {
 public:
  explicit SessionStore(store::StateDb db) : db_(std::move(db)) {}

  using StaticKey = engine::stores::StaticKey;
  Result<std::optional<StaticKey>, state::StateError> trusted_static_key(const std::string& peer_id);
  Result<std::optional<engine::stores::PeerByKey>, state::StateError> peer_by_static_key(const StaticKey& key);
  Result<void, state::StateError> mark_needs_repair(const std::string& peer_id);
  Result<void, state::StateError> touch_last_seen(const std::string& peer_id, std::int64_t unix_ms);
  Result<void, state::StateError> set_name_and_platform(const std::string& peer_id, const std::string& display_name,
                                                        std::uint8_t platform);
  Result<engine::stores::AppliedUpdate, state::StateError> apply_peer_update(const std::string& peer_id,
                                                                             const engine::stores::PeerUpdate& update);
  Result<void, state::StateError> ack_secrets_update(const std::string& peer_id, std::int64_t update_seq);
  Result<std::optional<engine::stores::OwedUpdate>, state::StateError> secrets_update_state(const std::string& peer_id);

 private:
  store::StateDb db_;
};

}  // namespace vantor::session::sqlite_store
