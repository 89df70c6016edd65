/*
 * Runs the long-lived tasks that carry events from the session hub, the transfer and clipboard
 * engines, the peer store, discovery and the network monitor into the rest of the engine. Each
 * task waits on its source, takes a strong reference to the engine for one item, and ends when the
 * source closes or the engine is gone. The per-item steps then forward the item, set or clear
 * conditions, publish to clients, or wake the dialers, the relays and the reconcile loop. What the
 * tasks share is the engine record and its parts, which must exist before an item can be handled.
 */
#include "engine/pumps.hpp"

#include "clipboard/receive.hpp"
#include "engine/engine.hpp"
#include "engine/engine_hosts.hpp"
#include "engine/engine_parts.hpp"
#include "engine/network_monitor.hpp"
#include "engine/peer_table.hpp"
#include "protocol/error_code.hpp"
#include "relay_client/url.hpp"
#include "rt/channel.hpp"
#include "store/addresses.hpp"
#include "store/relays.hpp"
#include "util/log.hpp"

namespace vantor::engine::pump {

namespace {

using boost::asio::awaitable;
namespace hubev = session::hub::ev;
namespace ipcp = protocol::ipc;
constexpr std::string_view LOG = "vantor_core::engine::pump";

// Does nothing before the dialers exist or once shutdown has begun, so a late event starts no new
// dial work for the peer.
void wake_dialer(EngineRecord& e, const std::string& peer_id) {
  if (e.parts && e.parts->dialers && !e.shutting_down()) e.parts->dialers->spawn(peer_id);
}

// A peer whose trust changed is reloaded, and the relays refreshed with it: the tokens
// registered there follow the trusted peers.
void reload_peer_and_relays(const EnginePtr& e, const std::string& peer_id) {
  peer_table::reload_later(e, peer_id);
  e->parts->relays->wake->signal();
}

// Any kind other than PossibleDowngrade is written as a clock skew with both clocks: a peer at
// 1500 and this device at 900 give "ClockSkew { peer_ms: 1500, local_ms: 900 }".
std::string warning_text(const session::channel::SessionWarning& w) {
  if (w.kind == session::channel::SessionWarning::Kind::PossibleDowngrade) return "PossibleDowngrade";
  return "ClockSkew { peer_ms: " + std::to_string(w.peer_ms) + ", local_ms: " + std::to_string(w.local_ms) + " }";
}

// Hands Up and Down to the clipboard engine, then the transfer engine.
awaitable<void> to_both(EnginePtr e, session::hub::SessionEvent event) {
  auto& p = *e->parts;
  // Up and Down are only read here; the transfer engine gets the event itself.
  if (auto clip = clipboard::engine::clipboard_event_of(event))
    co_await clipboard::engine::on_session_event(p.clipboard, std::move(*clip));
  // This must come last, because the event is moved away here and clipboard_event_of above still
  // has to read it.
  co_await transfer::engine::on_session_event(p.transfers, std::move(event));
}

// The body captures nothing and gets its state as parameters, which live in the coroutine's frame.
// Captures would live in the lambda object, which is destroyed when this function returns, while
// the task is still running.
template <class T, class F>
rt::TaskHandle spawn_pump(const EnginePtr& e, std::shared_ptr<rt::Inbox<T>> inbox, F handle, std::string name) {
  auto body = [](std::weak_ptr<EngineRecord> weak, std::shared_ptr<rt::Inbox<T>> in, F h) -> awaitable<void> {
    for (;;) {
      auto item = co_await in->receive();
      if (!item) co_return;  // every sender is gone
      // Locked only after an item has arrived, so a pump waiting on an empty inbox does not keep
      // the engine alive. The reference is moved into the handler and is given up when the item is
      // done.
      auto eng = weak.lock();
      if (!eng || !eng->parts) co_return;
      co_await h(std::move(eng), std::move(*item));
    }
  };
  return rt::spawn(e->runtime.executor(), body(e, std::move(inbox), std::move(handle)), std::move(name));
}

}  // namespace

void wake_dialers(EngineRecord& e) {
  if (e.parts && e.parts->dialers) e.parts->dialers->wake_all();
}

awaitable<void> on_session_event(EnginePtr e, session::hub::SessionEvent event) {
  auto& p = *e->parts;
  if (auto* up = std::get_if<hubev::SessionUp>(&event)) {
    // Presence is updated before either engine hears of the session, so it is already listed while
    // they handle the Up.
    presence::add_session(*e, up->peer_id, up->session_id, up->relayed);
    peer_table::reload_later(e, up->peer_id);
    co_await to_both(e, std::move(event));
  } else if (auto* down = std::get_if<hubev::SessionEnded>(&event)) {
    presence::remove_session(*e, down->peer_id, down->session_id);
    peer_table::reload_later(e, down->peer_id);
    // Copied out first: down points into the event, which the next call moves away, and both
    // values are needed after that call.
    const std::string peer = down->peer_id;
    const bool remains = down->peer_still_connected;
    co_await to_both(e, std::move(event));
    // The hub revisits a peer that keeps a session: its transfers move to that one.
    if (remains) p.hub.resync_transfers(peer);
  } else if (auto* ended = std::get_if<hubev::AttemptEnded>(&event)) {
    log::debug(LOG, "connection attempt ended: " + session::channel::to_text(ended->reason));
    wake_dialer(*e, ended->peer_id);
  } else if (std::holds_alternative<hubev::Message>(event)) {
    // Unlike Up and Down, a message goes to one engine only: the clipboard engine if it converts
    // to a clipboard event, else the transfer engine.
    if (auto clip = clipboard::engine::clipboard_event_of(event))
      co_await clipboard::engine::on_session_event(p.clipboard, std::move(*clip));
    else
      co_await transfer::engine::on_session_event(p.transfers, std::move(event));
  } else if (auto* err = std::get_if<hubev::PeerError>(&event)) {
    log::debug(LOG, "peer reported error " + std::to_string(err->code));
  } else if (auto* warn = std::get_if<hubev::Warning>(&event)) {
    log::warn(LOG, "session warning: " + warning_text(warn->warning));
  } else if (auto* refused = std::get_if<hubev::NeedsRepair>(&event)) {
    log::warn(LOG, "a peer refused this device; it must be paired again");
    wake_dialer(*e, refused->peer_id);
    reload_peer_and_relays(e, refused->peer_id);
    peer_table::refresh_discovery_later(e);
  } else if (std::holds_alternative<hubev::UnknownInitiator>(event)) {
    log::debug(LOG, "refused an unknown initiator");
  } else if (auto* relay = std::get_if<hubev::RelayChanged>(&event)) {
    // Said only for a host other than those expected: the same relay supplied again (a
    // new token, another session) or one on our own relay's host is not a different host.
    const auto host = relay_client::relay_host(relay->url).value_or(relay->url);
    auto job = [](state::OpenedDb& d) { return store::relay_overview(d.connection); };
    auto overview = co_await dbq::run(e->runtime, p.db, std::move(job));
    std::set<std::string> own_hosts;
    if (overview) {
      // Rows without a supplier count as our own relays. If the query gave nothing, the set stays
      // empty and no host is excused for being ours.
      for (const auto& r : *overview)
        if (!r.supplied_by)
          if (auto h = relay_client::relay_host(r.url)) own_hosts.insert(std::move(*h));
    }
    // Without the record of confirmed relays there is nothing to compare with, so the change is
    // logged without an expected host. With it, a line is logged only when note_supplied answers
    // the host it expected.
    if (!p.confirmed_relays) {
      log::warn(LOG, "a peer supplied a relay with a different host",
                {{"peer", std::string_view(relay->peer_id).substr(0, 8)}, {"host", host}});
    } else if (auto expected = p.confirmed_relays->note_supplied(relay->peer_id, host, own_hosts)) {
      log::warn(LOG, "a peer supplied a relay with a different host",
                {{"peer", std::string_view(relay->peer_id).substr(0, 8)}, {"host", host}, {"expected", *expected}});
    }
  }
}

void on_transfer_notice(EngineRecord& e, const transfer::engine::TransferNotice& notice) {
  if (notice.kind == transfer::engine::TransferNotice::Failed &&
      notice.code == std::uint32_t{protocol::ErrorCode::StorageFailure})
    e.conditions->set(Condition::storage_failure, true);
  // Done for a notice of any kind. The wake-up inbox holds a single nudge, so a burst of notices
  // asks for one pass rather than one each.
  e.parts->reconcile->wake();
}

void on_clipboard_event(EngineRecord& e, const clipboard::engine::ClipboardEvent& event) {
  namespace cev = clipboard::engine::ev;
  if (auto* applied = std::get_if<cev::Applied>(&event)) {
    // The condition is shared with transfers: a transfer that failed on storage raises it too, and
    // an applied clipboard item clears it whichever side raised it.
    e.conditions->set(Condition::storage_failure, false);
    ipcp::ClipboardReceived r;
    r.peer_id = applied->origin;
    r.length = applied->text_len;
    r.applied = applied->written;
    r.item_id = applied->id;
    // Negative times are raised to zero: -5 is sent as 0, 1700 stays 1700. The type is spelled out
    // because the literal 0 is an int and deduction would fail.
    r.received_at = std::max<std::int64_t>(applied->received_at_ms, 0);
    events::publish(*e.events, ipcp::Event{std::move(r)});
  } else if (auto* dropped = std::get_if<cev::NotApplied>(&event)) {
    log::debug(LOG, "clipboard event dropped: " + std::string(clipboard::engine::name_of(dropped->reason)));
    if (dropped->reason == clipboard::engine::NotAppliedReason::Storage)
      e.conditions->set(Condition::storage_failure, true);
  } else if (auto* sent = std::get_if<cev::Sent>(&event)) {
    events::publish(*e.events, ipcp::Event{ipcp::ClipboardSent{sent->text_len, sent->sent, sent->too_large}});
  } else if (auto* status = std::get_if<cev::BackendStatus>(&event)) {
    // Follows the reported status both ways, so a later report of a working backend clears the
    // condition.
    e.conditions->set(Condition::clipboard_backend_failed, status->failed);
  }
}

awaitable<void> on_peer_change(EnginePtr e, stores::PeerChange change) {
  switch (static_cast<stores::TrustChange>(change.kind)) {
    case stores::TrustChange::DiscoverySecretChanged:
      // Awaited, so the new discovery keys are in place before the reload of the peer is asked
      // for.
      co_await peer_table::refresh_discovery_keys(e);
      reload_peer_and_relays(e, change.peer_id);
      break;
    // Only the relays are woken here; the peer itself is not reloaded.
    case stores::TrustChange::SuppliedRelayChanged:
      e->parts->relays->wake->signal();
      break;
    default:
      reload_peer_and_relays(e, change.peer_id);
  }
}

rt::TaskHandle spawn_session_events(const EnginePtr& e, rt::Receiver<session::hub::SessionEvent> events) {
  // The receiver goes with this task: once it ends, the hub discards its events.
  auto body = [](std::weak_ptr<EngineRecord> weak, rt::Receiver<session::hub::SessionEvent> rx) -> awaitable<void> {
    // Holds an event that take_data_run drew from the receiver but that did not belong to the run.
    // It is handled before anything new is received, which keeps the hub's order.
    std::optional<session::hub::SessionEvent> next;  // taken while gathering a run of DATA
    for (;;) {
      std::optional<session::hub::SessionEvent> ev = std::move(next);
      // A moved-from optional still counts as holding a value. Without the reset, the next turn
      // would handle an emptied event instead of receiving one.
      next.reset();
      if (!ev) {
        auto got = co_await rx.receive();  // named: see rt/watch.hpp on GCC 12
        if (!got) co_return;
        ev = std::move(got);
      }
      auto eng = weak.lock();
      if (!eng || !eng->parts) co_return;
      if (transfer::engine::is_stream_data(*ev)) {
        // Consecutive DATA events are handed over as one run. For DATA, DATA, Down, the run holds
        // up to two events, and the Down, if drawn, waits in next for the following turn.
        auto run = transfer::engine::take_data_run(std::move(*ev), rx, next);
        co_await transfer::engine::on_data_run(eng->parts->transfers, std::move(run));
        continue;
      }
      co_await on_session_event(std::move(eng), std::move(*ev));
    }
  };
  return rt::spawn(e->runtime.executor(), body(e, std::move(events)), "session events");
}

rt::TaskHandle spawn_transfer_events(const EnginePtr& e, rt::Receiver<transfer::engine::TransferNotice> notices) {
  auto body = [](std::weak_ptr<EngineRecord> weak, rt::Receiver<transfer::engine::TransferNotice> rx) -> awaitable<void> {
    while (auto n = co_await rx.receive()) {
      auto eng = weak.lock();
      if (!eng || !eng->parts) co_return;
      // This step awaits nothing, so the notice can be passed by reference and the strong engine
      // reference is dropped right after it.
      on_transfer_notice(*eng, *n);
    }
  };
  return rt::spawn(e->runtime.executor(), body(e, std::move(notices)), "transfer events");
}

rt::TaskHandle spawn_clipboard_events(const EnginePtr& e, rt::Receiver<clipboard::engine::ClipboardEvent> events) {
  auto body = [](std::weak_ptr<EngineRecord> weak,
                 rt::Receiver<clipboard::engine::ClipboardEvent> rx) -> awaitable<void> {
    while (auto ev = co_await rx.receive()) {
      auto eng = weak.lock();
      if (!eng || !eng->parts) co_return;
      on_clipboard_event(*eng, *ev);
    }
  };
  return rt::spawn(e->runtime.executor(), body(e, std::move(events)), "clipboard events");
}

// The inbox and the handler already have the shape of the generic pump, so no separate loop is
// needed.
rt::TaskHandle spawn_peer_changes(const EnginePtr& e, std::shared_ptr<stores::TrustChangeInbox> changes) {
  return spawn_pump(e, std::move(changes), &on_peer_change, "peer changes");
}

rt::TaskHandle spawn_discovery_results(const EnginePtr& e, std::shared_ptr<discovery_link::Service> service) {
  auto body = [](std::weak_ptr<EngineRecord> weak, std::shared_ptr<discovery_link::Service> svc) -> awaitable<void> {
    while (auto result = co_await svc->next_result()) {
      auto eng = weak.lock();
      if (!eng || !eng->parts) co_return;
      if (auto* lost = std::get_if<discovery_link::Lost>(&*result)) {
        // The job owns its copy of the peer id and does not point into the result. Its outcome is
        // dropped, and a lost peer wakes no dialer.
        auto job = [id = lost->peer_id](state::OpenedDb& d) { return store::clear_mdns_addresses(d.connection, id); };
        (void)co_await dbq::run(eng->runtime, eng->parts->db, std::move(job));
      } else {
        auto& found = std::get<discovery_link::Found>(*result);
        auto job = [id = found.peer_id, addrs = found.addresses](state::OpenedDb& d) {
          return store::replace_mdns_addresses(d.connection, id, addrs);
        };
        // The dialer is woken only after the job has come back with a result, so it does not start
        // ahead of the stored addresses.
        if (co_await dbq::run(eng->runtime, eng->parts->db, std::move(job))) wake_dialer(*eng, found.peer_id);
      }
    }
  };
  return rt::spawn(e->runtime.executor(), body(e, std::move(service)), "discovery results");
}

rt::TaskHandle spawn_network_changes(const EnginePtr& e, std::chrono::milliseconds period) {
  auto body = [](std::weak_ptr<EngineRecord> weak, net::SharedLocalInterfaces source,
                 std::chrono::milliseconds every) -> awaitable<void> {
    // Named first: GCC 12 mishandles temporaries in an expression that holds a co_await.
    const rt::Executor ex = co_await boost::asio::this_coro::executor;
    auto notices = rt::Inbox<netmon::Changed>::unbounded(ex);
    // Calling the coroutine only creates it; it starts when it is spawned below, under the guard
    // that will abort it.
    auto monitor = netmon::run(every, source, notices);
    // The monitor never outlives this pump: the guard aborts it on every way out.
    struct Stop {
      rt::TaskHandle monitor;
      ~Stop() { monitor.abort(); }
    } stop{rt::spawn(ex, std::move(monitor), "network monitor")};
    for (;;) {
      auto notice = co_await notices->receive();  // named: see rt/watch.hpp on GCC 12
      if (!notice) break;
      auto eng = weak.lock();
      if (!eng || !eng->parts) co_return;
      // The service pointer is copied out in one statement, so the lock is released before the
      // await below, and the copy keeps the service alive meanwhile.
      auto service = *eng->parts->discovery.lock_ignoring_poison();
      if (service) co_await service->network_changed();
      // Comes after discovery has dealt with the change, and also runs when there is no discovery
      // service, since peers may be reachable in other ways.
      wake_dialers(*eng);
    }
  };
  return rt::spawn(e->runtime.executor(), body(e, e->parts->network_watch, period), "network changes");
}

}  // namespace vantor::engine::pump
