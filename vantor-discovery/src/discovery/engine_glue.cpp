/*
 * Ties LAN discovery to the engine: start_builtin() starts the mDNS backend and passes its browse
 * channel on to the service, and db_events() turns the peers found and lost into writes to the
 * address store.
 */
#include "discovery/engine_glue.hpp"

#include "discovery/backend.hpp"
#include "store/addresses.hpp"
#include "util/log.hpp"

namespace vantor::discovery {

using boost::asio::awaitable;

// A failure of either start is logged as a warning and comes back as none.
std::optional<service::Started> start_builtin(rt::Runtime& rt, std::uint16_t port, SecretArray<32> own_secret,
                                              std::vector<service::PeerSecret> peers) {
  auto backend = backend::run(rt);
  if (!backend) {
    log::warn(ENGINE_LOG, "LAN discovery is unavailable: " + backend.error().display());
    return std::nullopt;
  }
  auto started = service::start(rt, std::move(backend->backend), std::move(backend->browse), port,
                                std::move(own_secret), std::move(peers));
  if (!started) {
    log::warn(ENGINE_LOG, "LAN discovery is unavailable: " + started.error().display());
    return std::nullopt;
  }
  return std::move(*started);
}

// Each write is awaited before the next event is received, so a Found followed by a Lost reaches
// the store in that order. Ends when the channel closes.
awaitable<void> db_events(rt::Runtime& rt, engine::dbq::DbRunner db, rt::Receiver<service::DiscoveryEvent> events) {
  for (;;) {
    auto ev = co_await events.receive();
    if (!ev) co_return;
    // A failed write is dropped: the peer's next announcement brings the addresses again.
    if (auto* found = std::get_if<service::event::Found>(&*ev)) {
      auto job = [peer = found->peer_id, addrs = found->addresses](state::OpenedDb& d) {
        return store::replace_mdns_addresses(d.connection, peer, addrs);
      };
      auto done = co_await engine::dbq::run_write(rt, db, std::move(job));
      if (!done) continue;
    } else {
      // Whatever is not Found must be Lost: std::get throws on another kind.
      auto job = [peer = std::get<service::event::Lost>(*ev).peer_id](state::OpenedDb& d) {
        return store::clear_mdns_addresses(d.connection, peer);
      };
      auto done = co_await engine::dbq::run_write(rt, db, std::move(job));
      if (!done) continue;
    }
  }
}

}  // namespace vantor::discovery
