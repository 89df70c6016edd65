// One transfer after its offer: the receiver's answers and acknowledgements, the
// chunk batches inside its window, a source that changed while sent, the hashing
// outcome, and offers that were never answered.
#include <algorithm>
#include <limits>

#include "transfer/sender_internal.hpp"

namespace vantor::transfer::sender {
using namespace detail;
using ::vantor::engine::CrashPoint;
using protocol::ErrorCode;

namespace {

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

void fault(Effects& fx, StreamKey key) { fx.session_closes.push_back(transfer::engine::SessionClose{key.session_id, ErrorCode::ProtocolViolation}); }

// An unfinished row that can be sent and that the sender's user has not paused.
bool may_adopt(const OutgoingTransferRow& row) {
  return !is_finished(row.state) && row.state != OutgoingState::hashing && row.file_hash && !row.sender_paused;
}

void adopt(SenderState& s, const OutgoingTransferRow& row, StreamKey key, Instant now) {
  InFlight e;
  e.peer_id = row.peer_id;
  e.offered_at = now;
  e.generation = s.next_generation++;
  const std::uint64_t generation = e.generation;
  s.in_flight.insert(row.transfer_id, std::move(e));
  s.in_flight.set_stream(key, row.transfer_id, generation);
}

constexpr std::size_t EARLY_KEPT = 8;

// What was held for an entry, run now that it is bound to `key`; what came on any other
// stream answered an older offer and is dropped.
EResult<Effects> replay_early(SenderState& s, const TransferId& id, StreamKey key) {
  Effects fx;
  auto* e = s.in_flight.find(id);
  if (!e) return fx;
  auto held = std::move(e->early);
  e->early.clear();
  const std::string peer = e->peer_id;
  const Instant now = mono_now();
  for (auto& [where, m] : held) {
    if (where != key) continue;
    EResult<Effects> got = Effects{};
    if (auto* a = std::get_if<ps::TransferAccept>(&m)) {
      got = on_answer(s, now, peer, key, *a);
    } else if (auto* p = std::get_if<ps::TransferPause>(&m)) {
      got = on_receiver_pause(s, peer, key, p->transfer_id);
    } else if (auto* c = std::get_if<ps::TransferCancel>(&m)) {
      got = on_peer_cancel(s, now, peer, key, *c);
    } else if (auto* err = std::get_if<ps::ErrorMessage>(&m)) {
      got = on_peer_error(s, now, peer, key, err->code);
    }
    if (!got) return got;
    fx.merge(std::move(*got));
  }
  return fx;
}

}  // namespace

namespace detail {

bool hold_early(SenderState& s, const std::string& peer, StreamRef key, const TransferId& id, ps::Message m) {
  auto* e = s.in_flight.find(id);
  if (!e || e->stream || e->peer_id != peer || s.in_flight.at(key)) return false;
  if (e->early.size() < EARLY_KEPT) e->early.emplace_back(key, std::move(m));
  return true;
}

}  // namespace detail

bool source_unavailable(SenderState& s, const OutgoingTransferRow& row) {
  return s.browser_engine && !is_finished(row.state) && !s.file_hook->browser_file_name(row.source_path);
}

EResult<Effects> on_answer(SenderState& s, Instant now, const std::string& peer, StreamKey key,
                           const ps::TransferAccept& answer) {
  Effects fx;
  const auto& id = answer.transfer_id;
  if (hold_early(s, peer, key, id, ps::Message(answer))) return fx;
  auto loaded = load(s, id);
  if (!loaded) return unexpected(std::move(loaded).error());
  if (!*loaded) return fx;
  auto& row = **loaded;
  if (row.peer_id != peer) return fx;
  if (answer.accepted() && !s.in_flight.contains(id) && !s.in_flight.at(key) && s.in_flight.orphan(id) == key &&
      s.peer_sessions.limits(peer) && may_adopt(row)) {
    // The receiver took an offer whose entry went before its stream was known (a PAUSE
    // came first, and its RESUME made the receiver take it): it now waits for data on
    // the stream that offer opened, and nothing else will send it.
    adopt(s, row, key, now);
  }
  if (!s.in_flight.bound(key, id)) return fx;
  if (auto* e = s.in_flight.find(id)) e->last_heard = now;

  bool first_answer = false;
  if (auto* e = s.in_flight.find(id); e && !e->data_started) {
    if (auto c = crash_check(s, CrashPoint::AfterOpenSent); !c) return unexpected(std::move(c).error());
    first_answer = true;
  }
  if (s.peer_backoff.take_probe(peer, id) == ProbeAnswer::yes) {
    auto& b = s.peer_backoff.of(peer);
    b.active = false;
    b.delay.reset();
    b.retry_at.reset();
  }

  if (!answer.accepted()) {
    const auto* e = s.in_flight.find(id);
    const bool resumed = e && e->resume_asked;
    s.in_flight.remove(id);
    if (resumed) {
      // The user accepted after this answer was sent: offer again at once, as the
      // RESUME would have had it come second.
      row.state = OutgoingState::paused;
      row.receiver_paused = false;
      if (auto r = save(s, row); !r) return unexpected(std::move(r).error());
      s.peer_backoff.reset(peer);
    } else {
      row.state = OutgoingState::pending_accept;
      if (auto r = save(s, row); !r) return unexpected(std::move(r).error());
    }
    if (auto r = pump_queue(s, peer, now, false, fx); !r) return unexpected(std::move(r).error());
    return fx;
  }

  auto limits = s.peer_sessions.limits(peer);
  if (!limits) return fx;
  const std::uint64_t offset = *answer.offset;
  const std::uint64_t size = row.file_size;
  const std::uint64_t chunk = row.chunk_size == 0 ? 1 : row.chunk_size;
  if (offset > size) {
    if (s.in_flight.contains(id)) fault(fx, key);
    return fx;
  }
  const bool aligned = offset == size || offset % chunk == 0;
  if (size > 0 && aligned) {
    auto* e = s.in_flight.find(id);
    if (e && !e->data_started && source_unavailable(s, row)) {
      s.in_flight.remove(id);
      row.state = OutgoingState::paused;
      if (auto r = save(s, row); !r) return unexpected(std::move(r).error());
      fx.send_to_stream(key, true, pause_msg(id));
      if (auto r = pump_queue(s, peer, now, false, fx); !r) return unexpected(std::move(r).error());
      return fx;
    }
  }
  auto* e = s.in_flight.find(id);
  if (!e) return fx;
  if (!aligned) {
    fault(fx, key);
    return fx;
  }

  std::unique_ptr<fs::HookFile> opened;
  if (e->data_started) {
    if (offset < e->acked_offset || offset > e->sent_offset) {
      fault(fx, key);
      return fx;
    }
  } else if (size > 0) {
    auto file = open_source(s, row.source_path);
    if (file && source_matches(**file, row)) {
      opened = std::move(*file);
    } else {
      s.in_flight.remove(id);
      row.state = OutgoingState::cancelled;
      row.reason_code = ErrorCode::SourceChanged;
      if (auto r = save(s, row); !r) return unexpected(std::move(r).error());
      fx.send_to_stream(key, true, cancel_msg(id, ErrorCode::SourceChanged));
      notice(fx, 4, ErrorCode::SourceChanged, id, row.peer_id);
      if (open_source(s, row.source_path)) {
        if (auto made = create(s, row.peer_id, row.source_path)) fx.merge(std::move(made->second));
      }
      s.peer_backoff.reset(peer);
      if (auto r = pump_queue(s, peer, now, false, fx); !r) return unexpected(std::move(r).error());
      return fx;
    }
  }

  e = s.in_flight.find(id);
  if (!e) return fx;
  if (!e->data_started) {
    e->data_started = true;
    e->data_end = size;
    e->resume_asked = false;  // the receiver takes data now: a later PAUSE is its own
    e->sent_offset = offset;
    e->window = limits->window;
    e->source = std::move(opened);
    row.receiver_paused = false;
  }
  e->acked_offset = offset;
  row.acked_offset = offset;
  bool send_fin = false;
  if (offset == size) {
    row.state = OutgoingState::awaiting_verify;
    if (!e->fin_queued) {
      e->fin_queued = true;
      send_fin = true;
    }
  } else {
    row.state = OutgoingState::sending;
  }
  if (auto r = save(s, row); !r) return unexpected(std::move(r).error());
  if (send_fin) {
    if (auto c = crash_check(s, CrashPoint::BeforeFin); !c) return unexpected(std::move(c).error());
    fx.send_to_stream(key, false, ps::Message(ps::TransferFin{id}));
  }
  if (first_answer) {
    s.peer_backoff.reset(peer);
    if (auto r = pump_queue(s, peer, now, false, fx); !r) return unexpected(std::move(r).error());
  }
  return fx;
}

EResult<Effects> on_fin(SenderState& s, Instant now, const std::string& peer, const TransferId& id,
                        FinOutcome* outcome) {
  Effects fx;
  if (outcome) *outcome = FinOutcome::unchanged;
  auto loaded = load(s, id);
  if (!loaded) return unexpected(std::move(loaded).error());
  if (!*loaded) return fx;
  auto& row = **loaded;
  if (row.peer_id != peer) return fx;
  if (row.state == OutgoingState::completed) {
    if (outcome) *outcome = FinOutcome::completed;
    return fx;
  }
  if (row.state == OutgoingState::failed) return fx;
  // Still hashing, so never offered: the peer cannot hold this file, whatever it says.
  if (!row.file_hash) return fx;
  s.in_flight.remove(id);
  s.peer_backoff.forget_probe(peer, id);
  row.state = OutgoingState::completed;
  row.reason_code.reset();
  row.acked_offset = row.file_size;
  if (auto r = save(s, row); !r) {
    if (const auto* db = r.error().db_error(); db && db->write_refused()) s.unrecorded_fins.insert(id);
    return unexpected(std::move(r).error());
  }
  s.unrecorded_fins.erase(id);
  notice(fx, 3, 0, id, peer);
  s.peer_backoff.reset(peer);
  if (auto r = pump_queue(s, peer, now, false, fx); !r) return unexpected(std::move(r).error());
  if (outcome) *outcome = FinOutcome::completed;
  return fx;
}

EResult<ReadOutcome> read_chunk(SenderState& s, const TransferId& id) {
  auto loaded = load(s, id);
  if (!loaded) return unexpected(std::move(loaded).error());
  if (!*loaded) return ReadOutcome(Idle{});
  const auto& row = **loaded;
  auto* e = s.in_flight.find(id);
  if (!e || !e->stream || !e->data_started || e->read_pending) return ReadOutcome(Idle{});
  const std::uint64_t chunk = row.chunk_size == 0 ? 1 : row.chunk_size;
  std::vector<std::size_t> lengths;
  std::uint64_t pos = e->sent_offset;
  const std::uint64_t limit = sat_add(e->acked_offset, e->window);
  while (lengths.size() < MAX_CHUNKS_PER_READ && pos < row.file_size) {
    const std::uint64_t len = std::min(row.file_size - pos, chunk);
    if (sat_add(pos, len) > limit) break;
    lengths.push_back(static_cast<std::size_t>(len));
    pos += len;
  }
  if (lengths.empty() || !e->source) return ReadOutcome(Idle{});
  e->read_pending = true;
  const StreamKey key = *e->stream;
  const std::uint64_t generation = e->generation, offset = e->sent_offset;
  const bool in_place = row.file_size <= MAX_IN_PLACE_SOURCE;
  if (!in_place) {
    if (auto second = e->source->duplicate())
      return ReadOutcome(ReadRequest{std::move(lengths), std::move(second), offset, key, id, generation});
  }
  ReadResult result;
  if (auto r = fs::read_exact_at(*e->source, offset, lengths)) result = std::move(*r);
  if (!result && in_place) {
    // Tried again by a second handle, so that the failure ends in a job of the stream's
    // task as any failed read does: should that end not be recorded, the task leaves the
    // stream.
    if (auto second = e->source->duplicate())
      return ReadOutcome(ReadRequest{std::move(lengths), std::move(second), offset, key, id, generation});
  }
  auto fx = emit_chunk(s, id, key, offset, std::move(result));
  if (!fx) {
    s.in_flight.end_read(id, generation);
    return unexpected(std::move(fx).error());
  }
  // Sent to the end of the file: nothing more can go on this stream.
  const bool last = s.in_flight.all_sent(id, generation);
  if (last) s.in_flight.end_read(id, generation);
  return ReadOutcome(Emitted{std::move(*fx), id, generation, last});
}

EResult<Effects> apply_chunk_read(SenderState& s, ReadRequest request, ReadResult result) {
  auto* e = s.in_flight.find(request.transfer_id);
  request.file.reset();
  if (!e || e->generation != request.generation) return Effects{};
  return emit_chunk(s, request.transfer_id, request.key, request.offset, std::move(result));
}

EResult<Effects> fail_chunk_read(SenderState& s, const TransferId& id, std::uint64_t generation) {
  auto* e = s.in_flight.find(id);
  if (!e || e->generation != generation || !e->stream) return Effects{};
  return emit_chunk(s, id, *e->stream, e->sent_offset, std::nullopt);
}

EResult<Effects> emit_chunk(SenderState& s, const TransferId& id, StreamKey key, std::uint64_t offset,
                            ReadResult result) {
  Effects fx;
  auto* e = s.in_flight.find(id);
  if (!e || e->stream != key || e->sent_offset != offset) return fx;
  if (result) {
    for (auto& buf : *result) {
      const std::uint64_t len = buf.size();
      fx.send_to_stream(key, false, ps::Message(ps::TransferData{e->sent_offset, std::move(buf)}));
      e->sent_offset = sat_add(e->sent_offset, len);
    }
    return fx;
  }
  s.in_flight.remove(id);
  auto loaded = load(s, id);
  if (!loaded) return unexpected(std::move(loaded).error());
  if (!*loaded || is_finished((*loaded)->state)) return fx;
  if (auto r = replace_source(s, **loaded, key, fx); !r) return unexpected(std::move(r).error());
  return fx;
}

EResult<void> replace_source(SenderState& s, OutgoingTransferRow& row, StreamKey key, Effects& fx) {
  std::optional<Built> replacement;
  if (!s.replaced.count(row.transfer_id)) {
    if (auto b = build_row(s, row.peer_id, row.source_path)) {
      if (!(b->row.file_size == row.file_size && b->row.source_mtime_ns == row.source_mtime_ns))
        replacement = std::move(*b);
    }
  }
  if (auto c = crash_check(s, CrashPoint::SourceChangedBeforeCommit); !c) return c;
  const std::int64_t now = s.clock->now_ms();
  const std::int64_t expires = store::expiry_after(now);
  auto changed = with_db(s, [&](auto& c) -> EResult<bool> {
    auto tx = ::vantor::store::Transaction::begin(c);
    if (!tx) return unexpected(store::from_db(std::move(tx).error()));
    auto cancelled = store::cancel_outgoing(c, row.transfer_id, ErrorCode::SourceChanged, now, expires);
    if (!cancelled) return unexpected(std::move(cancelled).error());
    if (*cancelled && replacement) {
      if (auto ins = store::insert_outgoing(c, replacement->row); !ins) return unexpected(std::move(ins).error());
    }
    if (auto done = tx->commit(); !done) return unexpected(store::from_db(std::move(done).error()));
    return *cancelled;
  });
  s.touched->outgoing(row.transfer_id);
  if (replacement) s.touched->outgoing(replacement->row.transfer_id);
  if (!changed) return unexpected(std::move(changed).error());
  if (!*changed) {
    s.replaced.erase(row.transfer_id);
    return pump_queue(s, row.peer_id, mono_now(), false, fx);
  }
  if (auto c = crash_check(s, CrashPoint::SourceChangedAfterCommit); !c) return c;
  s.replaced.erase(row.transfer_id);
  if (replacement) {
    s.replaced.insert(replacement->row.transfer_id);
    fx.sends.push_back(std::move(replacement->job));
  }
  fx.send_to_stream(key, true, cancel_msg(row.transfer_id, ErrorCode::SourceChanged));
  notice(fx, 4, ErrorCode::SourceChanged, row.transfer_id, row.peer_id);
  return pump_queue(s, row.peer_id, mono_now(), false, fx);
}

namespace {

// What a hashing row becomes by its outcome: queued with its digest; paused when a
// browser-engine host has lost its source; otherwise failed as changed.
void take_hash_outcome(SenderState& s, OutgoingTransferRow& row, const fs::HashOutcome& outcome) {
  if (const auto* ok = std::get_if<fs::HashSuccess>(&outcome)) {
    row.file_hash = ok->digest;
    row.file_size = ok->size;
    row.source_mtime_ns = ok->mtime_ns;
    row.state = OutgoingState::queued;
  } else if (s.browser_engine && !s.file_hook->browser_file_name(row.source_path)) {
    row.state = OutgoingState::paused;
  } else {
    row.state = OutgoingState::failed;
    row.reason_code = ErrorCode::SourceChanged;
  }
}

}  // namespace

EResult<Effects> finish_hashing(SenderState& s, Instant now, const TransferId& id, fs::HashOutcome outcome) {
  Effects fx;
  auto loaded = load(s, id);
  if (!loaded) return unexpected(std::move(loaded).error());
  if (!*loaded || (*loaded)->state != OutgoingState::hashing) return fx;
  auto& row = **loaded;
  take_hash_outcome(s, row, outcome);
  if (auto r = save(s, row); !r) return unexpected(std::move(r).error());
  if (row.state == OutgoingState::paused) return fx;  // its source is gone: nothing to offer
  if (row.state == OutgoingState::failed) notice(fx, 5, ErrorCode::SourceChanged, id, row.peer_id);
  if (auto r = pump_queue(s, row.peer_id, now, false, fx); !r) return unexpected(std::move(r).error());
  return fx;
}

EResult<Effects> finish_hashing_batch(SenderState& s, Instant now, std::vector<HashedSource> done) {
  if (done.size() == 1) return finish_hashing(s, now, done.front().transfer_id, std::move(done.front().outcome));
  // All rows change in one transaction: one flush to disk for the whole run instead
  // of one per file. Offers follow once the rows are stored, one pump per peer.
  const std::int64_t now_ms = s.clock->now_ms();
  std::vector<OutgoingTransferRow> changed;
  auto stored = with_db(s, [&](auto& c) -> EResult<void> {
    auto tx = ::vantor::store::Transaction::begin(c);
    if (!tx) return unexpected(store::from_db(std::move(tx).error()));
    for (auto& d : done) {
      auto loaded = store::get_outgoing(c, d.transfer_id);
      if (!loaded) return unexpected(std::move(loaded).error());
      if (!*loaded || (*loaded)->state != OutgoingState::hashing) continue;
      auto& row = **loaded;
      take_hash_outcome(s, row, d.outcome);
      row.updated_at = row.last_activity_at = now_ms;
      row.expires_at = store::expiry_after(now_ms);
      s.touched->outgoing(row.transfer_id);
      if (auto r = store::update_outgoing(c, row); !r) return unexpected(std::move(r).error());
      changed.push_back(std::move(row));
    }
    if (auto r = tx->commit(); !r) return unexpected(store::from_db(std::move(r).error()));
    return {};
  });
  if (!stored) return unexpected(std::move(stored).error());

  Effects fx;
  std::vector<std::string> peers;
  for (const auto& row : changed) {
    if (row.state == OutgoingState::paused) continue;  // its source is gone: nothing to offer
    if (is_finished(row.state)) {
      s.replaced.erase(row.transfer_id);
      notice(fx, 5, ErrorCode::SourceChanged, row.transfer_id, row.peer_id);
    }
    if (std::find(peers.begin(), peers.end(), row.peer_id) == peers.end()) peers.push_back(row.peer_id);
  }
  for (const auto& peer : peers)
    if (auto r = pump_queue(s, peer, now, false, fx); !r) return unexpected(std::move(r).error());
  return fx;
}

EResult<void> end_stream(SenderState& s, const TransferId& id, bool skip, std::optional<std::uint64_t> generation) {
  if (skip) return {};
  if (generation) {
    // The hub's late answer about an older offer: the entry moved on without it.
    auto* e = s.in_flight.find(id);
    if (!e || e->generation != *generation) return {};
  }
  s.in_flight.remove(id);
  auto loaded = load(s, id);
  if (!loaded) return unexpected(std::move(loaded).error());
  if (!*loaded) return {};
  auto& row = **loaded;
  if (row.state == OutgoingState::offered) {
    row.state = row.acked_offset > 0 || !s.peer_backoff.is_probe(row.peer_id, id) ? OutgoingState::paused
                                                                                   : OutgoingState::queued;
    if (auto r = save(s, row); !r) return r;
  }
  s.peer_backoff.forget_probe(row.peer_id, id);
  return {};
}

EResult<Effects> bind_offer(SenderState& s, const TransferId& id, std::uint64_t generation, StreamKey key) {
  const auto* e = s.in_flight.find(id);
  if (!e || e->generation != generation || e->stream) {
    // Its entry went (or moved on) while the offer was on its way: the stream is left
    // to whatever the receiver makes of it, and a later offer of the transfer that the
    // hub refuses while it is open takes it.
    s.in_flight.note_orphan(id, key);
    return Effects{};
  }
  s.in_flight.set_stream(key, id, generation);
  return replay_early(s, id, key);
}

EResult<Effects> offer_met_open_stream(SenderState& s, const TransferId& id, std::uint64_t generation) {
  const auto* e = s.in_flight.find(id);
  if (!e || e->generation != generation || e->stream) return Effects{};
  if (const auto orphan = s.in_flight.orphan(id)) {
    s.in_flight.set_stream(*orphan, id, generation);
    return replay_early(s, id, *orphan);
  }
  Effects fx;
  const auto last = s.in_flight.last_stream(id);
  if (!last) return fx;  // not ours to know: the unanswered offer is withdrawn in time
  // Left open by an entry that went without ending it (its end lost with a refused
  // write): ended now, and the transfer offered again on a new stream.
  const std::string peer = s.in_flight.find(id)->peer_id;
  fx.send_to_stream(*last, true, ps::Message(ps::ErrorMessage{ErrorCode::StreamSuperseded, false, std::nullopt}));
  if (auto r = end_stream(s, id, false, generation); !r) return unexpected(std::move(r).error());
  if (auto r = pump_queue(s, peer, mono_now(), false, fx); !r) return unexpected(std::move(r).error());
  return fx;
}

bool sweep_due(const SenderState& s, Instant now) {
  return s.peer_backoff.any_due(now) || !s.in_flight.offered_older_than(now, OFFER_ANSWER_TIMEOUT_WHOLE_SECONDS).empty();
}

bool nothing_timed(const SenderState& s) { return s.in_flight.size() == 0; }

EResult<Effects> sweep_offers(SenderState& s, Instant now) {
  Effects fx;
  for (const auto& id : s.in_flight.offered_older_than(now, OFFER_ANSWER_TIMEOUT_WHOLE_SECONDS)) {
    const auto* e = s.in_flight.find(id);
    if (!e) continue;
    const std::string peer = e->peer_id;
    // Bound and never answered: the stream is ended here, so that the offer made next
    // opens a new one instead of waiting on it again.
    if (e->stream) fx.send_to_stream(*e->stream, true, ps::Message(ps::ErrorMessage{ErrorCode::StreamSuperseded, false, std::nullopt}));
    if (auto r = end_stream(s, id, false); !r) return unexpected(std::move(r).error());
    if (auto r = pump_queue(s, peer, now, false, fx); !r) return unexpected(std::move(r).error());
  }
  for (const auto& peer : s.peer_backoff.take_due(now))
    if (auto r = pump_queue(s, peer, now, false, fx); !r) return unexpected(std::move(r).error());
  return fx;
}

}  // namespace vantor::transfer::sender
