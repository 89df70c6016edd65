#pragma once
// The parts a running engine holds, in the order the engine builds them. Kept out of
// engine.hpp so that its includers do not pull in every subsystem.
#include <memory>
#include <optional>

#include "clipboard/engine.hpp"
#include "dbq/dbq.hpp"
#include "engine/dialer/dialer.hpp"
#include "engine/dialer/supplied_relay.hpp"
#include "engine/discovery_link.hpp"
#include "engine/net/local_addresses.hpp"
#include "engine/pairing_mgr/pairing_engine.hpp"
#include "engine/peer_links.hpp"
#include "engine/peer_table.hpp"
#include "engine/reconcile.hpp"
#include "engine/relay/context.hpp"
#include "engine/stores/engine_stores.hpp"
#include "keystore_os/timed.hpp"
#include "rt/semaphore.hpp"
#include "rt/watch.hpp"
#include "session/hub.hpp"
#include "settings/settings.hpp"
#include "transfer/engine.hpp"
#include "transport/quic.hpp"

namespace vantor::engine {

struct EngineParts {
  EngineParts(rt::Runtime& rt, store::StateDb db)
      : db{std::move(db), std::nullopt},
        shutdown(rt.executor(), false),
        stop(rt.executor(), false),
        accept_permits(rt.executor(), relay::ACCEPT_PERMITS) {}

  std::shared_ptr<session::hub::DeviceIdentity> identity;
  dbq::DbRunner db;
  std::shared_ptr<settings::Settings> settings;
  std::shared_ptr<keystore_os::TimedKeyStore> key_store;
  session::hub::HubHandle hub;
  std::shared_ptr<rt::Answer<bool>> hub_stopped;
  transfer::engine::EnginePtr transfers;
  clipboard::engine::EnginePtr clipboard;
  Mutexed<std::shared_ptr<discovery_link::Service>> discovery{"discovery slot mutex"};
  net::SharedLocalInterfaces network_watch;
  std::optional<std::chrono::milliseconds> network_poll;
  transport::quic::Endpoint endpoint;
  std::shared_ptr<pairing_mgr::PairingEngine> pairing;
  std::shared_ptr<dialer::Dialer> dialers;
  relay::ContextPtr relays;
  // Which relays that peers supplied this device uses: the refresh and the dial tasks
  // apply the same policy.
  std::shared_ptr<relay::ConfirmedRelays> confirmed_relays;
  dialer::SuppliedRelayPolicy supplied_relays;
  rt::WatchSender<bool> shutdown;  // true once shutdown began
  rt::WatchSender<bool> stop;      // a client asked a background engine to stop
  rt::Semaphore accept_permits;
  std::shared_ptr<peer_links::PeerLinks> presence;
  std::shared_ptr<reconcile::Cache> reconcile;
  std::shared_ptr<peer_table::PeerTable> peers;
};

}  // namespace vantor::engine
