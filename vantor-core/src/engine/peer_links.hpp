#pragma once
// The engine's link table: per peer, its live sessions, those of them that run through
// a relay, and whether a dial to it is running. Writers are the session-event pump and
// the dialer; every change advances a counter that waiting tasks (the dialer) watch.
// An entry exists exactly while the peer has a live session or a running dial. One
// mutex guards the table, held only for the lookup and update, never across a wait
// or a call out; a holder that failed leaves data that is still used.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "rt/watch.hpp"
#include "util/named_mutex.hpp"

namespace vantor::engine::peer_links {

struct PeerLinkEntry {
  std::set<std::uint64_t> sessions;  // live session ids
  std::set<std::uint64_t> relayed;   // the live sessions that run through a relay
  bool dialing = false;
};

class PeerLinks {
 public:
  explicit PeerLinks(const rt::Executor& ex) : changes_(ex, 0) {}
  // Sees each change after this call, as the latest counter value.
  rt::WatchReceiver<std::uint64_t> subscribe() const { return changes_.subscribe(); }
  // Advances the counter and wakes every receiver.
  void notify_change() { changes_.set(changes_.get() + 1); }

  Mutexed<std::map<std::string, PeerLinkEntry, std::less<>>> links{"peer links"};

 private:
  rt::WatchSender<std::uint64_t> changes_;
};

// A session came up: the entry is created when absent; notifies.
void session_up(PeerLinks& t, std::string_view peer_id, std::uint64_t session_id, bool relayed);
// A session ended: the entry goes once nothing is live and no dial runs; notifies
// also when the peer had no entry.
void session_down(PeerLinks& t, std::string_view peer_id, std::uint64_t session_id);
// True when the flag changed (and only then it notifies).
bool set_dialing(PeerLinks& t, std::string_view peer_id, bool dialing);
bool has_session(PeerLinks& t, std::string_view peer_id);
// Peers with at least one live session.
std::size_t connected_peers(PeerLinks& t);
inline void notify_change(PeerLinks& t) { t.notify_change(); }

}  // namespace vantor::engine::peer_links
