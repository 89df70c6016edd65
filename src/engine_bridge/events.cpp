// Engine events: each applied to the snapshot under the lock, announced only when the
// snapshot really changed, and turned into the sink's other calls after the lock is
// released.
#include <chrono>

#include "engine_bridge/dispatch.hpp"
#include "engine_bridge/hex.hpp"

namespace brindlex::engine_bridge {

namespace api = vantor::protocol::api;
namespace pev = vantor::protocol::ipc;
namespace ev = engine_view;

namespace {

// Wall-clock milliseconds. A clock set before the epoch gives 0, since converting -1 to unsigned
// would give 18446744073709551615.
std::uint64_t now_ms() {
  const auto t = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

// Edits only the snapshot and the relay list. What must reach the sink or the client is noted in
// fx, because the caller holds the lock during this call. An event type without a branch changes
// nothing.
void apply_event_locked(ev::EngineSnapshot& s, pev::Event& event, std::vector<model::RelayEntry>& relays,
                        EventEffects& fx) {
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, pev::PeerChanged>) {
          auto view = model::map_records(e.peer);
          auto it = std::find_if(s.peers.begin(), s.peers.end(), [&](const ev::Peer& p) { return p.peer_id == view.peer_id; });
          if (it != s.peers.end()) *it = std::move(view);
          else s.peers.push_back(std::move(view));
          // Run over the whole list after each change, not just over the entry that was replaced
          // or added.
          model::build_peer_views(s.peers);
          fx.refresh_status = true;
        } else if constexpr (std::is_same_v<E, pev::PairingSas>) {
          const auto handle = to_hex(e.handle);
          for (auto& p : s.pairings) {
            // States are compared by their order, so a pairing already at sas or beyond is skipped
            // and a repeated event cannot overwrite it or move it back.
            if (p.handle != handle || p.state >= ev::PairingState::sas) continue;
            p.state = ev::PairingState::sas;
            p.sas = e.sas;
            p.remote_fingerprint = e.fingerprint;
            p.remote_name = e.remote_name;
            p.decision_deadline = e.decision_deadline;
            // From here the decision deadline applies, so the invitation's own expiry is removed.
            p.expires_at.reset();
          }
        } else if constexpr (std::is_same_v<E, pev::PairingFinished>) {
          const auto handle = to_hex(e.handle);
          std::erase_if(s.pairings, [&](const ev::Pairing& p) { return p.handle == handle; });
          // The handle is remembered so that a late session event cannot bring the pairing back. A
          // repeated finish adds no second entry, which would push out an older handle for
          // nothing. At the limit the oldest, at the front, goes first.
          if (std::find(s.ended_pairings.begin(), s.ended_pairings.end(), handle) == s.ended_pairings.end()) {
            if (s.ended_pairings.size() >= ev::ENDED_PAIRINGS_KEPT) s.ended_pairings.erase(s.ended_pairings.begin());
            s.ended_pairings.push_back(handle);
          }
          fx.finished = e;
        } else if constexpr (std::is_same_v<E, pev::TransferOffered> || std::is_same_v<E, pev::TransferChanged>) {
          const auto& r = e.transfer;
          // An offer is identified by peer and transfer id together; a match on one alone is not
          // the same offer.
          auto same = [&](const ev::PendingOffer& o) { return o.peer_id == r.peer_id && o.transfer_id == r.transfer_id; };
          // A record that still counts as an offer is updated or added; one that no longer does is
          // removed. Only an added offer sets fx.offer, so an offered event followed by a changed
          // event for the same pending transfer notifies once, and offers found by the initial
          // synchronisation are not announced again.
          if (auto offer = model::offer_of(r)) {
            auto it = std::find_if(s.pending_offers.begin(), s.pending_offers.end(), same);
            if (it != s.pending_offers.end()) {
              *it = *offer;
            } else {
              s.pending_offers.push_back(*offer);
              fx.offer = std::move(offer);
            }
          } else {
            std::erase_if(s.pending_offers, same);
          }
          fx.transfer = ev::TransferChange{model::transfer_view(r), std::is_same_v<E, pev::TransferOffered>};
          fx.refresh_status = true;
        } else if constexpr (std::is_same_v<E, pev::TransferProgress>) {
          // Progress leaves the snapshot alone, so it reaches the sink without a new revision or a
          // state_changed call.
          fx.progress = ev::TransferProgress{to_hex(e.transfer_id), e.peer_id,
                                             e.direction == api::TransferDirection::incoming,
                                             e.bytes_transferred, e.bytes_stored, e.rate};
        } else if constexpr (std::is_same_v<E, pev::ClipboardReceived>) {
          ClipboardOutcome::Received r;
          // A negative time becomes 0 instead of wrapping to a huge unsigned value; a missing one
          // leaves the field's default.
          if (e.received_at) r.at = *e.received_at < 0 ? 0 : static_cast<std::uint64_t>(*e.received_at);
          r.from = e.peer_id;
          r.len = e.length;
          r.applied = e.applied;
          r.event_id = e.item_id;
          fx.clipboard = ClipboardOutcome{r};
        } else if constexpr (std::is_same_v<E, pev::PairingSessionChanged>) {
          auto view = model::pairing_view(e.session);
          if (std::find(s.ended_pairings.begin(), s.ended_pairings.end(), view.handle) != s.ended_pairings.end())
            return;
          auto it = std::find_if(s.pairings.begin(), s.pairings.end(),
                                 [&](const ev::Pairing& p) { return p.handle == view.handle; });
          // An equal state still replaces the entry, so its other fields stay current. A view
          // whose state comes before the stored one is dropped, as when it arrives after
          // PairingSas has already moved the pairing on.
          if (it == s.pairings.end()) s.pairings.push_back(std::move(view));
          else if (view.state >= it->state) *it = std::move(view);
        } else if constexpr (std::is_same_v<E, pev::RelayChanged>) {
          auto it = std::find_if(relays.begin(), relays.end(), [&](const model::RelayEntry& r) { return r.url == e.relay.url; });
          if (e.removed) {
            if (it != relays.end()) relays.erase(it);
          } else if (it != relays.end()) {
            *it = model::relay_entry(e.relay);
          } else {
            relays.push_back(model::relay_entry(e.relay));
          }
          // Both are rebuilt from the full list after it was edited, so they cannot drift from it
          // or from each other. Removing an unknown relay just rebuilds them unchanged.
          s.relay = model::relay_summary(relays);
          s.relays = model::relay_views(relays);
        } else if constexpr (std::is_same_v<E, pev::SettingsChanged>) {
          // The event is applied on top of existing settings; if the snapshot has none, it is
          // ignored.
          if (s.settings) model::apply_values(*s.settings, e.settings);
        } else if constexpr (std::is_same_v<E, pev::ConditionChanged>) {
          const auto code = model::condition_view(e.condition);
          // Removing first keeps each code in the list at most once. A condition reported active
          // again moves to the end: {a, b} with a becomes {b, a}.
          std::erase(s.conditions, code);
          if (e.active) s.conditions.push_back(code);
          if (e.condition == api::EngineCondition::clipboard_backend_failed) fx.refresh_status = true;
        } else if constexpr (std::is_same_v<E, pev::ClipboardSent>) {
          ClipboardOutcome::Delivered d;
          d.sent_to = e.sent_to;
          d.not_sent_to = e.too_large;
          d.len = e.length;
          fx.clipboard = ClipboardOutcome{d};
        }
      },
      static_cast<pev::EventVariant&>(event));
}

