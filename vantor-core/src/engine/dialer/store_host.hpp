#pragma once
// The dial tasks' host over the engine's own parts: state.db through the job queue,
// the network source, the relay registry and the peer-link callbacks the engine
// runtime supplies.
#include <functional>
#include <memory>
#include <string>

#include "dbq/dbq.hpp"
#include "engine/dialer/dialer.hpp"
#include "engine/dialer/supplied_relay.hpp"
#include "engine/net/local_addresses.hpp"
#include "engine/relay/plan.hpp"
#include "noise/noise.hpp"
#include "store/relays.hpp"

namespace vantor::engine::dialer {

struct StoreHostSetup {
  dbq::DbRunner db;
  net::SharedLocalInterfaces network;
  noise::PublicKey own_static_public{};
  SuppliedRelayPolicy supplied;  // see supplied_relay_policy
  std::function<bool(const std::string& peer_id)> is_connected;
  std::function<bool(const std::string& peer_id, bool mark)> set_dialing;
  std::function<void(const std::string& peer_id)> reload_peers_later;
};

// The registry's two questions and the engine's hook (none: supplied relays unfiltered).
SuppliedRelayPolicy supplied_relay_policy(
    std::shared_ptr<relay::ConfirmedRelays> registry,
    std::function<void(const std::string& host, const std::string& peer_id)> unconfirmed_hook);

// The relay plan of one pass from the configuration as the store read it: supplied
// relays filtered, then the peer's relays and token. None when nothing can be tried.
std::optional<RelayPlan> relay_plan_from(store::RelayConfiguration config, const SuppliedRelayPolicy& policy,
                                         const noise::PublicKey& own_static_public, const std::string& peer_id);

std::shared_ptr<DialerHost> make_store_host(rt::Runtime& rt, StoreHostSetup setup);

// What the dialer asks of the network source, on the blocking pool; empty when the job
// could not finish. The pairing join orders link addresses by the same list.
boost::asio::awaitable<std::vector<SocketAddr>> own_addresses(rt::Runtime& rt, net::SharedLocalInterfaces network);

}  // namespace vantor::engine::dialer
