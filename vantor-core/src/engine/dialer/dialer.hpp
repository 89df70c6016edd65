#pragma once
// The dialer keeps every paired peer reachable: one task per trusted peer that, while
// the peer has no live session, reads its stored addresses, tries them one after
// another over QUIC (10 s to connect, then 15 s for the session handshake), then
// meets the peer at a relay, and hands every authenticated session to the session hub.
// Between failed passes it backs off, from about 1 s up to 60 s, with jitter.
//
//   pass: own addresses -> stored addresses -> order_candidates -> relay plan
//         -> direct attempts, one by one -> relay targets, one by one -> wait
//
// Silent by design: failures only choose between the next address, the relay and the
// back-off; the timing events are the only trace. Addresses and relay plans come from
// our own store; the peer proves who it is in the session handshake.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "relay_client/connect.hpp"
#include "relay_client/tls.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "session/hub.hpp"
#include "store/addresses.hpp"
#include "transport/quic.hpp"
#include "util/named_mutex.hpp"
#include "util/socket_addr.hpp"

namespace vantor::rt {
template <class T>
class Inbox;
}

namespace vantor::engine::dialer {

inline constexpr std::chrono::seconds CONNECT_LIMIT{10};
inline constexpr std::chrono::seconds RENDEZVOUS_LIMIT{40};
inline constexpr std::chrono::seconds PEER_ARRIVED_LIMIT{25};
inline constexpr std::chrono::seconds SETTLED_WAIT{10};
inline constexpr std::chrono::seconds NO_ADDRESS_WAIT{60};

// Where to meet the peer: its supplied relay first, then our own, all with one token.
struct RelayPlan {
  std::vector<relay_client::RelayTarget> targets;
  protocol::relay::Token token;
};

enum class Trust : std::uint8_t { trusted, not_trusted };

// What the dial tasks need of the engine. Database calls run as jobs; the peer-link
// calls only touch the engine's table under its lock.
class DialerHost {
 public:
  virtual ~DialerHost() = default;
  // A database failure answers trusted: only a definite "no such trusted peer" ends a task.
  virtual boost::asio::awaitable<Trust> trust(std::string peer_id) = 0;
  // None when the store failed.
  virtual boost::asio::awaitable<std::optional<std::vector<store::PeerAddress>>> peer_addresses(std::string peer_id) = 0;
  virtual boost::asio::awaitable<void> record_address_success(std::string peer_id, SocketAddr address,
                                                              std::int64_t at_unix_ms) = 0;
  virtual boost::asio::awaitable<std::vector<SocketAddr>> own_addresses() = 0;
  // None when nothing can be tried through a relay (no rendezvous key, no relay, the
  // configuration unreadable). Supplied relays are filtered already.
  virtual boost::asio::awaitable<std::optional<RelayPlan>> relay_plan(std::string peer_id) = 0;
  virtual bool is_connected(const std::string& peer_id) = 0;
  // True when the mark changed.
  virtual bool set_dialing(const std::string& peer_id, bool mark) = 0;
  virtual void reload_peers_later(const std::string& peer_id) = 0;
};

struct DialerSetup {
  session::hub::HubHandle hub;
  std::shared_ptr<DialerHost> host;
  std::shared_ptr<const relay_client::RelayTls> relay_tls;  // none: no relay phase
  std::vector<std::uint8_t> relay_majors{1};                // offered as "vantor.v<major>"
  // Our listening socket: direct dials leave from it, so the peer learns where to dial
  // us back. None: each dial from a socket of its own.
  transport::quic::Endpoint endpoint{};
};

// The engine's dial registry and the signals every dial task listens to.
class Dialer : public std::enable_shared_from_this<Dialer> {
 public:
  Dialer(rt::Runtime& rt, DialerSetup setup);
  ~Dialer();

  // Starts the peer's task, or wakes the one that runs (a wake-up is stored once and
  // absorbs further ones until it is used). Does nothing once stopped.
  void spawn(const std::string& peer_id);
  // The peer-link table changed: every waiting task looks again.
  void links_changed();
  // Every running task gets one wake-up, stored as spawn stores it: a task backing off
  // tries again at once (the network changed, say).
  void wake_all();
  // Engine stop: tasks end at their next step, and spawn starts nothing.
  void stop();
  // Engine stop, later: every task's handle, taken out of the registry, for the engine
  // to abort and wait for (an attempt in progress would otherwise run to its limit).
  std::vector<rt::TaskHandle> take_tasks();
  // Whether the peer's task is running (tests, status).
  bool is_running(const std::string& peer_id) const;
  // The peer's task, finished or not (tests).
  std::optional<rt::TaskHandle> task_of(const std::string& peer_id) const;

  struct Entry;

 private:
  rt::Runtime& rt_;
  DialerSetup setup_;
  struct Registry {
    std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries;  // finished entries stay until replaced
    bool stopped = false;
  };
  mutable Mutexed<Registry> registry_{"dial registry mutex"};
};

// The offered subprotocols: majors from highest to lowest, without duplicates.
std::vector<std::string> relay_offer(std::vector<std::uint8_t> majors);

}  // namespace vantor::engine::dialer
