// Bringing rows and memory back into agreement: after a restart, when a peer is
// resynchronised over a new current session, when a session ends, and when rows
// expire or a peer's finished history grows past its cap.
#include <algorithm>
#include <limits>
#include <map>

#include "transfer/sender_internal.hpp"

namespace vantor::transfer::sender {
using namespace detail;
using protocol::ErrorCode;

EResult<Effects> reconcile_at_start(SenderState& s) {
  Effects fx;
  // Finished rows need nothing here, however many there are.
  auto rows = with_db(s, [&](auto& c) { return store::list_outgoing_unfinished(c); });
  if (!rows) return unexpected(std::move(rows).error());
  for (auto& row : *rows) {
    const auto st = row.state;
    if (s.browser_engine) {
      if (st != OutgoingState::paused && !is_finished(st)) {
        row.state = OutgoingState::paused;
        if (auto r = save(s, row); !r) return unexpected(std::move(r).error());
      }
      continue;
    }
    if (st == OutgoingState::hashing) {
      fx.sends.push_back(HashJob{row.source_path, staging_text(s), s.file_hook, row.transfer_id});
    } else if (st == OutgoingState::offered || st == OutgoingState::sending || st == OutgoingState::awaiting_verify) {
      row.state = OutgoingState::paused;
      if (auto r = save(s, row); !r) return unexpected(std::move(r).error());
    }
  }
  return fx;
}

namespace {

// The acknowledgement of the whole file was taken in memory (FIN marked queued), but
// the job that stored it and queued FIN lost its write: the receiver holds the file and
// waits for FIN, and nothing else sends it. Stored and sent again, in that order, as the
// acknowledgement would have; a committed one left the row awaiting verification.
EResult<void> send_lost_fin(SenderState& s, const InFlight& e, OutgoingTransferRow& row, Effects& fx) {
  if (!e.fin_queued || !e.stream || row.state == OutgoingState::awaiting_verify) return {};
  row.state = OutgoingState::awaiting_verify;
  row.acked_offset = row.file_size;
  row.receiver_paused = false;
  if (auto r = save(s, row); !r) return r;
  if (auto c = crash_check(s, ::vantor::engine::CrashPoint::BeforeFin); !c) return c;
  fx.send_to_stream(*e.stream, false, ps::Message(ps::TransferFin{row.transfer_id}));
  return {};
}

}  // namespace

EResult<Effects> settle_undriven(SenderState& s, Instant now, std::vector<HashedSource> unrecorded) {
  Effects fx;
  if (!unrecorded.empty()) {
    auto recorded = finish_hashing_batch(s, now, std::move(unrecorded));
    if (!recorded) return unexpected(std::move(recorded).error());
    fx.merge(std::move(*recorded));
  }
  if (auto r = retake_unrecorded(s, now, fx); !r) return unexpected(std::move(r).error());
  auto rows = with_db(s, [&](auto& c) { return store::list_outgoing_unfinished(c); });
  if (!rows) return unexpected(std::move(rows).error());
  std::vector<std::string> peers;
  for (auto& row : *rows) {
    if (const auto* e = s.in_flight.find(row.transfer_id)) {
      if (auto r = send_lost_fin(s, *e, row, fx); !r) return unexpected(std::move(r).error());
      continue;
    }
    const auto st = row.state;
    const bool person_paused = s.unrecorded_pauses.count(row.transfer_id) > 0;
    if (person_paused || st == OutgoingState::offered || st == OutgoingState::sending ||
        st == OutgoingState::awaiting_verify) {
      if (st == OutgoingState::offered || st == OutgoingState::sending || st == OutgoingState::awaiting_verify)
        row.state = OutgoingState::paused;
      row.sender_paused = row.sender_paused || person_paused;
      if (auto r = save(s, row); !r) return unexpected(std::move(r).error());
      s.unrecorded_pauses.erase(row.transfer_id);
    }
    if (row.state == OutgoingState::paused && !row.sender_paused && std::find(peers.begin(), peers.end(), row.peer_id) == peers.end())
      peers.push_back(row.peer_id);
  }
  // The receiver still waits on these: a peer with a session takes them up again from
  // what it holds, as after a new session.
  for (const auto& peer : peers)
    if (auto r = pump_queue(s, peer, now, false, fx); !r) return unexpected(std::move(r).error());
  return fx;
}

EResult<Effects> abandon_stream(SenderState& s, const TransferId& id, std::uint64_t generation) {
  Effects fx;
  const auto* e = s.in_flight.find(id);
  if (!e || e->generation != generation) return fx;
  const auto stream = e->stream;
  s.in_flight.remove(id);
  if (stream) fx.send_to_stream(*stream, true, pause_msg(id));
  auto loaded = load(s, id);
  if (!loaded || !*loaded) return fx;
  auto& row = **loaded;
  if (row.state == OutgoingState::offered || row.state == OutgoingState::sending ||
      row.state == OutgoingState::awaiting_verify) {
    row.state = OutgoingState::paused;
    (void)save(s, row);  // refused too: the settling pass pauses it; the pause goes out regardless
  }
  return fx;
}

EResult<ResyncResult> resync_peer(SenderState& s, const std::string& peer, Instant now,
                                  const std::set<TransferId>& excluded) {
  ResyncResult out;
  const std::int64_t wall = s.clock->now_ms();
  s.peer_backoff.reset(peer);
  const std::uint64_t slots_total =
      s.peer_sessions.limits(peer) ? s.peer_sessions.limits(peer)->max_streams : DEFAULT_OFFER_SLOTS;
  const std::uint64_t busy = s.in_flight.count_for_peer(peer);
  std::uint64_t slots = slots_total > busy ? slots_total - busy : 0;
  const std::int64_t since = wall < std::numeric_limits<std::int64_t>::min() + PENDING_OFFER_TTL_MS
                                 ? std::numeric_limits<std::int64_t>::min()
                                 : wall - PENDING_OFFER_TTL_MS;
  auto rows = with_db(s, [&](auto& c) { return store::outgoing_for_peer_session(c, peer, since); });
  if (!rows) return unexpected(std::move(rows).error());
  Effects fx;
  for (auto& row : *rows) {
    if (row.state == OutgoingState::cancelled) {
      std::int64_t age = 0;
      if (__builtin_sub_overflow(wall, row.updated_at, &age))
        age = row.updated_at < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
      if (age > PENDING_OFFER_TTL_MS) continue;
      out.cancels.emplace_back(row.transfer_id, row.reason_code.value_or(ErrorCode::Cancelled));
      continue;
    }
    if (row.sender_paused || s.unrecorded_pauses.count(row.transfer_id)) continue;
    if (excluded.count(row.transfer_id) || s.in_flight.contains(row.transfer_id)) continue;
    if (slots == 0) continue;
    s.replaced.erase(row.transfer_id);
    auto ok = check_source(s, row, fx, &out.cancels);
    if (!ok) return unexpected(std::move(ok).error());
    if (!*ok || !row.file_hash) continue;
    row.state = OutgoingState::offered;
    if (auto r = save(s, row); !r) return unexpected(std::move(r).error());
    InFlight e;
    e.peer_id = row.peer_id;
    e.offered_at = now;
    e.generation = s.next_generation++;
    out.offers.push_back(OfferEntry{row.peer_id, row.file_name, std::nullopt, row.transfer_id, row.file_size,
                                    *row.file_hash, row.chunk_size, true, e.generation});
    s.in_flight.insert(row.transfer_id, std::move(e));
    --slots;
  }
  s.pending.merge(std::move(fx));
  return out;
}

EResult<Effects> session_lost(SenderState& s, const std::string& peer, std::uint64_t session_id,
                              const std::vector<TransferId>& ids, std::optional<std::uint32_t> ended_by_peer) {
  Effects fx;
  const bool revoked = ended_by_peer && ErrorCode::from_u16(*ended_by_peer) == ErrorCode::PeerNotTrusted;
  s.peer_sessions.remove(peer, session_id);
  for (auto& [id, told] : s.pauses_told)
    if (told.first == peer && told.second == session_id) told.second = 0;  // may not have been heard
  s.lost_session_peers.insert(peer);
  // The receiver's answer to a cancel (the file was in place) may have gone on any of
  // the peer's sessions.
  for (auto& [id, told] : s.cancels_told)
    if (told.first == peer) told.second = 0;
  for (const auto& id : ids) {
    // Only this peer's transfers: the hub's list comes from its own stream table, but
    // an id is no proof of ownership.
    if (const auto* e = s.in_flight.find(id); e && e->peer_id != peer) continue;
    s.in_flight.remove(id);
    auto loaded = load(s, id);
    if (!loaded) return unexpected(std::move(loaded).error());
    if (!*loaded || (*loaded)->peer_id != peer) continue;
    auto& row = **loaded;
    if (row.state == OutgoingState::offered || row.state == OutgoingState::sending ||
        row.state == OutgoingState::awaiting_verify) {
      if (revoked) {
        row.state = OutgoingState::failed;
        row.reason_code = *ended_by_peer;
        notice(fx, 5, *ended_by_peer, id, peer);
      } else {
        row.state = OutgoingState::paused;
      }
      if (auto r = save(s, row); !r) return unexpected(std::move(r).error());
    }
    s.peer_backoff.forget_probe(peer, id);
  }
  return fx;
}

EResult<void> expire(SenderState& s) {
  const std::int64_t now = s.clock->now_ms();
  auto rows = with_db(s, [&](auto& c) { return store::list_outgoing_expired(c, now); });
  if (!rows) return unexpected(std::move(rows).error());
  for (auto& row : *rows) {
    if (s.in_flight.contains(row.transfer_id) || now < row.expires_at) continue;
    if (!is_finished(row.state)) {
      row.state = OutgoingState::failed;
      row.reason_code = ErrorCode::TransferExpired;
      if (auto r = save(s, row); !r) return r;
    } else if (auto r = delete_row(s, row.transfer_id); !r) {
      return r;
    }
  }
  // Only the rows of peers over a cap are read.
  auto over = with_db(s, [&](auto& c) {
    return store::outgoing_peers_over(c, static_cast<std::int64_t>(RETAIN_COMPLETED_PER_PEER),
                                      static_cast<std::int64_t>(RETAIN_ENDED_PER_PEER));
  });
  if (!over) return unexpected(std::move(over).error());
  auto trim = [&](std::vector<const OutgoingTransferRow*>& list, std::size_t cap) -> EResult<void> {
    if (list.size() <= cap) return {};
    std::sort(list.begin(), list.end(), [](const auto* a, const auto* b) {
      return a->updated_at != b->updated_at ? a->updated_at < b->updated_at : a->transfer_id < b->transfer_id;
    });
    for (std::size_t i = 0; i < list.size() - cap; ++i)
      if (auto r = delete_row(s, list[i]->transfer_id); !r) return r;
    return {};
  };
  for (const auto& peer : *over) {
    auto again = with_db(s, [&](auto& c) { return store::list_outgoing_for_peer(c, peer); });
    if (!again) return unexpected(std::move(again).error());
    std::vector<const OutgoingTransferRow*> completed, ended;
    for (const auto& row : *again) {
      if (row.state == OutgoingState::completed) completed.push_back(&row);
      if (row.state == OutgoingState::cancelled || row.state == OutgoingState::failed) ended.push_back(&row);
    }
    if (auto r = trim(completed, RETAIN_COMPLETED_PER_PEER); !r) return r;
    if (auto r = trim(ended, RETAIN_ENDED_PER_PEER); !r) return r;
  }
  return {};
}

}  // namespace vantor::transfer::sender
