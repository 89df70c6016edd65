#pragma once
// Which relays a peer supplied at pairing this device will actually connect to. A
// supplied URL comes from the peer: taken as it is, it would let that peer make this
// device open TLS connections to any host, loopback and LAN included. With the
// engine's unconfirmed-relay hook installed, only hosts that are confirmed or that our
// own relays use pass; every other host is reported once and skipped.
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "store/relays.hpp"

namespace vantor::engine::dialer {

// The relay registry's two questions, and the engine's hook; the relay manager fills
// them in. Without a hook every supplied relay is kept.
struct SuppliedRelayPolicy {
  std::function<bool(std::string_view host)> is_confirmed;
  std::function<bool(std::string_view host)> first_report;  // true only the first time a host is seen
  std::function<void(const std::string& host, const std::string& peer_id)> unconfirmed_hook;
};

// The hosts (relay_client::relay_host) of our own relays; URLs without one add nothing.
std::set<std::string> own_relay_hosts(const store::RelayConfiguration& config);

bool supplied_relay_allowed(const SuppliedRelayPolicy& policy, const std::set<std::string>& own_hosts,
                            const store::PeerRelay& row);

// The configuration with the supplied relays that `supplied_relay_allowed` refuses
// taken out (all kept when the policy has no hook).
void filter_supplied_relays(const SuppliedRelayPolicy& policy, store::RelayConfiguration& config);

}  // namespace vantor::engine::dialer
