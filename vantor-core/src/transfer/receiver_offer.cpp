// Offers: admission of a new incoming transfer, and the answer to a repeated offer.
#include <limits>

#include "crypto/random.hpp"
#include "transfer/dbq_transfer.hpp"
#include "transfer/receiver_util.hpp"

namespace vantor::transfer::receiver {

using namespace detail;
namespace ps = protocol::session;

namespace {

void cancel_offer(Effects& fx, StreamKey stream, const Id16& id, std::uint32_t code) {
  fx.send_cancel(stream, id, code);
}

// Takes the transfer away from the stream it was bound to when the same transfer is offered on
// another one. It does nothing when no live entry exists, when the entry is unbound, or when the
// offer came on the stream already bound. An entry that is closing is only unbound and stays in
// the map, because answer_known_offer still looks it up to bind it to the new stream while the
// file is verified.
R<void> supersede_stream(ReceiverState& rs, const TransferKey& key, StreamKey stream, Effects& fx) {
  LiveStream* ls = rs.streams.find(key);
  if (!ls || !ls->data_stream || *ls->data_stream == stream) return {};
  // Copied out before the entry is synced or unbound, since the old stream must still be addressed
  // afterwards.
  const StreamKey old = *ls->data_stream;
  if (!ls->closing) {
    if (auto s = sync_stream_state(rs, key.peer_id, key.transfer_id); !s) return s;
  } else {
    rs.streams.unbind(key);
  }
  ps::ErrorMessage e;
  e.code = 207;  // E_STREAM_SUPERSEDED
  fx.send_to_stream(old, true, ps::Message(std::move(e)));
  return {};
}

// Continues a row that is receiving or paused. The order decides the answer: the sender's own
// pause is lifted first, then the person's pause is honoured, then space is checked, and last the
// session's stream limit.
R<void> resume_known(ReceiverState& rs, engine::Instant now, IncomingTransferRow row, StreamKey stream,
                     const PeerLimits& limits, Effects& fx) {
  // An offer is the sender's resume.
  rs.unrecorded_sender_pauses.erase(TransferKey{row.peer_id, row.transfer_id});
  if (row.sender_paused) {
    row.sender_paused = false;
    if (auto s = save(rs, row); !s) return s;
  }
  // The person's pause outlasts the sender's resume: the offer is answered with a pause, and
  // resume() is what clears this reason.
  if (row.receiver_pause_reason == store::ReceiverPauseReason::user) {
    fx.send_to_stream(stream, true, ps::Message(ps::TransferPause{row.transfer_id}));
    return {};
  }
  // The offset to go on from is 0 unless the peer may resume, the file is not empty and a
  // checkpoint has recorded the part path. With 400 of 1000 bytes held, space is asked for 600;
  // without resume it is asked for all 1000.
  const std::uint64_t o =
      limits.resume_allowed && row.file_size > 0 && row.part_path ? held_bytes(rs, row) : 0;
  const std::string dir = dir_of(rs, row);
  if (space_for(rs, dir, row.file_size - o)) {
    if (row.receiver_pause_reason) {
      row.receiver_pause_reason.reset();
      if (auto s = save(rs, row); !s) return s;
    }
    // Checked after the space pause is cleared and saved, so an offer turned away here leaves a
    // row with no receiver pause, and the transfer is not cancelled.
    if (rs.streams.session_stream_count(stream.session_id) >= limits.max_streams) {
      fx.send_error(stream);
      return {};
    }
    return start_receiving(rs, now, std::move(row), o, stream, limits.window, fx);
  }
  // Read before the reason is set below: a repeated offer that still finds no space is answered
  // with a pause again, but raises no second notice.
  const bool first = !row.receiver_pause_reason.has_value();
  row.receiver_pause_reason = store::ReceiverPauseReason::space;
  row.state = IncomingState::paused;
  row.updated_at = now_ms(rs);
  if (auto s = save(rs, row); !s) return s;
  fx.send_to_stream(stream, true, ps::Message(ps::TransferPause{row.transfer_id}));
  if (first) fx.notice(engine::TransferNotice::SpacePause, 0, row.transfer_id, row.peer_id);
  return {};
}

R<void> answer_known_offer(ReceiverState& rs, engine::Instant now, IncomingTransferRow row, StreamKey stream,
                           const PeerLimits& limits, Effects& fx) {
  const TransferKey key{row.peer_id, row.transfer_id};
  switch (row.state) {
    case IncomingState::pending_accept:
      // Dropped along with the flag on the row; left behind, it would let the settling pass hold
      // the row as paused by the sender again.
      rs.unrecorded_sender_pauses.erase(key);
      if (row.sender_paused) {
        row.sender_paused = false;  // resumed there: our person's accept starts it
        if (auto s = save(rs, row); !s) return s;
      }
      fx.send_ack(stream, row.transfer_id, std::nullopt);
      return {};
    case IncomingState::receiving:
    case IncomingState::paused:
      return resume_known(rs, now, std::move(row), stream, limits, fx);
    case IncomingState::verifying:
      if (LiveStream* ls = rs.streams.find(key)) {
        // The live entry is rebound to the new stream with its contents intact. Its serial is read
        // before the move into put and written back after it, because matches_request and
        // park_lost_stream recognise an entry by that number.
        LiveStream moved = std::move(*ls);
        const auto serial = moved.serial;
        LiveStream& placed = rs.streams.put(key, std::move(moved), stream);
        placed.serial = serial;  // the same entry, only rebound
      }
      // A stream reaches verification through on_fin only once the whole file is durable, so the
      // acknowledged offset is the file size and no data is left to send.
      fx.send_ack(stream, row.transfer_id, row.file_size);
      return {};
    case IncomingState::completed:
      fx.send_to_stream(stream, true, ps::Message(ps::TransferFin{row.transfer_id}));
      return {};
    case IncomingState::cancelled:
    case IncomingState::failed:
      cancel_offer(fx, stream, row.transfer_id, row.reason_code.value_or(302));
      return {};
  }
  return {};
}

// Admits a transfer that has no row yet. The refusals all come before the insert, so a refused
// offer leaves no row and a later one with the same id is judged as new.
R<void> admit_offer(ReceiverState& rs, engine::Instant now, std::string_view peer_id, StreamKey stream,
                    const ps::TransferOffer& offer, const std::string& name, const store::PeerTransferPolicy& policy,
                    const PeerLimits& limits, Effects& fx) {
  const Id16& id = offer.transfer_id;
  if (offer.resume_only) {
    cancel_offer(fx, stream, id, 200);
    return {};
  }
  // These limits concern the offer alone, whatever else is pending. With max_incomplete_bytes at
  // 100, an offer of 150 is refused here with 303, while one of 60 passes and is refused below
  // with 301 if 50 bytes are already pending.
  const bool too_big = offer.size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
                       (policy.max_file_size && offer.size > *policy.max_file_size) ||
                       (policy.max_incomplete_bytes && offer.size > *policy.max_incomplete_bytes);
  if (policy.accept_mode == ::vantor::store::AcceptMode::deny || too_big) {
    cancel_offer(fx, stream, id, 303);
    return {};
  }
  struct Counts {
    std::uint64_t unfinished = 0;
    std::uint64_t pending_bytes = 0;
  };
  auto counts = locked(rs.db, [&](auto& c) -> R<Counts> {
    auto n = store::count_unfinished_incoming_for_peer(c, peer_id);
    if (!n) return unexpected(std::move(n).error());
    auto b = store::pending_incoming_bytes_for_peer(c, peer_id);
    if (!b) return unexpected(std::move(b).error());
    return Counts{*n, *b};
  });
  if (!counts) return unexpected(std::move(counts).error());
  // The count excludes this offer, hence >=: with a limit of 3, the third transfer is admitted at
  // a count of 2 and the fourth refused at 3. The saturating sum keeps a huge total from wrapping
  // round to a small one.
  if (counts->unfinished >= policy.max_pending_transfers ||
      (policy.max_incomplete_bytes && sat_add(counts->pending_bytes, offer.size) > *policy.max_incomplete_bytes)) {
    cancel_offer(fx, stream, id, 301);
    return {};
  }
  // Full storage alone does not refuse the offer while a completed transfer exists that could be
  // evicted to make room.
  if (rs.file_hook->evicts_completed() && rs.file_hook->storage_full()) {
    auto any = any_completed(rs.db);
    if (!any) return unexpected(std::move(any).error());
    if (!*any) {
      cancel_offer(fx, stream, id, 301);
      return {};
    }
  }
  if (!rs.file_hook->create_dir_all(rs.incoming_dir)) {
    cancel_offer(fx, stream, id, 302);
    return {};
  }
  if (!has_room(rs, rs.incoming_dir, offer.size)) {
    cancel_offer(fx, stream, id, 300);
    return {};
  }
  const bool auto_accept = policy.accept_mode == ::vantor::store::AcceptMode::auto_accept;
  // Only an automatic accept starts receiving on this stream at once, so only it is held to the
  // stream limit here; an offer left waiting meets the limit in resume_known.
  if (auto_accept && rs.streams.session_stream_count(stream.session_id) >= limits.max_streams) {
    fx.send_error(stream);
    return {};
  }
  const auto now_wall = now_ms(rs);
  if (!rs.failed_pruned.contains(peer_id)) {
    auto pruned = ::vantor::engine::dbq::locked_prune_failed_incoming(rs.db, std::string(peer_id));
    if (!pruned) return unexpected(std::move(pruned).error());
    for (const auto& gone : *pruned) rs.touched->incoming(peer_id, gone);
    // A prune that deleted rows may still be rolled back with its batch: the next offer
    // prunes again, and one that finds nothing to delete holds whatever its batch does.
    if (pruned->empty()) rs.failed_pruned.emplace(peer_id);
  }

  IncomingTransferRow row;
  if (!crypto::fill_random(row.part_id)) return unexpected(Err::random_failure());
  if (!rs.part_mark) {
    store::PartMark fresh{};
    if (!crypto::fill_random(fresh)) return unexpected(Err::random_failure());
    auto mark = locked(rs.db, [&](auto& c) { return store::part_mark(c, fresh); });
    if (!mark) return unexpected(std::move(mark).error());
    rs.part_mark = *mark;
  }
  // Overwrites the start of the random part id with the mark, so it has to follow fill_random. The
  // mark is fetched from the store once and then kept in rs.
  std::copy(rs.part_mark->begin(), rs.part_mark->end(), row.part_id.begin());
  row.peer_id = std::string(peer_id);
  row.transfer_id = id;
  row.file_name = name;
  row.file_size = offer.size;
  row.expected_hash = offer.hash;
  row.chunk_size = offer.chunk_size;
  row.mime_type = offer.media_type;
  // Left unset for an offer that waits; accept() fills it in with the chosen folder.
  if (auto_accept) row.destination_dir = rs.incoming_dir;
  row.state = auto_accept ? IncomingState::receiving : IncomingState::pending_accept;
  row.created_at = now_wall;
  row.updated_at = now_wall;
  row.last_activity_at = now_wall;
  row.expires_at = store::expiry_after(now_wall);
  if (auto ins = ::vantor::engine::dbq::locked_insert_incoming(rs.db, row); !ins) return ins;
  rs.touched->incoming(row.peer_id, row.transfer_id);
  // Inserted as it starts receiving: nothing for the start to write again.
  if (auto_accept) return start_receiving(rs, now, std::move(row), 0, stream, limits.window, fx, true);
  // An acknowledgement without an offset: the offer is recorded but no data is wanted yet.
  // accept() later sends a resume, and the sender's next offer then arrives as a known one.
  fx.send_ack(stream, id, std::nullopt);
  fx.notice(engine::TransferNotice::OfferWaiting, 0, id, peer_id);
  return {};
}

}  // namespace

R<Effects> on_offer(ReceiverState& rs, engine::Instant now, std::string_view peer_id, StreamKey stream,
                    const ps::TransferOffer& offer) {
  Effects fx;
  const PeerLimits limits = rs.streams.limits_of(stream.session_id);
  // A limit smaller than the overhead gives 0 instead of wrapping round to a huge unsigned value.
  const std::uint64_t max_chunk = limits.max_message_size < MESSAGE_OVERHEAD ? 0 : limits.max_message_size - MESSAGE_OVERHEAD;
  if (offer.chunk_size < MIN_CHUNK_SIZE || offer.chunk_size > max_chunk) {
    cancel_offer(fx, stream, offer.transfer_id, 2);
    return fx;
  }
  auto policy = locked(rs.db, [&](auto& c) { return store::peer_transfer_policy(c, peer_id); });
  if (!policy) return unexpected(std::move(policy).error());
  if (!*policy) return unexpected(Err::peer_not_found());
  // Rows store the sanitized name, so the offered one is sanitized before the comparison below;
  // otherwise a repeat of a name that sanitizing changes would be refused as a different file.
  const std::string name = fs::sanitize_file_name(offer.name);
  auto row = load(rs.db, peer_id, offer.transfer_id);
  if (!row) return unexpected(std::move(row).error());
  if (*row) {
    const auto& r = **row;
    // The same id with another size, chunk size, name or hash is a different file. It is refused
    // before supersede_stream runs, so a stream already carrying the transfer goes on undisturbed.
    if (r.file_size != offer.size || r.chunk_size != offer.chunk_size || r.file_name != name ||
        r.expected_hash != offer.hash) {
      cancel_offer(fx, stream, offer.transfer_id, 201);
      return fx;
    }
    const TransferKey key{std::string(peer_id), offer.transfer_id};
    auto answered = [&]() -> R<void> {
      if (auto s = supersede_stream(rs, key, stream, fx); !s) return s;
      // Read again because ending the old stream can change the row, and answering from the
      // earlier copy could save outdated values over it.
      auto again = load(rs.db, peer_id, offer.transfer_id);
      if (!again) return unexpected(std::move(again).error());
      IncomingTransferRow current = *again ? std::move(**again) : std::move(**row);
      return answer_known_offer(rs, now, std::move(current), stream, limits, fx);
    }();
    if (!answered) {
      // Answered as a storage failure (302), which ends it at the sender: it ends here
      // too once state.db takes the record.
      if (write_refused(answered.error())) rs.unrecorded_ends[key] = {IncomingState::failed, 302};
      return unexpected(std::move(answered).error());
    }
    return fx;
  }
  if (auto a = admit_offer(rs, now, peer_id, stream, offer, name, **policy, limits, fx); !a)
    return unexpected(std::move(a).error());
  return fx;
}

}  // namespace vantor::transfer::receiver