// The snapshot is published before the other sink calls, so the sink has the new state when they
// arrive. The event is taken by value because the coroutine may suspend on the peer lookup.
boost::asio::awaitable<void> apply_event(DispatchState& st, pev::Event event) {
  auto& view = *st.shared.view;
  auto& sink = *st.shared.sink;
  EventEffects fx;
  auto announced = view.with([&](ev::EngineSnapshot& s) -> std::optional<ev::EngineSnapshot> {
    const ev::EngineSnapshot before = s;
    apply_event_locked(s, event, st.relay_entries, fx);
    // Compared before the revision is raised; afterwards the two would differ every time and each
    // event would be announced. The copy returned below lets the sink be called without the lock.
    if (s == before) return std::nullopt;
    s.revision = next_revision(s.revision);
    return s;
  });
  if (announced) sink.state_changed(*announced);
  if (fx.progress) sink.transfer_progress(*fx.progress);

  // An invitation that someone has joined can no longer be copied.
  if (st.stored_link) {
    const auto handle = to_hex(st.stored_link->handle);
    // A handle not found in the snapshot counts as not moved on, so the link is kept. A finished
    // pairing has already been erased from the list, which is why its link is cleared separately
    // below.
    const bool moved_on = view.with([&](ev::EngineSnapshot& s) {
      for (const auto& p : s.pairings)
        if (p.handle == handle) return p.state != ev::PairingState::waiting;
      return false;
    });
    if (moved_on) st.stored_link.reset();
  }

  if (fx.finished) {
    const auto& f = *fx.finished;
    // The end of a pairing, successful or not, discards a previewed reset; a Reset sent after it
    // is refused until there is a new preview.
    st.reset_plan.reset();
    if (st.stored_link && st.stored_link->handle == f.handle) st.stored_link.reset();
    ev::PairingOutcome outcome;
    outcome.handle = to_hex(f.handle);
    outcome.success = f.success;
    if (f.error_code) outcome.error = error_code_text(*f.error_code);
    if (f.success && f.peer_id) {
      cbor::Map p;
      p.push_back({1, cbor::Value::from_text(*f.peer_id)});
      // Only fills in details. If the call or the decoding fails, the outcome is still sent, just
      // without a peer, and the run goes on.
      auto got = co_await st.client.call_value(Method::peers_get, std::move(p));
      if (got) {
        auto peer = api::decode_peer(std::move(*got), 0);
        if (peer) {
          ev::PairingPeer pp;
          pp.peer_id = peer->peer_id;
          pp.name = peer->name;
          // Policy values the engine left out become ask for the accept mode and false for both
          // clipboard directions.
          pp.accept_mode = peer->policy.accept_mode ? static_cast<ev::AcceptMode>(*peer->policy.accept_mode)
                                                    : ev::AcceptMode::ask;
          pp.clip_send = peer->policy.clip_send.value_or(false);
          pp.clip_receive = peer->policy.clip_receive.value_or(false);
          pp.platform = peer->platform;
          outcome.peer = std::move(pp);
        }
      }
    }
    // The engine sends the relay class as class + 1.
    if (f.relay_class && *f.relay_class >= 1 && *f.relay_class <= 7)
      outcome.relay_class = static_cast<ev::RelayClass>(*f.relay_class - 1);
    sink.pairing_done(outcome);
  }

  if (fx.transfer) sink.transfer_changed(*fx.transfer);

  if (fx.clipboard) {
    // Both values are copied out under the lock and used after it. Without settings, the source is
    // shown and the limit is 0.
    auto [show_source, limit] = view.with([](ev::EngineSnapshot& s) {
      return std::pair{s.settings ? s.settings->show_source_device : true,
                       s.settings ? s.settings->max_clipboard_size : std::uint64_t{0}};
    });
    auto row = st.shared.activity->record(*fx.clipboard, limit, now_ms());
    if (row) {
      std::optional<ev::ClipboardNotice> notice;
      // Only an item that was received and applied gets a notice; other rows reach the sink with
      // an empty one. The device name is added only if the setting allows it and the row has a
      // peer.
      if (row->kind == ev::ClipboardActivityKind::received && row->applied) {
        ev::ClipboardNotice n;
        n.len = row->len;
        if (show_source && !row->peers.empty()) n.device_name = view.peer_name(row->peers.front());
        notice = std::move(n);
      }
      sink.clipboard_activity(*row, notice);
    }
  }

  if (fx.offer) {
    auto name = view.peer_name(fx.offer->peer_id);
    sink.notify(*fx.offer, name);
  }

  // This only arms the timer; dispatch makes the call on a later pass, so a run of transfer events
  // does not cost a status call each.
  if (fx.refresh_status) ask_status_refresh(st);
}

}  // namespace brindlex::engine_bridge
