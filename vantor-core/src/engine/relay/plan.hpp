#pragma once
// The relay plan: at which relays this device listens, with which credential, and the
// rendezvous tokens it registers at each. Built afresh on every refresh from what
// state.db holds: every relay configured here gets the tokens of every trusted peer
// with a rendezvous key; a relay a peer supplied gets only that peer's tokens.
//
// Trust: supplied relays come from peers; the engine's host filter (when installed)
// decides which of them we connect to before the plan is built. Access tokens and
// rendezvous tokens in the plan wipe themselves on release.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/relay/rendezvous.hpp"
#include "store/relays.hpp"
#include "util/named_mutex.hpp"

namespace vantor::engine::relay {

// Names one relay listener: the URL exactly as stored, and the peer that supplied the
// relay (none for a relay configured on this device).
struct RelayKey {
  std::string url;
  std::optional<std::string> supplied_by;
  bool operator==(const RelayKey&) const = default;
};

struct RelayKeyHash {
  std::size_t operator()(const RelayKey& k) const noexcept;
};

struct PlanEntry {
  SecretBytes access_token;
  TokenList tokens;  // ascending byte order, duplicates kept
};

using ListenPlan = std::unordered_map<RelayKey, PlanEntry, RelayKeyHash>;

// Drops the supplied relays that this device must not connect to. The engine installs
// one only when it holds a relay-host hook; without one every supplied relay passes.
using SuppliedRelayFilter = std::function<void(store::RelayConfiguration&)>;

// `config` is the configuration after the host filter; `hour` is read once per refresh.
ListenPlan listen_tokens(std::string_view own_id, const store::RelayConfiguration& config, std::uint64_t hour);

// Byte order of two tokens, for sorting (not secret-dependent in any way that matters:
// the order is registered at the relay as it is).
bool token_less(const RendezvousToken& a, const RendezvousToken& b);

// The hosts ("wss://host[:port]") whose relays peers may supply, and the hosts already
// reported once as unconfirmed. Both only grow; each has its own mutex, held for one
// lookup or insert.
class ConfirmedRelays {
 public:
  explicit ConfirmedRelays(const std::set<std::string>& confirmed = {})
      : confirmed_("confirmed relay hosts", confirmed.begin(), confirmed.end()) {}
  bool contains(std::string_view host);
  // True the first time a host is reported; false on every later call with it.
  bool report(std::string_view host);
  // Notes the host a peer supplies. When it differs from every host expected (the one
  // last noted for that peer, this device's own relay hosts and the confirmed ones),
  // gives what was expected: the peer's last host, else ours and the confirmed ones,
  // separated by ", ". Where none is expected (a first relay, no relay of our own)
  // nothing differs.
  std::optional<std::string> note_supplied(std::string_view peer_id, std::string_view host,
                                           const std::set<std::string>& own_hosts);

 private:
  Mutexed<std::set<std::string, std::less<>>> confirmed_;
  Mutexed<std::set<std::string, std::less<>>> reported_{"reported relay hosts"};
  Mutexed<std::map<std::string, std::string, std::less<>>> supplied_{"supplied relay hosts"};
};

}  // namespace vantor::engine::relay
