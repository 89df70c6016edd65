/*
 * Connects the dialer, the pairing engine and the accept loop to the engine record, and keeps the
 * link registry and the dial tasks in step. The start code calls attach while the parts are still
 * outside the record, then moves them in, and only then starts the accept loop. Callbacks hold the
 * record weakly and lock it on each call, so a late call finds nothing and returns a default.
 * Registry changes travel the other way: the table is updated first, then the dialer is woken to
 * read it.
 */
#include "engine/engine_hosts.hpp"

#include <boost/asio/co_spawn.hpp>

#include "clipboard/private_copy.hpp"
#include "clock/timestamp.hpp"
#include "engine/accept/accept.hpp"
#include "engine/dialer/store_host.hpp"
#include "engine/engine_parts.hpp"
#include "engine/net/address_filters.hpp"
#include "engine/peer_view.hpp"
#include "store/addresses.hpp"
#include "util/log.hpp"

namespace vantor::engine::presence {

namespace {
// The dial tasks look again whenever the table changed.
void changed(EngineRecord& e) {
  // Both tests are needed: the record receives its parts only after attach has run, and the dialer
  // itself is created inside attach.
  if (e.parts && e.parts->dialers) e.parts->dialers->links_changed();
}
}  // namespace

// Needs e.parts to be set. The table changes before the wake, so a dial task that looks again
// already sees the new session.
void add_session(EngineRecord& e, const std::string& peer_id, std::uint64_t session_id, bool relayed) {
  peer_links::session_up(*e.parts->presence, peer_id, session_id, relayed);
  changed(e);
}

void remove_session(EngineRecord& e, const std::string& peer_id, std::uint64_t session_id) {
  peer_links::session_down(*e.parts->presence, peer_id, session_id);
  changed(e);
}

bool set_dialing(EngineRecord& e, const std::string& peer_id, bool mark) {
  const bool was_changed = peer_links::set_dialing(*e.parts->presence, peer_id, mark);
  // Setting a mark that already stands wakes nobody: of two calls with true in a row, the second
  // returns false and stops here.
  if (was_changed) changed(e);
  return was_changed;
}

bool is_connected(EngineRecord& e, const std::string& peer_id) {
  return peer_links::has_session(*e.parts->presence, peer_id);
}

std::size_t connected_count(EngineRecord& e) { return peer_links::connected_peers(*e.parts->presence); }

protocol::api::PeerLink link_of(EngineRecord& e, const std::string& peer_id) {
  return presence_of(*e.parts->presence, peer_id);
}

}  // namespace vantor::engine::presence

namespace vantor::engine::hosts {

namespace {

namespace pm = pairing_mgr;
namespace ipcp = protocol::ipc;
using boost::asio::awaitable;

// Carries the pairing manager's notices to local clients and starts the work that follows a
// pairing. Each method locks the record for its own duration and does nothing once the engine is
// gone.
class PairingHostOf final : public pm::PairingHost {
 public:
  explicit PairingHostOf(std::weak_ptr<EngineRecord> e) : engine_(std::move(e)) {}

  void publish_session(const protocol::api::PairingSession& record, bool class_only) override {
    // The last argument is the lowest minor the event is meant for: 3 when class_only is set,
    // otherwise 0, which rules out no minor.
    if (auto e = engine_.lock()) events::publish(*e->events, ipcp::Event{ipcp::PairingSessionChanged{record}}, class_only ? 3 : 0);
  }
  void publish_sas(const pm::SasPrompt& prompt) override {
    auto e = engine_.lock();
    if (!e) return;
    ipcp::PairingSas ev;
    ev.handle = prompt.handle;
    ev.sas = prompt.stage.sas;
    ev.fingerprint = prompt.stage.remote_fingerprint;
    ev.remote_name = prompt.stage.remote_name;
    ev.decision_deadline = prompt.stage.decision_deadline;
    events::publish(*e->events, ipcp::Event{std::move(ev)});
  }
  void publish_finished(const pm::PairingFinished& f) override {
    auto e = engine_.lock();
    if (!e) return;
    ipcp::PairingFinished ev;
    ev.handle = f.handle;
    ev.success = f.success;
    ev.peer_id = f.peer_id;
    ev.error_code = f.error_code;
    // The relay class goes out only with PairingExpired and only when one is known; with another
    // error code it stays unset even if f carries one.
    if (f.error_code && *f.error_code == std::uint32_t{protocol::ErrorCode::PairingExpired} &&
        f.relay_class)
      ev.relay_class = static_cast<std::uint8_t>(*f.relay_class);
    events::publish(*e->events, ipcp::Event{std::move(ev)});
  }
  void clear_private_copy(const pm::Handle& handle) override {
    auto e = engine_.lock();
    if (!e || !e->parts) return;
    auto task = clipboard::engine::clear_private_copy(e->parts->clipboard, handle);
    // This override cannot await, so the clearing runs as its own task. Tracking it lets shutdown
    // cancel it and wait for its end.
    e->track_task(rt::spawn(e->runtime.executor(), std::move(task), "clear private copy"));
  }
  // The id is taken by value because it must outlive the caller's argument across the awaits. The
  // locked handle likewise keeps the record alive until both refreshes are done.
  awaitable<void> on_new_peer(std::string peer_id) override {
    auto e = engine_.lock();
    if (!e || !e->parts) co_return;
    // The dial task comes first, so dialing does not wait for the two awaited refreshes below.
    e->parts->dialers->spawn(peer_id);
    e->parts->dialers->links_changed();
    // Every relay of ours registers the new peer's tokens now, not at the next tick: its
    // first dial through a relay would find nobody listening until then.
    if (e->parts->relays) e->parts->relays->wake->signal();
    co_await peer_table::refresh_discovery_keys(e);
    co_await peer_table::reload(e, peer_id);
  }

