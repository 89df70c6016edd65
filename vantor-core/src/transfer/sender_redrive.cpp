// Agreement with the receiver: every unfinished row has one driver. An entry in flight
// drives its transfer while its stream carries answers, and one whose stream went silent
// is asked about, less often the longer it stays so; an interrupted row is offered
// again. A row that waits on a person (ours or the receiver's) is at rest: nothing is
// sent for it until something changes, and a new session offers it again.
#include <algorithm>
#include <limits>
#include <utility>

#include "transfer/sender_internal.hpp"

namespace vantor::transfer::sender {
using namespace detail;
using protocol::ErrorCode;

namespace {

// Receiver state codes (the incoming states, numbered from 1).
constexpr std::uint8_t RX_UNKNOWN = 0, RX_PENDING = 1, RX_RECEIVING = 2, RX_PAUSED = 3, RX_VERIFYING = 4,
                       RX_COMPLETED = 5, RX_CANCELLED = 6, RX_FAILED = 7;

ps::Message status_query(const TransferId& id) {
  ps::TransferStatus st;
  st.transfer_id = id;
  return ps::Message(std::move(st));
}

bool stalled(const InFlight& e, Instant now) { return e.data_started && now - e.last_heard >= REDRIVE_STALL; }

// Offered again from the row as stored, on a new stream; an entry whose stream went
// silent is let go first, its stream ended here.
EResult<void> offer_again(SenderState& s, OutgoingTransferRow& row, Instant now, Effects& fx) {
  std::optional<StreamRef> old;
  if (const auto* e = s.in_flight.find(row.transfer_id)) old = e->stream;
  // The new entry replaces the old one only once its record is stored.
  if (auto r = offer_one(s, row, true, now, fx); !r) return r;
  if (old) fx.send_to_stream(*old, true, ps::Message(ps::ErrorMessage{ErrorCode::StreamSuperseded, false, std::nullopt}));
  return {};
}

// Our pauses and cancels whose session went before the receiver may have heard them,
// said again once the peer has a session.
EResult<void> retell_lost_words(SenderState& s, Effects& fx) {
  std::vector<TransferId> owed;
  for (const auto& [id, told] : s.pauses_told)
    if (told.second == 0 && s.peer_sessions.limits(told.first)) owed.push_back(id);
  for (const auto& id : owed) {
    const std::string peer = s.pauses_told.at(id).first;
    auto row = load(s, id);
    if (!row) return unexpected(std::move(row).error());
    if (!*row || (*row)->peer_id != peer || is_finished((*row)->state) ||
        (!(*row)->sender_paused && !s.unrecorded_pauses.count(id))) {
      s.pauses_told.erase(id);
      continue;
    }
    fx.send_to_peer(peer, pause_msg(id));
    note_pause_told(s, peer, id, std::nullopt);
  }
  owed.clear();
  for (const auto& [id, told] : s.cancels_told)
    if (told.second == 0 && s.peer_sessions.limits(told.first)) owed.push_back(id);
  for (const auto& id : owed) {
    const std::string peer = s.cancels_told.at(id).first;
    s.cancels_told.erase(id);  // once: the order entry goes when it is the oldest
    auto row = load(s, id);
    if (!row) return unexpected(std::move(row).error());
    if (*row && (*row)->peer_id == peer && (*row)->state == OutgoingState::cancelled)
      fx.send_to_peer(peer, cancel_msg(id, (*row)->reason_code.value_or(ErrorCode::Cancelled)));
  }
  return {};
}

}  // namespace

EResult<void> retake_unrecorded(SenderState& s, Instant now, Effects& fx) {
  const std::vector<TransferId> ids(s.unrecorded_fins.begin(), s.unrecorded_fins.end());
  for (const auto& id : ids) {
    auto row = load(s, id);
    if (!row) return unexpected(std::move(row).error());
    if (!*row) {
      s.unrecorded_fins.erase(id);
      continue;
    }
    auto done = on_fin(s, now, (*row)->peer_id, id);
    if (!done) return unexpected(std::move(done).error());
    s.unrecorded_fins.erase(id);
    fx.merge(std::move(*done));
  }
  auto held = std::exchange(s.unrecorded_words, {});
  for (auto it = held.begin(); it != held.end(); ++it) {
    const auto& [peer, word] = it->second;
    EResult<Effects> done = Effects{};
    if (const auto* c = std::get_if<ps::TransferCancel>(&word)) {
      done = on_peer_cancel(s, now, peer, std::nullopt, *c);
    } else if (std::holds_alternative<ps::TransferPause>(word)) {
      done = on_receiver_pause(s, peer, std::nullopt, it->first);
    } else if (const auto* st = std::get_if<ps::TransferStatus>(&word)) {
      done = on_status(s, now, peer, it->first, st->known ? st->known->state : RX_UNKNOWN);
    } else {
      done = on_receiver_resume(s, now, peer, it->first);
    }
    if (!done) {
      // Refused again, it holds itself; the words not heard yet stay held.
      for (auto rest = std::next(it); rest != held.end(); ++rest)
        s.unrecorded_words.try_emplace(rest->first, std::move(rest->second));
      return unexpected(std::move(done).error());
    }
    fx.merge(std::move(*done));
  }
  return {};
}

// What a pass reads follows what may need it, not how many rows wait: queued rows and
// rows cut off at rest are taken by the pump (which reads only while a slot is free),
// entries in flight are looked at in memory and read only once their stream went silent,
// and the rows that claim a stream are found through the state index. Rows at rest are
// read only for a peer whose session was lost.
EResult<Effects> redrive(SenderState& s, Instant now) {
  Effects fx;
  // Seen before anything is read: a row written from here on makes the pass due again.
  s.redrive_seen_notes = s.touched->notes_made();
  const auto sessions = s.peer_sessions.current();
  if (auto r = retake_unrecorded(s, now, fx); !r) return unexpected(std::move(r).error());
  if (auto r = retell_lost_words(s, fx); !r) return unexpected(std::move(r).error());
  auto unfinished_with_session = [&](const std::optional<OutgoingTransferRow>& row) {
    return row && !is_finished(row->state) && row->state != OutgoingState::hashing &&
           s.peer_sessions.limits(row->peer_id);
  };
  // The person's pause, its record refused: written now that writes may work.
  // Each is looked at here alone this pass, written or not.
  std::unordered_set<TransferId, IdHash> held_pauses;
  const std::vector<TransferId> unrecorded(s.unrecorded_pauses.begin(), s.unrecorded_pauses.end());
  for (const auto& id : unrecorded) {
    auto loaded = load(s, id);
    if (!loaded) return unexpected(std::move(loaded).error());
    if (!unfinished_with_session(*loaded)) continue;
    held_pauses.insert(id);
    auto& row = **loaded;
    const auto st = row.state;
    row.sender_paused = true;
    if (st == OutgoingState::offered || st == OutgoingState::sending || st == OutgoingState::awaiting_verify)
      row.state = OutgoingState::paused;
    if (save(s, row)) s.unrecorded_pauses.erase(id);
    if (s.lost_session_peers.count(row.peer_id)) fx.send_to_peer(row.peer_id, status_query(id));  // at rest, as below
  }
  // Rows that claim a stream with no entry to drive it: interrupted, offered again by
  // the scheduler.
  auto claiming = with_db(s, [&](auto& c) { return store::list_outgoing_on_a_stream(c); });
  if (!claiming) return unexpected(std::move(claiming).error());
  for (auto& row : *claiming) {
    if (!s.peer_sessions.limits(row.peer_id) || s.in_flight.contains(row.transfer_id) ||
        s.unrecorded_pauses.count(row.transfer_id) || held_pauses.count(row.transfer_id))
      continue;
    row.state = OutgoingState::paused;
    if (auto r = save(s, row); !r) return unexpected(std::move(r).error());
  }
  // At rest: paused by a person on either side, or an offer waiting for the receiver's
  // person. The receiver drives what it owes us, and a new session offers it again;
  // after a lost session it is asked once, since the receiver's end of it may have been
  // lost there.
  for (const auto& peer : s.lost_session_peers) {
    if (!s.peer_sessions.limits(peer)) continue;
    // Live rows only: no cancelled row was written after the largest time.
    auto live = with_db(s, [&](auto& c) {
      return store::outgoing_for_peer_session(c, peer, std::numeric_limits<std::int64_t>::max());
    });
    if (!live) return unexpected(std::move(live).error());
    for (const auto& row : *live) {
      const auto& id = row.transfer_id;
      if (s.in_flight.contains(id) || s.unrecorded_pauses.count(id) || held_pauses.count(id)) continue;
      const bool person_paused = row.state == OutgoingState::paused && (row.sender_paused || row.receiver_paused);
      if (person_paused || row.state == OutgoingState::pending_accept) fx.send_to_peer(peer, status_query(id));
    }
  }
  decltype(s.probed) kept;
  Instant due = Instant::max();
  for (const auto& id : s.in_flight.ids()) {
    const auto* e = s.in_flight.find(id);
    if (!s.peer_sessions.limits(e->peer_id) || s.unrecorded_pauses.count(id) || held_pauses.count(id)) continue;
    // Unanswered offers have their own deadline; a stream that carries answers drives.
    if (!e->data_started) continue;
    if (!stalled(*e, now)) {
      due = std::min(due, e->last_heard + REDRIVE_STALL);
      continue;
    }
    auto loaded = load(s, id);
    if (!loaded) return unexpected(std::move(loaded).error());
    if (!unfinished_with_session(*loaded) || (*loaded)->state == OutgoingState::queued) continue;
    // Silent this long: the receiver may have ended it with a word that was lost.
    const auto mark = static_cast<std::int64_t>(e->generation);
    auto it = s.probed.find(id);
    engine::RedriveProbe probe = it != s.probed.end() && it->second.mark == mark ? it->second
                                                                                 : engine::RedriveProbe::first_at(now, mark);
    if (probe.due(now)) {
      probe.asked(now);
      fx.send_to_peer((*loaded)->peer_id, status_query(id));
    }
    due = std::min(due, probe.next_at);
    kept[id] = probe;
  }
  // Words held because their record was refused are written again soon.
  if (!s.unrecorded_fins.empty() || !s.unrecorded_words.empty() || !s.unrecorded_pauses.empty())
    due = std::min(due, now + engine::REDRIVE_RETRY);
  for (auto it = s.lost_session_peers.begin(); it != s.lost_session_peers.end();)
    it = s.peer_sessions.limits(*it) ? s.lost_session_peers.erase(it) : std::next(it);
  s.probed = std::move(kept);
  s.redrive_due = due;
  s.redrive_seen_sessions = sessions;
  // Every peer with a session: its queued rows, and its rows cut off above, wait for a
  // slot, and a full window costs the pump nothing.
  for (const auto& [peer, session] : sessions)
    if (auto r = pump_queue(s, peer, now, false, fx); !r) return unexpected(std::move(r).error());
  return fx;
}

bool redrive_stale(const SenderState& s) {
  return !s.redrive_seen_notes || *s.redrive_seen_notes != s.touched->notes_made() ||
         s.redrive_seen_sessions != s.peer_sessions.current();
}

Instant next_timed(const SenderState& s) {
  return std::min(s.redrive_due, s.peer_backoff.next_retry().value_or(Instant::max()));
}

EResult<Effects> on_status(SenderState& s, Instant now, const std::string& peer, const TransferId& id,
                           std::uint8_t code) {
  Effects fx;
  // The file is in place: as its FIN (which wins over a cancel of ours that crossed it).
  if (code == RX_COMPLETED) return on_fin(s, now, peer, id);
  auto loaded = load(s, id);
  if (!loaded) return unexpected(std::move(loaded).error());
  if (!*loaded || (*loaded)->peer_id != peer || is_finished((*loaded)->state)) return fx;
  auto& row = **loaded;
  if (!s.peer_sessions.limits(peer) || !row.file_hash) return fx;
  const InFlight* e = s.in_flight.find(id);
  if (e && !stalled(*e, now)) return fx;  // its stream speaks for it
  // A pause whose record was refused is ours all the same: an offer would end it there.
  const bool ours_paused = row.sender_paused || s.unrecorded_pauses.count(id);
  const bool waits_on_them = row.state == OutgoingState::pending_accept || row.receiver_paused;
  bool again = false;
  switch (code) {
    case RX_CANCELLED:
    case RX_FAILED:
      // Ended there, and its end never reached us: an offer brings it back, with its code.
      again = true;
      break;
    case RX_RECEIVING:
      if (ours_paused && !e) {
        fx.send_to_peer(peer, pause_msg(id));  // our pause never reached it
        note_pause_told(s, peer, id, std::nullopt);
        return fx;
      }
      again = !ours_paused;
      break;
    case RX_PAUSED:
      if (ours_paused && !e) {
        fx.send_to_peer(peer, pause_msg(id));  // it may not know whose pause holds it
        note_pause_told(s, peer, id, std::nullopt);
        return fx;
      }
      // Accepted or resumed there with the word lost, or paused there with that word
      // lost while we sent: an offer is answered as it stands there.
      again = !ours_paused && (e || row.state == OutgoingState::pending_accept);
      break;
    case RX_UNKNOWN:
      again = !ours_paused && (e || waits_on_them);
      break;
    case RX_PENDING:
    case RX_VERIFYING:
    default:
      break;  // its user, or its verification, drives it
  }
  if (!again) return fx;
  if (auto r = offer_again(s, row, now, fx); !r) {
    // Nothing asks again for a row at rest here: the answer is heard again by the next
    // pass that writes.
    ps::TransferStatus answer;
    answer.transfer_id = id;
    answer.known = ps::TransferStatus::Known{code, {}};
    hold_if_refused(s, r.error(), peer, id, ps::Message(std::move(answer)));
    return unexpected(std::move(r).error());
  }
  return fx;
}

}  // namespace vantor::transfer::sender
