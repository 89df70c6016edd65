#pragma once
// Reading a relay's live state out of the listener table: the record clients see, the
// connection state and failure reason alone, and the health figures token renewal
// acts on. None of them fails: a key without a listener reads as disconnected, no
// reason, no failures.
#include <cstdint>
#include <optional>

#include "engine/relay/tables.hpp"

namespace vantor::engine::relay {

// The provision state shows only for a provisioned relay configured here.
RelayStatus status_entry(const RelayKey& key, const ListenerEntry& entry, protocol::api::ProvisionState provision);

protocol::api::RelayConnection connection_state_of(ListenerTable& table, const RelayKey& key);
std::optional<protocol::api::RelayFailure> failure_reason_of(ListenerTable& table, const RelayKey& key);

struct LinkHealth {
  bool connected = false;
  bool token_refused = false;  // the relay answered the last connection with HTTP 401
  std::uint32_t failures = 0;  // failed control connections since the last good one
  bool operator==(const LinkHealth&) const = default;
};
LinkHealth status_of(ListenerTable& table, const RelayKey& key);

// Engine shutdown: every listener stops, and the table stays empty.
void connections_clear(ListenerTable& table);

}  // namespace vantor::engine::relay
