/*
 * Removes from a configuration the peer relays whose host is neither confirmed nor used by our own
 * relays, passing a refused host to the hook on its first report.
 */
#include "engine/dialer/supplied_relay.hpp"

#include <algorithm>

#include "relay_client/url.hpp"

namespace vantor::engine::dialer {

std::set<std::string> own_relay_hosts(const store::RelayConfiguration& config) {
  std::set<std::string> out;
  for (const auto& r : config.relays)
    if (auto host = relay_client::relay_host(r.url)) out.insert(*host);
  return out;
}

bool supplied_relay_allowed(const SuppliedRelayPolicy& policy, const std::set<std::string>& own_hosts,
                            const store::PeerRelay& row) {
  const auto host = relay_client::relay_host(row.relay.url);
  // Without a host there is nothing to check or report, so the row is refused silently.
  if (!host) return false;
  if (policy.is_confirmed && policy.is_confirmed(*host)) return true;
  if (own_hosts.count(*host) != 0) return true;
  // Asked only once both checks have failed, so accepted hosts are never reported; repeats are
  // refused without calling the hook.
  if (policy.first_report && policy.first_report(*host) && policy.unconfirmed_hook)
    policy.unconfirmed_hook(*host, row.peer_id);
  return false;
}

void filter_supplied_relays(const SuppliedRelayPolicy& policy, store::RelayConfiguration& config) {
  if (!policy.unconfirmed_hook) return;
  const auto own = own_relay_hosts(config);
  std::erase_if(config.peer_relays, [&](const store::PeerRelay& row) { return !supplied_relay_allowed(policy, own, row); });
}

}  // namespace vantor::engine::dialer
