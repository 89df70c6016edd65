#pragma once
// What the engine does with discovery when it opens: start the built-in backend and
// the service (or run on without LAN discovery, with one warning), and drain the
// service's events into the peers' stored mDNS addresses.
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "discovery/service.hpp"
#include "dbq/dbq.hpp"

namespace vantor::discovery {

inline constexpr std::string_view ENGINE_LOG = "vantor_core::engine";

// The built-in backend and the service over it; none, after the warning "LAN discovery
// is unavailable: ...", when either cannot start. Call it on a thread of the engine's
// network namespace (the responder's sockets are made here).
std::optional<service::Started> start_builtin(rt::Runtime& rt, std::uint16_t port, SecretArray<32> own_secret,
                                              std::vector<service::PeerSecret> peers);

// Found replaces the peer's addresses of source mdns, Lost deletes them; ends when the
// channel closes. A failed write is dropped: the next announcement brings it again.
boost::asio::awaitable<void> db_events(rt::Runtime& rt, engine::dbq::DbRunner db,
                                       rt::Receiver<service::DiscoveryEvent> events);

}  // namespace vantor::discovery
