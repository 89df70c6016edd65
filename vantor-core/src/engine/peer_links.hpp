#pragma once
// The engine's link table: per peer, its live sessions, those of them that run through
// a relay, and the link value that stands while no session is live. One mutex guards
// the whole table.
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "protocol/api_records.hpp"
#include "util/named_mutex.hpp"

namespace vantor::engine::peer_links {

struct Entry {
  std::set<std::uint64_t> live;     // session ids
  std::set<std::uint64_t> relayed;  // the live sessions that run through a relay
  protocol::api::PeerLink stored = protocol::api::PeerLink::offline;  // offline or connecting
};

// By peer id.
using LinkTable = Mutexed<std::map<std::string, Entry, std::less<>>>;

}  // namespace vantor::engine::peer_links
