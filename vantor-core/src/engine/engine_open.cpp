// Engine start: claim the state directory, then build every part in a fixed order
// (display name, settings, incoming directory, session hub, transfer engine and its
// start-up reconciliation, clipboard engine, QUIC endpoint, discovery, network watch,
// relay TLS), put them into the record, start the tasks and dial the trusted peers.
// Until the record exists a failure drops what was built; the caller then closes
// state.db and lets go of engine.lock.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "clipboard/engine_state.hpp"
#include "config/device_name.hpp"
#include "crypto/derive.hpp"
#include "engine/dialer/store_host.hpp"
#include "engine/engine.hpp"
#include "engine/engine_hosts.hpp"
#include "engine/engine_parts.hpp"
#include "engine/network_monitor.hpp"
#include "engine/peer_table.hpp"
#include "engine/provision/refresh_map.hpp"
#include "engine/pumps.hpp"
#include "engine/reconcile.hpp"
#include "engine/relay/refresh.hpp"
#include "engine/settings_change.hpp"
#include "relay_client/url.hpp"
#include "rt/oneshot.hpp"
#include "session/sqlite_store.hpp"
#include "state/files.hpp"
#include "state/integrity.hpp"
#include "settings/settings_store.hpp"
#include "store/meta.hpp"
#include "store/peers.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"

namespace vantor::engine {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr std::string_view LOG = "vantor_core::engine";
constexpr auto KEY_STORE_LIMIT = std::chrono::seconds(5);
constexpr auto SYSTEM_POLL = std::chrono::seconds(5);
constexpr std::size_t CLIPBOARD_SEEN = 1024;

StartError blocking_failed() { return StartError::of_state(state::StateError::io_other(dbq::BLOCKING_TASK_FAILED)); }

// The transfer engine's failure keeps the state.db error it met, so that a damaged
// database reads as damaged whichever part ran into it.
StartError transfer_failed(const EngineError& e) {
  std::optional<state::StateError> beneath;
  if (const auto* s = e.state_error()) beneath = *s;
  else if (const auto* d = e.db_error()) beneath = state::StateError::database(*d);
  return StartError::of(StartError::Kind::Transfer, e.fmt(), std::move(beneath));
}

// The full check of state.db, once per start, after the engine is ready. Aborted with
// the engine's tasks, it stops the check too: the frame's guard raises the flag that
// SQLite polls, so a long check never holds up the engine's stop.
awaitable<void> check_state_db(rt::Runtime& rt, std::filesystem::path db_path,
                               std::shared_ptr<state::DamageLatch> latch) {
  using Checked = Result<std::optional<state::DbError>, state::StateError>;
  struct StopOnExit {
    std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
    ~StopOnExit() { flag->store(true); }
  } stop;
  const auto ex = co_await asio::this_coro::executor;
  auto [reply, answer] = rt::oneshot<Checked>(ex);
  // Not rt::blocking: its wait cannot be cancelled, and the stop must reach the check.
  auto job = [db_path, flag = stop.flag, reply = std::move(reply)]() mutable {
    try {
      reply.send(state::check_integrity(db_path, *flag));
    } catch (const std::exception&) {
      // The reply goes unanswered: the check is skipped.
    }
  };
  asio::post(rt.blocking_executor(), std::move(job));
  auto checked = co_await answer.get();
  if (!checked) co_return;
  if (!*checked) {
    log::debug(LOG, "the state.db check did not run to its end", {{"error", checked->error().fmt()}});
    co_return;
  }
  if (auto& found = **checked) latch->trip(std::move(*found));
}

}  // namespace

// Friend of the record: fills what only the open may fill.
struct EngineOpen {
  static awaitable<Result<Engine, StartError>> open(rt::Runtime& rt, StartOptions opts, store::StateDb db,
                                                   events::EventHubPtr hub, std::shared_ptr<Conditions> conditions,
                                                   std::shared_ptr<keystore_os::TimedKeyStore> key_store,
                                                   std::optional<state::EngineLock>& lock_slot,
                                                   keystore::DeviceKeys keys);
};

