#pragma once
// The engine's one registry of pairings in progress, on both roles, and its current
// invitation; the only place that turns pairing progress into engine events (kind 8
// the pairing record, kind 2 the digits to compare, kind 3 the end).
//
// Lock order: a join race's winner mutex, then this manager's mutex, then an
// invitation's mutex. Nothing waits while holding any of them; events of one pairing
// are published under the manager's mutex, so they reach clients in order.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "errors/api_error.hpp"
#include "pairing/invitation.hpp"
#include "pairing/remote_info.hpp"
#include "protocol/api_records.hpp"
#include "protocol/error_code.hpp"
#include "rt/oneshot.hpp"
#include "rt/task.hpp"

namespace vantor::engine::pairing_mgr {

constexpr std::uint64_t SAS_DECISION_WINDOW_MS = 120000;

using Handle = std::array<std::uint8_t, 16>;
using PairingRole = protocol::api::PairingRole;
using PairingState = protocol::api::PairingState;
using RelayClass = protocol::api::RelayClass;

struct SasStage {
  std::string sas;
  std::string remote_fingerprint;
  std::string remote_name;
  std::uint64_t decision_deadline = 0;
};

struct PairingOutcome {
  std::optional<std::string> peer_id;        // success
  protocol::ErrorCode code;                  // failure
  std::optional<RelayClass> relay_class;     // failure
};

// Kind 2.
struct SasPrompt {
  Handle handle{};
  SasStage stage;
};
// Kind 3. The class is shown only with code 110, and only to clients of minor 3 on.
struct PairingFinished {
  Handle handle{};
  bool success = false;
  std::optional<std::string> peer_id;
  std::optional<std::uint32_t> error_code;
  std::optional<RelayClass> relay_class;
};

// What the manager needs of the engine around it.
class PairingHost {
 public:
  virtual ~PairingHost() = default;
  // Kind 8; `class_only` when only the relay class changed (clients of minor 3 on).
  virtual void publish_session(const protocol::api::PairingSession& record, bool class_only) = 0;
  virtual void publish_sas(const SasPrompt& prompt) = 0;
  virtual void publish_finished(const PairingFinished& finished) = 0;
  // The pairing link this device copied to the clipboard, cleared if still there.
  virtual void clear_private_copy(const Handle& handle) = 0;
  // A new peer: start (or wake) its dialer, raise the change signal, refresh the
  // discovery keys and reload the peer table, in this order.
  virtual boost::asio::awaitable<void> on_new_peer(std::string peer_id) = 0;
};

using PairingOwner = std::variant<std::shared_ptr<Invitation>, rt::TaskHandle>;

class PairingManager {
 public:
  explicit PairingManager(std::shared_ptr<PairingHost> host) : host_(std::move(host)) {}

  Result<std::optional<Handle>, api::ApiError> insert(const Handle& h, PairingOwner owner, PairingRole role,
                                                      std::optional<std::uint64_t> expires_at);
  Result<void, api::ApiError> cancel(const Handle& h);
  void finish(const Handle& h, PairingOutcome outcome);
  std::vector<protocol::api::PairingSession> list() const;
  // step 0: role's first state -> bound; 1: bound -> sas; 2: sas -> confirmed.
  void set_state(const Handle& h, std::uint8_t step);
  // The joiner's bound step; refuses a cancelled or vanished join.
  bool bind_joiner(const Handle& h);
  void set_relay_class(const Handle& h, std::optional<RelayClass> c);
  std::optional<RelayClass> relay_class_of(const Handle& h) const;
  std::optional<std::pair<Handle, std::shared_ptr<Invitation>>> current_invitation() const;
  bool is_current_invitation(const Handle& h) const;
  void shutdown();

  void store_sas_stage(const Handle& h, SasStage stage, rt::Reply<bool> decision);
  Result<void, api::ApiError> decide_sas(const Handle& h, bool accept);

  PairingHost& host() const { return *host_; }

 private:
  struct Entry {
    PairingOwner owner;
    std::optional<std::uint64_t> expires_at;
    std::optional<rt::Reply<bool>> decision;
    std::optional<SasStage> sas;
    std::uint64_t seq = 0;
    PairingRole role = PairingRole::inviter;
    bool cancelled = false;
    PairingState state = PairingState::waiting;
    std::optional<RelayClass> relay_class;
  };
  static protocol::api::PairingSession record_of(const Handle& h, const Entry& e);
  static bool claimed(const Entry& e);

  std::shared_ptr<PairingHost> host_;
  mutable std::mutex mutex_;
  std::map<Handle, Entry> table_;
  std::uint64_t next_seq_ = 0;
  std::optional<Handle> current_;
};

// Stores the stage (fingerprint and name from the remote key) and waits for the
// user's answer: true when accepted; a dropped decision reads as a rejection.
boost::asio::awaitable<bool> start_sas(PairingManager& m, Handle h, RemoteInfo remote);

}  // namespace vantor::engine::pairing_mgr