 private:
  std::weak_ptr<EngineRecord> engine_;
};

}  // namespace

// Reads p rather than engine->parts, which is still empty here. The hub, endpoint, identity,
// settings, network watch and supplied relay policy must already be in p, since they are copied
// into the setups now.
void attach(const Engine& engine, EngineParts& p, const start::RelayContext& relays) {
  rt::Runtime& rt = engine->runtime;
  // The record owns the parts and these own the callbacks below; a strong handle in a callback
  // would close a cycle, and the record with its engine.lock would never be released.
  std::weak_ptr<EngineRecord> weak = engine;
  auto tls = std::make_shared<const relay_client::RelayTls>(relays.tls);

  dialer::StoreHostSetup setup{p.db, p.network_watch, {}, {}, {}, {}, {}};
  setup.own_static_public = p.identity->static_public;
  setup.supplied = p.supplied_relays;
  setup.is_connected = [weak](const std::string& id) {
    auto e = weak.lock();
    return e && e->parts && presence::is_connected(*e, id);
  };
  // False means no change, and is also the answer while the record has no parts or is already
  // gone.
  setup.set_dialing = [weak](const std::string& id, bool mark) {
    auto e = weak.lock();
    return e && e->parts && presence::set_dialing(*e, id, mark);
  };
  setup.reload_peers_later = [weak](const std::string&) {
    if (auto e = weak.lock()) peer_table::reload_later(e);
  };
  auto host = dialer::make_store_host(rt, std::move(setup));
  dialer::DialerSetup dial{p.hub, host, tls};
  dial.endpoint = p.endpoint;
  p.dialers = std::make_shared<dialer::Dialer>(rt, std::move(dial));

  auto pairing = std::make_shared<pm::PairingEngine>(rt, pairing::sqlite_store::SqlitePairingStore{p.db.db, nullptr});
  pairing->manager = std::make_shared<pm::PairingManager>(std::make_shared<PairingHostOf>(weak));
  auto identity = std::make_shared<pm::Identity>();
  identity->private_key = p.identity->static_private;
  identity->public_key = p.identity->static_public;
  pairing->identity = identity;
  // Runs anew on each call, so a display name or size limit changed after the start is picked up.
  // Without the record, platform, name and client keep their defaults, while the size limit still
  // comes from the captured settings.
  pairing->settings = [weak, settings = p.settings]() {
    session::channel::ChannelConfig c;
    if (auto e = weak.lock()) {
      c.platform = e->platform;
      c.name = *e->display_name.lock_ignoring_poison();
      c.client = e->agent;
    }
    c.max_clipboard_size = settings->max_clipboard_size();
    c.pairing = true;
    return c;
  };
  pairing->relay_tls = relays.tls;
  pairing->invite_addresses = [weak, network = p.network_watch]() {
    auto e = weak.lock();
    if (!e) return std::vector<SocketAddr>{};
    // The network lock lasts only for this statement; the addresses are then worked out from the
    // copied interface list.
    auto interfaces = network->lock_ignoring_poison()->interfaces();
    return net::invite_addresses(e->local_address, interfaces);
  };
  pairing->own_addresses = [network = p.network_watch]() { return network->lock_ignoring_poison()->own_addresses(); };
  pairing->track_task = [weak](rt::TaskHandle h) {
    if (auto e = weak.lock()) e->track_task(std::move(h));
  };
  pairing->permits.emplace(p.accept_permits);
  p.pairing = pairing;
}

namespace {

constexpr std::string_view LOG = "vantor_core::engine::accept";

// A source worth a row: one a dial could use.
bool dialable(const SocketAddr& a) {
  // An IPv4 link-local source is refused while an IPv6 one passes, as the last test applies only
  // when is_v6 is false. Port 0 fails whatever the address.
  return a.port != 0 && !net::is_unspecified(a) && !net::is_multicast(a) && !(!a.is_v6 && net::is_link_local(a));
}

boost::asio::awaitable<void> record_observed(rt::Runtime& rt, dbq::DbRunner db, std::string peer, SocketAddr source) {
  // The time is read when the job is built, so waiting for the database does not shift the moment
  // of the sighting.
  auto job = [peer, source, at = static_cast<std::int64_t>(clock::now_unix_ms())](state::OpenedDb& d) {
    return store::record_observed_source(d.connection, peer, source, at);
  };
  auto written = co_await dbq::run_write(rt, std::move(db), std::move(job));
  // Unwritten, it only costs a way back to the peer until its next session.
  if (!written) log::debug(LOG, "observed address not recorded", {{"error", written.error().fmt()}});
}

}  // namespace

// Call it only after attach has run and the record has taken its parts: it reads engine->parts and
// hands p.pairing to the loop.
rt::TaskHandle spawn_accept_loop(const Engine& engine) {
  auto& p = *engine->parts;
  accept::AcceptSetup setup{p.endpoint, p.accept_permits, p.shutdown.subscribe(), p.hub,
                            pm::inviter_sessions(p.pairing)};
  // Captures the runtime and a database runner instead of the engine handle, so the loop's setup
  // does not keep the record alive through this hook.
  setup.observed = [&rt = engine->runtime, db = p.db](const std::string& peer, const SocketAddr& source) {
    if (!dialable(source)) return;
    // The hook is an ordinary function, so the write is spawned and the accept loop goes on
    // without waiting for it.
    boost::asio::co_spawn(rt.executor(), record_observed(rt, db, peer, source), rt.supervised("record observed"));
  };
  return accept::spawn_accept_loop(engine->runtime, std::move(setup));
}

}  // namespace vantor::engine::hosts