awaitable<Result<Engine, StartError>> EngineOpen::open(rt::Runtime& rt, StartOptions opts, store::StateDb db,
                                                      events::EventHubPtr hub, std::shared_ptr<Conditions> conditions,
                                                      std::shared_ptr<keystore_os::TimedKeyStore> key_store,
                                                      std::optional<state::EngineLock>& lock_slot,
                                                      keystore::DeviceKeys keys) {
  // Only the desktop host is built; the others keep their seams for later.
  if (opts.host != Host::Desktop)
    co_return unexpected(StartError::of_state(state::StateError::io_other("only the desktop host is available")));

  auto record = std::make_shared<EngineRecord>(rt);
  record->agent = opts.agent;
  record->platform = opts.platform;
  record->event_buffer_limit = opts.event_buffer_limit.value_or(ipc::DEFAULT_EVENT_BUFFER_LIMIT);
  record->host = opts.host;
  record->daemon = opts.daemon;
  record->state_dir = opts.state_dir;
  record->events = hub;
  record->conditions = conditions;
  record->damage = db.damage();
  db.damage()->on_trip([latch = std::weak_ptr<state::DamageLatch>(db.damage())] {
    const auto held = latch.lock();
    const auto e = held ? held->error() : std::nullopt;
    if (!e) return;
    const auto* d = e->db_error();
    log::warn(LOG, "state.db is damaged; the engine no longer reads or writes it",
              {{"error", e->fmt()}, {"sqlite_code", d ? d->extended_code : 0}});
  });

  auto parts = std::make_unique<EngineParts>(rt, db);
  EngineParts& p = *parts;
  p.key_store = key_store;
  p.db.observer = [c = conditions](bool ok) { c->set(Condition::storage_failure, !ok); };

  // Step 2: identity.
  p.identity = std::make_shared<session::hub::DeviceIdentity>();
  p.identity->static_private = keys.identity_private;
  p.identity->static_public = keys.identity_public;
  record->peer_id = crypto::peer_id(keys.identity_public);
  record->fingerprint = crypto::fingerprint(keys.identity_public);
  const std::string default_name = config::sanitize_device_name(opts.device_name, 64);

  // Step 3: display name, stored on the first start.
  auto name_job = [default_name](state::OpenedDb& d) {
    return store::display_name_with_default(d.connection, default_name);
  };
  auto name = co_await dbq::run_write(rt, p.db, std::move(name_job));
  if (!name) co_return unexpected(StartError::of_state(std::move(name).error()));
  *record->display_name.lock_ignoring_poison() = *name;

  // Steps 4 to 7: settings and the incoming directory.
  settings::SettingsStorePtr settings_store =
      opts.settings_store ? opts.settings_store : std::make_shared<settings::SqliteSettingsStore>(db);
  auto load_job = [settings_store] { return settings_store->load_all(); };
  auto loaded = co_await rt::blocking(rt, std::move(load_job));
  if (!loaded) co_return unexpected(blocking_failed());
  if (!*loaded) co_return unexpected(StartError::of_state(std::move(*loaded).error()));
  settings::ValueMap stored;
  for (auto& [id, value] : (*loaded)->entries) stored.emplace(id, std::move(value));
  const settings::IncomingDir engine_incoming{(opts.state_dir / "incoming").string(), false};
  std::optional<settings::IncomingDir> incoming_override;
  if (opts.incoming_dir) incoming_override = settings::IncomingDir{opts.incoming_dir->string(), false};
  p.settings = std::make_shared<settings::Settings>(rt.executor(), engine_incoming, settings_store, std::move(stored),
                                                    incoming_override);
  auto incoming = p.settings->incoming_dir();
  // Rows must be able to name the directory, and received files must not land where
  // other programs read settings. A stored choice gives way to the engine's own; a
  // start option, or the engine's own, ends the start.
  auto refusal_job = [path = incoming.path, own = engine_incoming.path]() -> std::optional<std::string> {
    if (!unicode::is_valid_utf8(path)) return std::string("the incoming directory path is not valid UTF-8");
    if (settings::refused_incoming_dir(path, own))
      return "the incoming directory" + std::string(settings::PROTECTED_DIR_SUFFIX);
    return std::nullopt;
  };
  auto refusal = co_await rt::blocking(rt, std::move(refusal_job));
  if (!refusal) co_return unexpected(blocking_failed());
  if (*refusal) {
    const auto source = p.settings->get(settings::INCOMING_DIR);
    if (!source || source->second != settings::SettingSource::Stored)
      co_return unexpected(
          StartError::of_state(state::StateError::io(IoError::with_message(IoKind::invalid_input, **refusal))));
    log::warn(LOG, "the stored incoming directory is refused; the engine's own applies", {{"reason", **refusal}});
    p.settings->with_maps([](settings::Settings::Maps& m) { m.stored.erase(settings::INCOMING_DIR); });
    incoming = p.settings->incoming_dir();
  }
  const auto incoming_setting = p.settings->get(settings::INCOMING_DIR);
  if (!incoming_setting || incoming_setting->second != settings::SettingSource::Stored) {
    auto mkdir_job = [path = incoming.path]() -> std::optional<std::string> {
      std::error_code ec;
      std::filesystem::create_directories(path, ec);
      if (ec) return ec.message();
      return std::nullopt;
    };
    auto made = co_await rt::blocking(rt, std::move(mkdir_job));
    if (!made) co_return unexpected(blocking_failed());
    if (*made) co_return unexpected(StartError::of_state(state::StateError::io_other(**made)));
  }

  // Steps 10 and 11: the session hub with its store and peer-change channel.
  auto peer_changes = stores::TrustChangeInbox::unbounded(rt.executor());
  auto hub_store = std::make_shared<stores::EngineStores>(std::make_shared<session::sqlite_store::SessionStore>(db),
                                                          peer_changes);
  auto slot = std::make_shared<session::hub::TransferSlot>();
  session::hub::LocalParams params;
  params.platform = opts.platform;
  params.name = *name;
  params.client = opts.agent;
  params.max_clipboard_size = p.settings->max_clipboard_size();
  auto started_hub = session::hub::start(rt, session::hub::HubSetup{params, record->peer_id, hub_store, p.identity, slot, nullptr});
  p.hub = started_hub.handle;
  p.hub_stopped = started_hub.stopped;
  // Until the record owns the hub, a failure must stop it here.
  struct HubStop {
    session::hub::HubHandle hub;
    bool armed = true;
    ~HubStop() {
      if (armed) hub.shutdown();
    }
  } hub_stop{p.hub};

  // Steps 12 and 13: the transfer engine and its start-up reconciliation.
  transfer::engine::StartHandles th(db);
  th.hub = p.hub;
  th.clock = transfer::engine::system_clock();
  th.crash_points = transfer::engine::never_crash();
  th.file_hook = opts.file_hook ? opts.file_hook : transfer::fs::os_file_hook();
  th.free_space = transfer::engine::os_free_space_probe();
  th.incoming_dir = incoming.path;
  th.db_path = (opts.state_dir / "state.db").string();
  th.min_free_space_margin = p.settings->min_free_space_margin();
  auto transfers = transfer::engine::start(rt, std::move(th), transfer::engine::StartSettings{});
  p.transfers = transfers.engine;
  slot->fill(transfer::engine::resync_hook(p.transfers));
  auto reconciled = co_await transfer::engine::reconcile_at_start(p.transfers);
  if (!reconciled) co_return unexpected(transfer_failed(reconciled.error()));
  if (p.transfers->halted()) co_return unexpected(StartError::of(StartError::Kind::Transfer, "transfer engine halted"));

  // Step 14: the clipboard engine, its tasks started with the others.
  auto clip_store = std::make_shared<clipboard::engine::DbClipboardStore>(db);
  auto state_job = [id = record->peer_id, clip_store] {
    return clipboard::engine::new_state(id, clip_store, clip_store, clock::system_clock(), CLIPBOARD_SEEN);
  };
  auto clip_state = co_await rt::blocking(rt, std::move(state_job));
  if (!clip_state) co_return unexpected(blocking_failed());
  if (!*clip_state) co_return unexpected(StartError::of_state(std::move(*clip_state).error()));
  auto clip_settings = std::make_shared<clipboard::engine::ClipboardSettings>();
  clip_settings->clipboard_sync = p.settings->clipboard_sync();
  clip_settings->max_clipboard_size = p.settings->max_clipboard_size();
  clip_settings->deliver_latest_on_reconnect = p.settings->deliver_latest_on_reconnect();
  auto clip = clipboard::engine::build_clipboard_engine(rt, p.hub, std::move(**clip_state), clip_settings, opts.clipboard);
  p.clipboard = clip.engine;

  // Step 15: the QUIC endpoint.
  auto endpoint = transport::quic::configure_server(rt.executor(), opts.listen);
  if (!endpoint) co_return unexpected(StartError::of(StartError::Kind::Transport, endpoint.error().display()));
  auto local = transport::quic::local_addr(*endpoint);
  if (!local) co_return unexpected(StartError::of(StartError::Kind::Transport, local.error().display()));
  p.endpoint = *endpoint;
  record->local_address = *local;

  // Step 16: discovery secrets, whatever the discovery option says.
  auto own_secret_job = [](state::OpenedDb& d) { return store::discovery_secret(d); };
  auto own_secret = co_await dbq::run_write(rt, p.db, std::move(own_secret_job));
  if (!own_secret) co_return unexpected(StartError::of_state(std::move(own_secret).error()));
  auto peer_secret_job = [](state::OpenedDb& d) { return store::trusted_discovery_secrets(d); };
  auto peer_secrets = co_await dbq::run(rt, p.db, std::move(peer_secret_job));
  if (!peer_secrets) co_return unexpected(StartError::of_state(std::move(peer_secrets).error()));

  // Step 17: discovery; a failure only costs LAN discovery.
  if (opts.discovery != Discovery::Off) {
    if (!opts.discovery_starter) {
      log::warn(LOG, "LAN discovery is unavailable: no discovery backend in this build");
    } else {
      discovery_link::StartArgs args;
      args.port = local->port;
      args.own_secret = *own_secret;
      for (auto& [id, secret] : *peer_secrets) args.peers.push_back({id, secret});
      auto service = opts.discovery_starter(rt, std::move(args));
      if (!service)
        log::warn(LOG, "LAN discovery is unavailable: " + service.error());
      else
        *p.discovery.lock_ignoring_poison() = *service;
    }
  }

  // Step 18: the network watch.
  p.network_watch = net::make_local_interface_source();
  if (opts.network_watch.kind == NetworkWatch::Kind::System)
    p.network_poll = SYSTEM_POLL;
  else if (opts.network_watch.kind == NetworkWatch::Kind::Host)
    p.network_poll = opts.network_watch.poll;

  // A relay a peer supplied is used only on a host the user confirmed or one of our own
  // relays uses: otherwise a peer could make this device hold connections to any host
  // and port, loopback and LAN included.
  auto confirmed_job = [](state::OpenedDb& d) { return store::confirmed_relays(d.connection); };
  auto confirmed = co_await dbq::run(rt, p.db, std::move(confirmed_job));
  if (!confirmed) co_return unexpected(StartError::of_state(std::move(confirmed).error()));
  std::set<std::string> confirmed_hosts;
  for (const auto& url : *confirmed)
    if (auto host = relay_client::relay_host(url)) confirmed_hosts.insert(*host);
  p.confirmed_relays = std::make_shared<relay::ConfirmedRelays>(confirmed_hosts);
  p.supplied_relays = dialer::supplied_relay_policy(p.confirmed_relays, [](const std::string& host, const std::string& peer_id) {
    log::warn(LOG, "a relay a peer supplied is not used: its host is not confirmed",
              {{"host", host}, {"peer", std::string_view(peer_id).substr(0, 8)}});
  });

  // Step 19: relay TLS, the relay state, and the record takes over.
  auto relay_ctx = start::relay_context(opts.relay_roots);
  if (!relay_ctx) co_return unexpected(StartError::of(StartError::Kind::Relay, relay_ctx.error().fmt()));
  std::weak_ptr<EngineRecord> weak = record;
  p.relays = std::make_shared<relay::Context>(relay::Context{
      .rt = rt,
      .static_public = keys.identity_public,
      .db = p.db,
      .relays = *relay_ctx,
      .refresh_map = std::make_shared<provision::RefreshMap>(),
      .wake = std::make_shared<relay::RelayWake>(rt.executor()),
      .stop = p.shutdown.subscribe(),
      .accept_permits = p.accept_permits,
      .hub = p.hub,
      .publish = [hub](const protocol::ipc::Event& e, protocol::api::Minor lowest) { events::publish(*hub, e, lowest); },
      .host_kind = relay::HostKind::desktop,
      .keeps_relay_tokens = {},
      .supplied_filter = [policy = p.supplied_relays](store::RelayConfiguration& c) {
        dialer::filter_supplied_relays(policy, c);
      },
      .timings = {},
      .unix_seconds = {},
      .mono_now = {},
  });
  p.peers = std::make_shared<peer_table::PeerTable>(rt.executor());
  p.reconcile = std::make_shared<reconcile::Cache>(rt.executor());
  p.presence = std::make_shared<peer_links::PeerLinks>(rt.executor());
  hosts::attach(record, p, *relay_ctx);
  record->parts = std::move(parts);
  *record->lock_file_.lock_ignoring_poison() = std::move(lock_slot);
  lock_slot.reset();
  hub_stop.armed = false;
  record->track_task(rt::spawn(rt.executor(), [](std::shared_ptr<rt::Answer<bool>> stopped) -> awaitable<void> {
                                 (void)co_await stopped->get();
                               }(started_hub.stopped), "session hub"));

  // Step 20: the tasks, in their order.
  record->track_task(pump::spawn_session_events(record, std::move(started_hub.events)));
  record->track_task(pump::spawn_transfer_events(record, std::move(transfers.notices)));
  record->track_task(pump::spawn_clipboard_events(record, std::move(clip.events)));
  record->track_task(pump::spawn_peer_changes(record, peer_changes));
  for (auto& t : clipboard::engine::start(record->parts->clipboard)) record->track_task(std::move(t));
  record->track_task(reconcile::spawn(record));
  record->track_task(hosts::spawn_accept_loop(record));
  record->track_task(rt::spawn(rt.executor(), relay::refresh_tick(record->parts->relays), "relay refresh"));
  if (auto service = *record->parts->discovery.lock_ignoring_poison())
    record->track_task(pump::spawn_discovery_results(record, service));
  if (record->parts->network_poll) record->track_task(pump::spawn_network_changes(record, *record->parts->network_poll));
  // The passes over whole tables wait for no one: the engine is usable meanwhile.
  const auto transfers_handle = transfer::engine::start_handle(record->parts->transfers);
  auto incoming_sweeps = transfer::engine::start_sweeps_incoming(transfers_handle);
  record->track_task(rt::spawn(rt.executor(), std::move(incoming_sweeps), "incoming start sweeps"));
  auto outgoing_sweeps = transfer::engine::start_sweeps_outgoing(transfers_handle);
  record->track_task(rt::spawn(rt.executor(), std::move(outgoing_sweeps), "outgoing start sweeps"));

  // Step 21: dial every trusted peer.
  auto ids_job = [](state::OpenedDb& d) { return store::trusted_peer_ids(d.connection); };
  auto ids = co_await dbq::run(rt, record->parts->db, std::move(ids_job));
  if (!ids) {
    co_await shutdown(record);
    co_return unexpected(StartError::of_state(std::move(ids).error()));
  }
  for (const auto& id : *ids) record->parts->dialers->spawn(id);
  peer_table::reload_later(record);
  // Last: what it finds is damage met by a running engine, not a failed start.
  auto state_check = check_state_db(rt, record->state_dir / state::STATE_DB, record->damage);
  record->track_task(rt::spawn(rt.executor(), std::move(state_check), "state.db check"));
  co_return record;
}

