#pragma once
// The relays this device is reached through and reaches its peers by. URLs designate
// the same relay when they are byte-equal or share their normalised form; at most one
// relay is shared with peers, and every change to what peers know of it advances the
// own secrets sequence. Tokens and rendezvous keys are sealed at rest.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/open.hpp"
#include "store/common.hpp"

namespace vantor::store {

struct RelayRow {
  std::int64_t id = 0;
  std::string url;
  bool shared = false;
  bool provisioned = false;
  std::optional<std::int64_t> token_expires_at;  // Unix seconds
};

struct ConfiguredRelay {
  std::string url;
  SecretBytes access_token;
  bool shared = false;
  bool provisioned = false;
  std::optional<std::int64_t> token_expires_at;
};

struct PeerRelay {
  std::string peer_id;
  ConfiguredRelay relay;
};

struct PeerRendezvousKey {
  std::string peer_id;
  SecretKey32 key;
};

struct RelayConfiguration {
  std::vector<ConfiguredRelay> relays;  // id order
  std::vector<PeerRelay> peer_relays;   // trusted peers by paired_at, peer_id
  std::vector<PeerRendezvousKey> rendezvous_keys;
};

struct RelayOverviewEntry {
  std::string url;
  bool shared = false;
  bool provisioned = false;
  std::optional<std::string> supplied_by;  // the peer that supplied it; none for our own
};

// Every row designating the URL, in id order.
DbResult<std::vector<RelayRow>> list_relays(Connection& c, std::string_view url);
// The byte-equal row, else the lowest-id designating row.
DbResult<std::optional<RelayRow>> relay_by_url(Connection& c, std::string_view url);
// shared: none keeps the stored flag. True when peers must be told (the sequence advanced).
DbResult<bool> add_relay(state::OpenedDb& db, std::string_view url, ByteView access_token,
                         std::optional<bool> shared, std::int64_t added_at);
// None when nothing designates the URL; else whether a removed row was shared.
DbResult<std::optional<bool>> remove_relay(Connection& c, std::string_view url);
// Secrets that do not open are left out, never reported.
DbResult<RelayConfiguration> relay_configuration(state::OpenedDb& db);
// The same with only this peer's rows among the peers' (its supplied relay and its
// rendezvous key): all one dial needs, without opening every peer's secrets.
DbResult<RelayConfiguration> relay_configuration_for(state::OpenedDb& db, std::string_view peer_id);
DbResult<std::vector<RelayOverviewEntry>> relay_overview(Connection& c);

}  // namespace vantor::store
