/*
 * Keeps peer rows, this side's update counter and its secrets as plain fields behind one mutex, so
 * a test can seed and inspect what the hub works on. Each override holds the lock for its whole
 * body, and those returning a Result check the fail switch before they touch a row. Update numbers
 * run two ways: incoming ones are compared with what the peer's row last applied, outgoing ones
 * with what that peer last acknowledged.
 */
#pragma once
// An in-memory HubStore with the rules of the state database, for hub tests.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "session/hub_store.hpp"

namespace vantor::session::testing {

namespace st = engine::stores;

struct PeerRow {
  st::StaticKey key{};
  std::string status = "trusted";
  std::optional<std::int64_t> last_seen;
  std::string display_name;
  std::uint8_t platform = 0;
  std::uint64_t secrets_update_acked = 0;
  std::uint64_t peer_update_applied = 0;
  std::optional<SecretArray<32>> discovery_secret;
  std::optional<std::string> relay_url;
  std::optional<Bytes> relay_token;
};

class MemoryStore final : public st::HubStore {
 public:
  std::map<std::string, PeerRow> peers;
  std::uint64_t own_seq = 0;
  std::optional<SecretArray<32>> own_discovery;
  std::optional<std::pair<std::string, Bytes>> shared_relay;
  std::vector<st::PeerChange> changes;
  bool fail = false;  // every operation fails as a database error would

  // Runs f under the mutex the overrides take. It is not recursive, so f must not call row,
  // change_log or a store method.
  template <class F>
  auto locked(F f) {
    std::lock_guard<std::mutex> g(mu_);
    return f();
  }
  PeerRow row(const std::string& id) {
    // Returns a copy that stays valid once the lock is released; an unknown id makes at() throw.
    return locked([&] { return peers.at(id); });
  }
  std::vector<st::PeerChange> change_log() {
    return locked([&] { return changes; });
  }

  Result<std::optional<st::StaticKey>, state::StateError> trusted_static_key(const std::string& id) override {
    std::lock_guard<std::mutex> g(mu_);
    if (fail) return failure();
    auto it = peers.find(id);
    if (it == peers.end() || it->second.status != "trusted") return std::optional<st::StaticKey>{};
    return std::optional<st::StaticKey>{it->second.key};
  }
  Result<std::optional<st::PeerByKey>, state::StateError> peer_by_static_key(const st::StaticKey& key) override {
    std::lock_guard<std::mutex> g(mu_);
    if (fail) return failure();
    // The scan goes in id order and stops at the first row with this key and one of the three
    // statuses below; a matching row with another status is passed over.
    for (auto& [id, r] : peers) {
      if (r.key != key) continue;
      if (r.status == "trusted") return std::optional<st::PeerByKey>{st::PeerByKey{id, st::PeerStatus::trusted}};
      if (r.status == "revoked") return std::optional<st::PeerByKey>{st::PeerByKey{id, st::PeerStatus::revoked}};
      if (r.status == "needs_repair") return std::optional<st::PeerByKey>{st::PeerByKey{id, st::PeerStatus::needs_repair}};
    }
    return std::optional<st::PeerByKey>{};
  }
  Result<void, state::StateError> mark_needs_repair(const std::string& id) override {
    std::lock_guard<std::mutex> g(mu_);
    if (fail) return failure();
    // Only a trusted row moves, so a revoked peer stays revoked.
    if (auto it = peers.find(id); it != peers.end() && it->second.status == "trusted") it->second.status = "needs_repair";
    return {};
  }
  Result<void, state::StateError> touch_last_seen(const std::string& id, std::int64_t ms) override {
    std::lock_guard<std::mutex> g(mu_);
    if (fail) return failure();
    if (auto it = peers.find(id); it != peers.end()) it->second.last_seen = ms;
    return {};
  }
  Result<void, state::StateError> set_name_and_platform(const std::string& id, const std::string& name,
                                                        std::uint8_t platform) override {
    std::lock_guard<std::mutex> g(mu_);
    if (fail) return failure();
    if (auto it = peers.find(id); it != peers.end()) {
      it->second.display_name = name;
      it->second.platform = platform;
    }
    return {};
  }
  Result<st::AppliedUpdate, state::StateError> apply_peer_update(const std::string& id,
                                                                 const st::PeerUpdate& u) override {
    std::lock_guard<std::mutex> g(mu_);
    if (fail) return failure();
    auto it = peers.find(id);
    if (it == peers.end()) return unexpected(state::StateError::io_other("unknown peer"));
    auto& r = it->second;
    // A replay changes nothing and reports the number already applied: with 5 stored, updates 4
    // and 5 both return 5 and false. A revoked peer gets the same answer even for a newer number.
    if (u.update_seq <= r.peer_update_applied || r.status == "revoked") return st::AppliedUpdate{r.peer_update_applied, false};
    bool changed = false;
    if (u.discovery_secret) r.discovery_secret = *u.discovery_secret;
    if (u.relay) {
      // Must run before the overwrite below. Only the URL is compared, so a new token for the same
      // URL is stored but reports false.
      changed = !r.relay_url || *r.relay_url != u.relay->url;
      r.relay_url = u.relay->url;
      r.relay_token = Bytes(u.relay->token.reveal().begin(), u.relay->token.reveal().end());
    } else if (u.relay_removed) {
      r.relay_url.reset();
      r.relay_token.reset();
    }
    r.peer_update_applied = u.update_seq;
    return st::AppliedUpdate{u.update_seq, changed};
  }
  Result<void, state::StateError> ack_secrets_update(const std::string& id, std::int64_t seq) override {
    std::lock_guard<std::mutex> g(mu_);
    if (fail) return failure();
    auto it = peers.find(id);
    const auto s = static_cast<std::uint64_t>(seq);
    // Acks move forward only, and not past what was issued: with own_seq 4 and 2 acknowledged, 3
    // and 4 are taken, 2 and 5 ignored. A seq of -1 wraps to the largest unsigned value and fails
    // the same upper bound.
    if (it != peers.end() && s > it->second.secrets_update_acked && s <= own_seq) it->second.secrets_update_acked = s;
    return {};
  }
  Result<std::optional<st::OwedUpdate>, state::StateError> secrets_update_state(const std::string& id) override {
    std::lock_guard<std::mutex> g(mu_);
    if (fail) return failure();
    auto it = peers.find(id);
    if (it == peers.end() || it->second.status != "trusted" || it->second.secrets_update_acked >= own_seq)
      return std::optional<st::OwedUpdate>{};
    st::OwedUpdate o;
    // Carries the current state under the newest number, not the steps in between, so one update
    // brings a peer that missed several up to date.
    o.update_seq = own_seq;
    if (own_discovery) o.discovery_secret = *own_discovery;
    if (shared_relay) o.relay = st::SharedRelay{shared_relay->first, SecretBytes(ByteView(shared_relay->second))};
    o.relay_removed = !shared_relay;
    return std::optional<st::OwedUpdate>{std::move(o)};
  }
  void notify(st::PeerChange change) override {
    std::lock_guard<std::mutex> g(mu_);
    // There is no result to fail with, so the change is logged even while fail is set.
    changes.push_back(std::move(change));
  }

 private:
  static Unexpected<state::StateError> failure() { return unexpected(state::StateError(state::StateErrc::Database)); }
  std::mutex mu_;
};

}  // namespace vantor::session::testing