awaitable<Result<Engine, StartError>> start_engine(rt::Runtime& rt, StartOptions opts) {
  // Phase 1: what exists before the engine does.
  // Rows name files below the state directory: a path they cannot hold is refused.
  if (!unicode::is_valid_utf8(opts.state_dir.string()))
    co_return unexpected(StartError::of_state(
        state::StateError::io(IoError::with_message(IoKind::invalid_input, "the state directory path is not valid UTF-8")),
        AFTER_CLAIM));
  auto hub = std::make_shared<events::EventHub>();
  auto conditions = make_conditions(hub);
  if (!opts.key_store)
    co_return unexpected(StartError::of_state(state::StateError::io_other("no key store"), AFTER_CLAIM));
  auto timed = std::make_shared<keystore_os::TimedKeyStore>(opts.key_store, KEY_STORE_LIMIT);
  timed->set_observer(keystore_os::condition_observer(
      [c = std::weak_ptr<Conditions>(conditions)](std::uint8_t id, bool on) {
        if (auto set = c.lock()) set->set(static_cast<Condition>(id), on);
      }));
  start::set_handle(opts, timed);

  // Phase 2: the claim, on the blocking pool.
  auto claim_job = [dir = opts.state_dir, timed] { return state::open_state_dir(dir, *timed); };
  auto claimed = co_await rt::blocking(rt, std::move(claim_job));
  if (!claimed) co_return unexpected(blocking_failed());
  if (!*claimed) {
    auto& e = claimed->error();
    co_return unexpected(StartError::of_state(std::move(e.error), static_cast<std::uint8_t>(e.stage)));
  }
  auto dir = std::move(**claimed);
  std::optional<state::EngineLock> lock_slot(std::move(dir.lock));
  store::StateDb db(std::move(dir.database));
  keystore::DeviceKeys keys = dir.keys;
  dir.keys = {};

  // Phase 3: assembly.
  // The awaitable is named first: GCC 12 destroys temporaries in a co_await operand twice.
  auto opening = EngineOpen::open(rt, std::move(opts), db, hub, conditions, timed, lock_slot, std::move(keys));
  auto opened = co_await std::move(opening);
  if (opened) co_return opened;
  // state.db closes first, so that a retry may claim the directory at once.
  const dbq::DbRunner runner{db, std::nullopt};
  (void)co_await dbq::open_memory(rt, runner);
  lock_slot.reset();
  co_return opened;
}

}  // namespace vantor::engine
