// Pause, resume and cancel of outgoing transfers: the local user's, and the
// receiver's PAUSE, RESUME, TRANSFER_CANCEL and ERROR on a data stream.
#include "transfer/names.hpp"
#include "transfer/sender_internal.hpp"

namespace vantor::transfer::sender {
using namespace detail;
using protocol::ErrorCode;

namespace {

// The user's operations name the peer too: a row of another peer is not found, so an
// id chosen by one peer never reaches a transfer to another.
EResult<OutgoingTransferRow> load_own(SenderState& s, const std::string& peer, const TransferId& id) {
  auto loaded = load(s, id);
  if (!loaded) return unexpected(std::move(loaded).error());
  if (!*loaded || (*loaded)->peer_id != peer) return unexpected(EngineError::transfer_not_found());
  return std::move(**loaded);
}

// A message about the transfer: on its data stream while it has one, else to the peer.
void tell(Effects& fx, const std::optional<StreamRef>& stream, const std::string& peer, ps::Message msg) {
  if (stream) {
    fx.send_to_stream(*stream, true, std::move(msg));
  } else {
    fx.send_to_peer(peer, std::move(msg));
  }
}

std::optional<StreamRef> open_stream_of(SenderState& s, const TransferId& id) {
  const auto* e = s.in_flight.find(id);
  return e ? e->stream : std::nullopt;
}

}  // namespace

namespace detail {

void hold_if_refused(SenderState& s, const EngineError& err, const std::string& peer, const TransferId& id,
                     ps::Message word) {
  const auto* db = err.db_error();
  if (!db || !db->write_refused()) return;
  if (const auto held = s.unrecorded_words.find(id); held != s.unrecorded_words.end()) {
    const ps::Message& was = held->second.second;
    if (const auto* c = std::get_if<ps::TransferCancel>(&was); c && protocol::ErrorCode::ends_transfer(c->code))
      return;
    // How the row stood there says less than a word the receiver sent about it.
    if (std::holds_alternative<ps::TransferStatus>(word) && !std::holds_alternative<ps::TransferStatus>(was)) return;
  }
  s.unrecorded_words.insert_or_assign(id, std::pair(peer, std::move(word)));
}

}  // namespace detail

EResult<Effects> pause(SenderState& s, const std::string& peer, const TransferId& id) {
  auto row = load_own(s, peer, id);
  if (!row) return unexpected(std::move(row).error());
  if (is_finished(row->state)) return unexpected(EngineError::not_allowed("already finished"));
  const auto stream = open_stream_of(s, id);
  row->sender_paused = true;
  if (row->state == OutgoingState::offered || row->state == OutgoingState::sending ||
      row->state == OutgoingState::awaiting_verify)
    row->state = OutgoingState::paused;
  Effects fx;
  if (auto r = save(s, *row); !r) {
    // A person's pause holds though state.db refuses its record: the stream ends and the
    // receiver is told, and the row is held as paused when it is next written.
    const auto* db = r.error().db_error();
    if (!db || !db->write_refused()) return unexpected(std::move(r).error());
    s.unrecorded_pauses.insert(id);
    fx.write_refused = true;
  }
  s.in_flight.remove(id);
  s.peer_backoff.forget_probe(peer, id);
  if (stream || row->state == OutgoingState::pending_accept || row->state == OutgoingState::paused) {
    tell(fx, stream, peer, pause_msg(id));
    note_pause_told(s, peer, id, stream);
  }
  if (fx.write_refused) return fx;  // nothing else is offered while writes are refused
  if (auto r = pump_queue(s, peer, mono_now(), false, fx); !r) return unexpected(std::move(r).error());
  return fx;
}

EResult<Effects> resume(SenderState& s, Instant now, const std::string& peer, const TransferId& id) {
  auto row = load_own(s, peer, id);
  if (!row) return unexpected(std::move(row).error());
  if (s.unrecorded_pauses.count(id)) row->sender_paused = true;
  if (!row->sender_paused) {
    // Waiting for an answer that may be out of date (the receiver's user accepted, and
    // its RESUME never came): offer again and let the receiver say.
    if (row->state != OutgoingState::pending_accept || s.in_flight.contains(id))
      return unexpected(EngineError::not_allowed("not paused by the sender"));
    row->state = OutgoingState::paused;
    row->receiver_paused = false;
    if (auto r = save(s, *row); !r) return unexpected(std::move(r).error());
    s.peer_backoff.reset(peer);
    Effects fx;
    if (auto r = pump_queue(s, peer, now, false, fx); !r) return unexpected(std::move(r).error());
    return fx;
  }
  row->sender_paused = false;
  // The receiver keeps our pause until an offer ends it, and answers that offer as its
  // row stands, its person's pause included. A receiver's pause heard before it is out
  // of date: kept, it would leave the row at rest here if the offer is lost, while the
  // receiver still holds our pause.
  row->receiver_paused = false;
  if (row->state == OutgoingState::pending_accept) row->state = OutgoingState::paused;
  if (auto r = save(s, *row); !r) return unexpected(std::move(r).error());
  s.unrecorded_pauses.erase(id);
  s.pauses_told.erase(id);
  if (row->state == OutgoingState::queued) s.peer_backoff.reset(peer);
  Effects fx;
  if (auto r = pump_queue(s, peer, now, true, fx); !r) return unexpected(std::move(r).error());
  return fx;
}

EResult<Effects> cancel(SenderState& s, Instant now, const std::string& peer, const TransferId& id) {
  auto row = load_own(s, peer, id);
  if (!row) return unexpected(std::move(row).error());
  if (is_finished(row->state)) return unexpected(EngineError::not_allowed("already finished"));
  const auto stream = open_stream_of(s, id);
  row->state = OutgoingState::cancelled;
  row->reason_code = ErrorCode::Cancelled;
  // Recorded first: a refused record leaves the transfer going as it was.
  if (auto r = save(s, *row); !r) return unexpected(std::move(r).error());
  s.in_flight.remove(id);
  s.peer_backoff.forget_probe(peer, id);
  s.unrecorded_pauses.erase(id);
  s.pauses_told.erase(id);
  Effects fx;
  tell(fx, stream, peer, cancel_msg(id, ErrorCode::Cancelled));
  note_cancel_told(s, peer, id, stream);
  s.peer_backoff.reset(peer);
  if (auto r = pump_queue(s, peer, now, false, fx); !r) return unexpected(std::move(r).error());
  return fx;
}

EResult<Effects> resume_unavailable_source(SenderState& s, Instant now, const std::string& peer,
                                           const TransferId& id, const std::string& new_path) {
  auto row = load_own(s, peer, id);
  if (!row) return unexpected(std::move(row).error());
  if (!source_unavailable(s, *row)) return unexpected(EngineError::not_allowed("the source is not unavailable"));
  auto opened = s.file_hook->open_source(std::nullopt, new_path);
  if (!opened || !(*opened)->len()) return unexpected(EngineError::transfer_not_found());
  const bool same = source_matches(**opened, *row);
  opened->reset();
  row->source_path = new_path;
  Effects fx;
  if (!row->file_hash) {
    row->state = OutgoingState::hashing;
    if (auto r = save(s, *row); !r) return unexpected(std::move(r).error());
    fx.sends.push_back(HashJob{new_path, std::nullopt, s.file_hook, id});
    return fx;
  }
  if (same) {
    if (auto r = save(s, *row); !r) return unexpected(std::move(r).error());
    if (auto r = pump_queue(s, peer, now, true, fx); !r) return unexpected(std::move(r).error());
    return fx;
  }
  s.in_flight.remove(id);
  row->state = OutgoingState::cancelled;
  row->reason_code = ErrorCode::SourceChanged;
  if (auto r = save(s, *row); !r) return unexpected(std::move(r).error());
  fx.send_to_peer(peer, cancel_msg(id, ErrorCode::SourceChanged));
  notice(fx, 4, ErrorCode::SourceChanged, id, peer);
  if (auto r = pump_queue(s, peer, now, false, fx); !r) return unexpected(std::move(r).error());
  return fx;
}

EResult<Effects> on_receiver_pause(SenderState& s, const std::string& peer, std::optional<StreamKey> key,
                                   const TransferId& id) {
  Effects fx;
  if (key && hold_early(s, peer, *key, id, pause_msg(id))) return fx;
  const auto* e = s.in_flight.find(id);
  // On another stream than that of the offer in flight: it answers an earlier offer,
  // and what the receiver said after it is what made this one.
  if (key && e && !s.in_flight.bound(*key, id)) return fx;
  auto loaded = load(s, id);
  if (!loaded) return unexpected(std::move(loaded).error());
  if (!*loaded || (*loaded)->peer_id != peer || is_finished((*loaded)->state)) return fx;
  auto& row = **loaded;
  // The PAUSE on this offer's stream, overtaken by the user's RESUME: the resume is the
  // later word, so the transfer is offered again, and the receiver answers as it is now.
  const bool resumed = key && e && e->resume_asked && s.in_flight.bound(*key, id);
  s.in_flight.remove(id);
  s.peer_backoff.forget_probe(peer, id);
  row.receiver_paused = !resumed;
  row.state = OutgoingState::paused;
  if (auto r = save(s, row); !r) {
    hold_if_refused(s, r.error(), peer, id, pause_msg(id));
    return unexpected(std::move(r).error());
  }
  s.unrecorded_words.erase(id);
  if (resumed) s.peer_backoff.reset(peer);
  if (auto r = pump_queue(s, peer, mono_now(), false, fx); !r) return unexpected(std::move(r).error());
  return fx;
}

EResult<Effects> on_receiver_resume(SenderState& s, Instant now, const std::string& peer, const TransferId& id) {
  Effects fx;
  auto loaded = load(s, id);
  if (!loaded) return unexpected(std::move(loaded).error());
  if (!*loaded || (*loaded)->peer_id != peer) return fx;
  auto& row = **loaded;
  if (row.state == OutgoingState::cancelled || row.state == OutgoingState::failed) {
    fx.send_to_peer(peer, cancel_msg(id, row.reason_code.value_or(ErrorCode::Cancelled)));
    return fx;
  }
  if (row.state == OutgoingState::completed) return fx;
  if (auto* e = s.in_flight.find(id)) {
    // Offered and not yet answered, or sending: an answer or PAUSE still on its way may
    // say "waiting for the user" or "paused", and this RESUME came after it.
    e->resume_asked = true;
    return fx;
  }
  const bool lifted = row.receiver_paused || row.state == OutgoingState::pending_accept;
  if (lifted) {
    row.receiver_paused = false;
    if (row.state == OutgoingState::pending_accept) row.state = OutgoingState::paused;
    if (auto r = save(s, row); !r) {
      hold_if_refused(s, r.error(), peer, id, ps::Message(ps::TransferResume{id}));
      return unexpected(std::move(r).error());
    }
  }
  s.unrecorded_words.erase(id);
  if (row.sender_paused || s.unrecorded_pauses.count(id)) {
    // The receiver waits for us, so our pause never reached it: said again, and nothing
    // else moves.
    fx.send_to_peer(peer, pause_msg(id));
    note_pause_told(s, peer, id, std::nullopt);
    return fx;
  }
  // Only the receiver's word that lifts its own hold (its person accepted or resumed)
  // ends the peer's back-off: one said again for a row it already waits on must not
  // bring back offers it refused for its limits.
  if (lifted) s.peer_backoff.reset(peer);
  if (auto r = pump_queue(s, peer, now, false, fx); !r) return unexpected(std::move(r).error());
  // The offer made for this RESUME may meet an answer the receiver gave to an earlier
  // offer before it resumed, sent after the RESUME: that pausing answer is out of date.
  if (auto* e = s.in_flight.find(id)) e->resume_asked = true;
  return fx;
}

EResult<Effects> on_peer_cancel(SenderState& s, Instant now, const std::string& peer, std::optional<StreamKey> key,
                                const ps::TransferCancel& msg) {
  Effects fx;
  const auto& id = msg.transfer_id;
  // An end of the transfer ends it on whatever stream it comes. A refusal answers the
  // offer whose stream it came on: held until that is known, and on the stream of an
  // earlier offer it says nothing of the one in flight.
  if (key && !protocol::ErrorCode::ends_transfer(msg.code)) {
    if (hold_early(s, peer, *key, id, ps::Message(msg))) return fx;
    if (s.in_flight.contains(id) && !s.in_flight.bound(*key, id)) return fx;
  }
  auto loaded = load(s, id);
  if (!loaded) return unexpected(std::move(loaded).error());
  if (!*loaded || (*loaded)->peer_id != peer || is_finished((*loaded)->state)) return fx;
  auto& row = **loaded;
  s.in_flight.remove(id);
  const ProbeAnswer probe = s.peer_backoff.take_probe(peer, id);
  const auto code = protocol::ErrorCode::from_u16(msg.code);
  if (code == ErrorCode::TransferNotFound) {
    row.state = OutgoingState::queued;
    row.acked_offset = 0;
    if (auto r = save(s, row); !r) return unexpected(std::move(r).error());
    // The receiver holds no row of it, so no end held here from an earlier offer
    // (one it could not even record) speaks for it: the transfer starts over there.
    s.unrecorded_words.erase(id);
    s.peer_backoff.reset(peer);
  } else if (code == ErrorCode::QuotaExceeded) {
    row.state = OutgoingState::queued;
    if (auto r = save(s, row); !r) return unexpected(std::move(r).error());
    s.peer_backoff.note_failure(peer, now, probe != ProbeAnswer::no);
    return fx;
  } else {
    const bool as_cancelled = fs::cancel_code_ends_as_cancelled(msg.code);
    row.state = as_cancelled ? OutgoingState::cancelled : OutgoingState::failed;
    row.reason_code = msg.code;
    if (auto r = save(s, row); !r) {
      if (protocol::ErrorCode::ends_transfer(msg.code)) hold_if_refused(s, r.error(), peer, id, ps::Message(msg));
      return unexpected(std::move(r).error());
    }
    s.unrecorded_words.erase(id);
    notice(fx, as_cancelled ? 4 : 5, msg.code, id, peer);
    s.peer_backoff.reset(peer);
  }
  if (auto r = pump_queue(s, peer, now, false, fx); !r) return unexpected(std::move(r).error());
  return fx;
}

EResult<Effects> on_peer_error(SenderState& s, Instant now, const std::string& peer, StreamKey key,
                               std::uint32_t code) {
  Effects fx;
  auto id = s.in_flight.at(key);
  if (!id) return fx;
  // Only the peer the transfer was offered to speaks about its stream.
  if (const auto* e = s.in_flight.find(*id); !e || e->peer_id != peer) return fx;
  if (protocol::ErrorCode::from_u16(code) == ErrorCode::StreamSuperseded) {
    s.in_flight.unbind(key);
    return fx;
  }
  const OutgoingState next = s.peer_backoff.is_probe(peer, *id) ? OutgoingState::queued : OutgoingState::paused;
  s.in_flight.remove(*id);
  const ProbeAnswer probe = s.peer_backoff.take_probe(peer, *id);
  auto loaded = load(s, *id);
  if (!loaded) return unexpected(std::move(loaded).error());
  if (*loaded && !is_finished((*loaded)->state)) {
    (*loaded)->state = next;
    if (auto r = save(s, **loaded); !r) return unexpected(std::move(r).error());
  }
  s.peer_backoff.note_failure(peer, now, probe != ProbeAnswer::no);
  return fx;
}

}  // namespace vantor::transfer::sender
