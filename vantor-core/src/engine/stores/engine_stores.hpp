#pragma once
// The session hub's way to the session store: every call is forwarded unchanged, and
// after some of them a notice goes on the engine's trust-change channel so that what
// depends on the changed peer row is refreshed. The notices that follow a call are sent
// here; the hub does not repeat them.
#include <memory>

#include "rt/channel.hpp"
#include "session/hub_store.hpp"
#include "session/sqlite_store.hpp"

namespace vantor::engine::stores {

// The kinds of PeerChange this adapter sends.
enum class TrustChange : std::uint8_t {
  PeerStatusChanged = 0,
  DiscoverySecretChanged = 1,
  PeerRecordChanged = 2,
  SuppliedRelayChanged = 3,
};

using TrustChangeInbox = rt::Inbox<PeerChange>;

class EngineStores final : public HubStore {
 public:
  EngineStores(std::shared_ptr<session::sqlite_store::SessionStore> store, std::shared_ptr<TrustChangeInbox> changes)
      : store_(std::move(store)), changes_(std::move(changes)) {}

  Result<std::optional<StaticKey>, state::StateError> trusted_static_key(const std::string& peer_id) override;
  Result<std::optional<PeerByKey>, state::StateError> peer_by_static_key(const StaticKey& key) override;
  Result<void, state::StateError> mark_needs_repair(const std::string& peer_id) override;
  Result<void, state::StateError> touch_last_seen(const std::string& peer_id, std::int64_t unix_ms) override;
  Result<void, state::StateError> set_name_and_platform(const std::string& peer_id, const std::string& display_name,
                                                        std::uint8_t platform) override;
  Result<AppliedUpdate, state::StateError> apply_peer_update(const std::string& peer_id,
                                                             const PeerUpdate& update) override;
  Result<void, state::StateError> ack_secrets_update(const std::string& peer_id, std::int64_t update_seq) override;
  Result<std::optional<OwedUpdate>, state::StateError> secrets_update_state(const std::string& peer_id) override;
  void notify(PeerChange change) override;

 private:
  void send(TrustChange kind, const std::string& peer_id);
  std::shared_ptr<session::sqlite_store::SessionStore> store_;
  std::shared_ptr<TrustChangeInbox> changes_;
};

}  // namespace vantor::engine::stores
