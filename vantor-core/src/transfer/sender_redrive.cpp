// Agreement with the receiver: every unfinished row has one driver. An entry in flight
// drives its transfer while its stream carries answers; a row that waits on the
// receiver (its user, its pause) is checked now and then against what the receiver
// holds, and whatever went missing on the way is said again.
#include <algorithm>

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

}  // namespace

EResult<void> retake_fins(SenderState& s, Instant now, Effects& fx) {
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
  return {};
}

EResult<Effects> redrive(SenderState& s, Instant now) {
  Effects fx;
  if (auto r = retake_fins(s, now, fx); !r) return unexpected(std::move(r).error());
  auto rows = with_db(s, [&](auto& c) { return store::list_outgoing_unfinished(c); });
  if (!rows) return unexpected(std::move(rows).error());
  const std::int64_t wall = s.clock->now_ms();
  const auto quiet_ms = std::chrono::duration_cast<std::chrono::milliseconds>(REDRIVE_QUIET).count();
  std::vector<std::string> to_pump;
  decltype(s.probed) kept;
  s.redrive_watching = 0;
  for (auto& row : *rows) {
    const auto& id = row.transfer_id;
    if (auto it = s.probed.find(id); it != s.probed.end()) kept.insert(*it);
    if (!s.peer_sessions.limits(row.peer_id)) continue;  // nothing to say until it is back
    const auto st = row.state;
    if (st == OutgoingState::hashing) continue;
    if (s.unrecorded_pauses.count(id)) {
      // The person's pause, its record refused: written now that writes may work.
      row.sender_paused = true;
      if (st == OutgoingState::offered || st == OutgoingState::sending || st == OutgoingState::awaiting_verify)
        row.state = OutgoingState::paused;
      if (save(s, row)) s.unrecorded_pauses.erase(id);
      continue;
    }
    if (st == OutgoingState::queued) {
      if (std::find(to_pump.begin(), to_pump.end(), row.peer_id) == to_pump.end()) to_pump.push_back(row.peer_id);
      continue;
    }
    if (const auto* e = s.in_flight.find(id)) {
      // Unanswered offers have their own deadline; a stream that carries answers drives.
      if (!stalled(*e, now)) continue;
    } else if (st == OutgoingState::offered || st == OutgoingState::sending || st == OutgoingState::awaiting_verify ||
               (st == OutgoingState::paused && !row.sender_paused && !row.receiver_paused)) {
      // Interrupted, with no entry to drive it: offered again by the scheduler.
      if (st != OutgoingState::paused) {
        row.state = OutgoingState::paused;
        if (auto r = save(s, row); !r) return unexpected(std::move(r).error());
      }
      if (std::find(to_pump.begin(), to_pump.end(), row.peer_id) == to_pump.end()) to_pump.push_back(row.peer_id);
      continue;
    }
    ++s.redrive_watching;
    if (wall - row.updated_at < quiet_ms && !s.in_flight.contains(id)) continue;  // what changed it may be on its way
    if (auto it = kept.find(id); it != kept.end() && now - it->second < REDRIVE_EVERY) continue;
    kept[id] = now;
    fx.send_to_peer(row.peer_id, status_query(id));
  }
  s.probed = std::move(kept);
  for (const auto& peer : to_pump)
    if (auto r = pump_queue(s, peer, now, false, fx); !r) return unexpected(std::move(r).error());
  return fx;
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
  const bool ours_paused = row.sender_paused;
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
        return fx;
      }
      again = !ours_paused;
      break;
    case RX_PAUSED:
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
  if (auto r = offer_again(s, row, now, fx); !r) return unexpected(std::move(r).error());
  return fx;
}

}  // namespace vantor::transfer::sender
