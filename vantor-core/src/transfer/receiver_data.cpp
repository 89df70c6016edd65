// The data path of a live incoming stream, its acknowledgements and checkpoints.
#include <algorithm>

#include "transfer/receiver_util.hpp"

namespace vantor::transfer::receiver {

using namespace detail;
namespace ps = protocol::session;

namespace {

constexpr auto IDLE_ACK = std::chrono::seconds(2);

// Ends the transfer with `code` and tells the sender on the stream.
R<void> end_on_stream(ReceiverState& rs, const TransferKey& key, StreamKey stream, IncomingState state,
                      std::uint32_t code, Effects& fx) {
  if (auto s = set_state(rs, key.peer_id, key.transfer_id, state, code); !s) return s;
  fx.send_cancel(stream, key.transfer_id, code);
  return {};
}

// The prefix rehash of a resumed stream, once it is due.
void start_rehash_if_due(LiveStream& ls, engine::Instant now) {
  if (ls.closing || ls.rehash || !ls.rehash_due_at || *ls.rehash_due_at > now) return;
  ls.rehash_due_at.reset();
  if (!ls.part_file || ls.file_size == 0) return;
  ls.rehash = fs::Rehash::start(*ls.part_file, ls.file_size, std::min(ls.file_size, ls.received_offset));
}

// Success, an I/O error (to be classified), or another error.
struct WriteFailure {
  bool io = false;
  IoError error;
  std::optional<Err> other;
};

std::optional<WriteFailure> write_chunk(ReceiverState& rs, const TransferKey& key, ByteView bytes) {
  LiveStream* ls = rs.streams.find(key);
  if (!ls) return std::nullopt;
  if (!ls->part_file) {
    auto made = rs.file_hook->create_new(ls->part_path);
    if (!made && made.error().kind == IoKind::already_exists) {
      // A part file of an earlier attempt that the row no longer names.
      if (auto r = rs.file_hook->remove_file(ls->part_path); !r) return WriteFailure{true, std::move(r).error(), {}};
      made = rs.file_hook->create_new(ls->part_path);
    } else if (!made && fs::is_out_of_space(made.error()) && rs.file_hook->evicts_completed()) {
      auto freed = retain_completed(rs);
      if (!freed) return WriteFailure{false, {}, std::move(freed).error()};
      if (*freed) made = rs.file_hook->create_new(ls->part_path);
      ls = rs.streams.find(key);
      if (!ls) return std::nullopt;
    }
    if (!made) return WriteFailure{true, std::move(made).error(), {}};
    ls->part_file = std::move(*made);
  }
  if (auto w = fs::write_all_at_retrying(*ls->part_file, ls->received_offset, bytes); !w)
    return WriteFailure{true, std::move(w).error(), {}};
  if (rs.crash->stop_at(CrashPoint::MidChunk)) return WriteFailure{false, {}, Err::injected_crash(CrashPoint::MidChunk)};
  if (ls->hasher) ls->hasher->update(bytes);
  ls->received_offset = sat_add(ls->received_offset, bytes.size());
  if (ls->rehash) ls->rehash->advance(ls->received_offset);
  return std::nullopt;
}

R<void> pause_for_space(ReceiverState& rs, const TransferKey& key, StreamKey stream, Effects& fx) {
  (void)persist_offset(rs, key);
  rs.streams.erase(key);
  auto row = load(rs.db, key.peer_id, key.transfer_id);
  if (!row) return unexpected(std::move(row).error());
  if (*row) {
    auto& r = **row;
    r.state = IncomingState::paused;
    r.receiver_pause_reason = store::ReceiverPauseReason::space;
    r.updated_at = now_ms(rs);
    if (auto s = save(rs, r); !s) return s;
  }
  fx.send_to_stream(stream, true, ps::Message(ps::TransferPause{key.transfer_id}));
  fx.notice(engine::TransferNotice::SpacePause, 0, key.transfer_id, key.peer_id);
  return {};
}

// The first checkpoint of a stream that takes in the whole file.
bool arrives_whole(const LiveStream& ls, std::uint64_t offset) {
  return !ls.part_path_recorded && ls.durable_offset == 0 && ls.file_size != 0 && offset == ls.file_size;
}

// The intent recorded with the last bytes names where the file will land: the first
// name the placement will find free. Recorded as the offered name while that name was
// someone else's file, it would make a cut before the placement look placed, and fail.
void choose_free_name(ReceiverState& rs, LiveStream& ls) {
  for (std::uint32_t n = ls.final_attempt; n <= MAX_NAME_ATTEMPT; ++n) {
    const std::string path = fs::join_path(ls.final_dir, fs::final_name_candidate(ls.final_name, n));
    if (rs.file_hook->exists(path)) continue;
    ls.final_attempt = n;
    ls.final_intent = path;
    return;
  }
}

bool matches_request(const LiveStream* ls, std::uint64_t generation, StreamKey stream, std::uint64_t offset) {
  return ls && ls->serial == generation && !ls->closing && ls->data_stream == stream &&
         ls->checkpoint_in_flight == offset;
}

}  // namespace

bool ack_due(const LiveStream& ls) noexcept {
  if (ls.unacked_bytes > ACK_BYTES) return true;
  const std::uint64_t margin = ls.window > ls.chunk_size ? ls.window - ls.chunk_size : 0;
  const std::uint64_t ahead = ls.received_offset > ls.durable_offset ? ls.received_offset - ls.durable_offset : 0;
  return ahead >= margin || ls.received_offset == ls.file_size;
}

R<Effects> on_data(ReceiverState& rs, engine::Instant now, StreamKey stream, const ps::TransferData& d) {
  Effects fx;
  const TransferKey* found = rs.streams.key_of(stream);
  if (!found) return fx;
  const TransferKey key = *found;
  LiveStream* ls = rs.streams.find(key);
  if (!ls || ls->closing) return fx;
  const std::uint64_t n = d.data.size();
  const std::uint64_t c = ls->chunk_size;
  if (n == 0 || n > c) {
    fx.session_closes.push_back(engine::SessionClose{stream.session_id, 2});
    return fx;
  }
  const std::uint64_t o = d.offset;
  const std::uint64_t end = sat_add(o, n);
  const bool misplaced = o % c != 0 || end > ls->file_size || (n < c && end != ls->file_size);
  if (misplaced || o > ls->received_offset) {
    if (auto s = end_on_stream(rs, key, stream, IncomingState::cancelled, 202, fx); !s)
      return unexpected(std::move(s).error());
    return fx;
  }
  if (o < ls->received_offset) return fx;  // a repeat

  if (auto failed = write_chunk(rs, key, d.data)) {
    if (failed->other) return unexpected(std::move(*failed->other));
    if (fs::is_out_of_space(failed->error)) {
      if (auto s = pause_for_space(rs, key, stream, fx); !s) return unexpected(std::move(s).error());
      return fx;
    }
    if (auto s = end_on_stream(rs, key, stream, IncomingState::failed, 302, fx); !s)
      return unexpected(std::move(s).error());
    fx.notice(engine::TransferNotice::Failed, 302, key.transfer_id, key.peer_id);
    return fx;
  }
  ls = rs.streams.find(key);
  if (!ls) return fx;
  start_rehash_if_due(*ls, now);
  ls->unacked_bytes = sat_add(ls->unacked_bytes, n);
  if (!ls->first_unacked_at) ls->first_unacked_at = now;
  ls->last_data_at = now;
  if (ack_due(*ls)) {
    if (auto q = queue_ack(rs, key, stream, fx); !q) return unexpected(std::move(q).error());
  }
  return fx;
}

R<Effects> on_fin(ReceiverState& rs, StreamKey stream, const ps::TransferFin& fin) {
  Effects fx;
  const TransferKey* found = rs.streams.key_of(stream);
  if (!found || found->transfer_id != fin.transfer_id) return fx;
  const TransferKey key = *found;
  LiveStream* ls = rs.streams.find(key);
  if (!ls || ls->closing) return fx;
  if (ls->received_offset != ls->file_size || ls->durable_offset != ls->received_offset) {
    if (auto s = end_on_stream(rs, key, stream, IncomingState::cancelled, 202, fx); !s)
      return unexpected(std::move(s).error());
    return fx;
  }
  ls->closing = true;
  ls->part_file.reset();
  const bool part_recorded = ls->part_path_recorded;
  const std::uint64_t file_size = ls->file_size;
  const std::uint32_t name_attempt = ls->final_attempt;
  std::optional<Hash32> digest;
  if (ls->hasher) {
    digest = ls->hasher->finalize();
    ls->hasher.reset();
  }
  ls->rehash_due_at.reset();
  std::shared_ptr<fs::Rehash> rehash = std::move(ls->rehash);
  ls->rehash.reset();
  if (rehash) rehash->advance(ls->file_size);

  auto row = load(rs.db, key.peer_id, key.transfer_id);
  if (!row) {
    if (rehash) rehash->close();
    return unexpected(std::move(row).error());
  }
  if (!*row) {
    if (rehash) rehash->close();
    return fx;
  }
  if (!part_recorded && file_size != 0) {
    // The last checkpoint left the offset and the part path to this save.
    if ((*row)->state != IncomingState::receiving) {
      if (rehash) rehash->close();
      return fail_stream(rs, stream, key.transfer_id);
    }
    // A file received whole: its row names no part file, found by its staging name.
    const auto now = now_ms(rs);
    (*row)->received_offset = file_size;
    (*row)->last_activity_at = now;
    (*row)->expires_at = store::expiry_after(now);
  }
  auto req = enter_verifying(rs, **row, name_attempt);
  if (!req) {
    if (rehash) rehash->close();
    return unexpected(std::move(req).error());
  }
  if (digest) {
    req->hash_known = true;
    req->known_hash = *digest;
    if (rs.db.group_flush()) req->expect_completion = [db = rs.db] { return db.group_flush()->expect(); };
  }
  req->rehash = std::move(rehash);
  if (rs.crash->stop_at(CrashPoint::PromotionStart)) {
    if (req->rehash) req->rehash->close();
    return unexpected(Err::injected_crash(CrashPoint::PromotionStart));
  }
  fx.verifications.push_back(std::move(*req));
  return fx;
}

R<void> queue_ack(ReceiverState& rs, const TransferKey& key, StreamKey stream, Effects& fx) {
  LiveStream* ls = rs.streams.find(key);
  if (!ls || ls->closing || !ls->part_file || ls->checkpoint_in_flight) return {};
  if (ls->received_offset == ls->durable_offset && ls->part_path_recorded) return {};
  auto second = ls->part_file->duplicate();
  if (second) {
    ls->checkpoint_in_flight = ls->received_offset;
    // The part file's folder entry is on disk before the row that names it is written. A
    // file received whole in one go is named by no row: its folder is flushed once, with
    // its final name.
    const bool flush_folder = !ls->part_path_recorded && !arrives_whole(*ls, ls->received_offset);
    DurabilityItem item{key.peer_id,
                        key.transfer_id,
                        flush_folder ? std::optional<std::string>(fs::parent_or_dot(ls->part_path)) : std::nullopt,
                        rs.db,
                        rs.clock,
                        rs.crash,
                        rs.file_hook,
                        rs.extra_hook,
                        rs.observer,
                        rs.place_mode,
                        std::move(second),
                        stream,
                        ls->serial,
                        ls->received_offset};
    fx.receive_progress.push_back(std::move(item));
    return {};
  }
  if (auto p = persist_offset(rs, key); !p) return p;
  if (rs.crash->stop_at(CrashPoint::AfterAckPersistence))
    return unexpected(Err::injected_crash(CrashPoint::AfterAckPersistence));
  if (LiveStream* again = rs.streams.find(key)) fx.send_ack(stream, key.transfer_id, again->durable_offset);
  return {};
}

R<Effects> checkpoint(ReceiverState& rs, DurabilityItem item, const DurabilityOutcome& outcome) {
  Effects fx;
  if (outcome.kind == DurabilityOutcome::Kind::Stopped) return unexpected(Err::injected_crash(outcome.point));
  const TransferKey key{item.peer_id, item.transfer_id};
  if (!matches_request(rs.streams.find(key), item.generation, item.stream, item.offset)) return fx;
  if (outcome.kind == DurabilityOutcome::Kind::Failed) {
    // A full disk met by the flush is the same as one met by the write: keep the durable prefix.
    if (!fs::is_out_of_space(outcome.error)) return fail_stream(rs, item.stream, item.transfer_id);
    if (auto s = pause_for_space(rs, key, item.stream, fx); !s) return unexpected(std::move(s).error());
    return fx;
  }

  LiveStream* ls = rs.streams.find(key);
  const auto now = now_ms(rs);
  std::optional<std::string> part;
  if (!ls->part_path_recorded && !arrives_whole(*ls, item.offset)) part = ls->part_path;
  // The last bytes' checkpoint also records where the placement will put the file: the
  // intent is then durable, with the offset, before anything is placed, and entering
  // verification need not wait for a flush of its own.
  std::optional<std::string> intent;
  if (item.offset == ls->file_size && !ls->final_intent.empty()) {
    if (!ls->final_dir.empty()) choose_free_name(rs, *ls);
    intent = ls->final_intent;
  }
  auto changed = locked(rs.db, [&](auto& c) {
    return store::record_received_offset(c, key.peer_id, key.transfer_id, item.offset, part, now,
                                         store::expiry_after(now), intent);
  });
  rs.touched->incoming(key.peer_id, key.transfer_id);
  if (!changed && write_refused(changed.error())) {
    // state.db cannot take the offset (its disk is full): the stream stops at what is
    // durable, as a pause; the settling pass parks the row there once writes work.
    rs.streams.erase(key);
    fx.send_to_stream(item.stream, true, ps::Message(ps::TransferPause{key.transfer_id}));
    fx.write_refused = true;
    return fx;
  }
  if (!changed || !*changed) return fail_stream(rs, item.stream, item.transfer_id);

  ls = rs.streams.find(key);
  if (!ls) return fx;
  ls->durable_offset = item.offset;
  if (part) ls->part_path_recorded = true;
  ls->checkpoint_in_flight.reset();
  ls->unacked_bytes = ls->received_offset > item.offset ? ls->received_offset - item.offset : 0;
  bool more = false;
  if (ls->received_offset > item.offset) {
    more = ack_due(*ls);
  } else {
    ls->first_unacked_at.reset();
  }
  if (rs.crash->stop_at(CrashPoint::AfterAckPersistence))
    return unexpected(Err::injected_crash(CrashPoint::AfterAckPersistence));
  fx.send_ack(item.stream, key.transfer_id, item.offset);
  if (more) {
    if (auto q = queue_ack(rs, key, item.stream, fx); !q) return unexpected(std::move(q).error());
  }
  return fx;
}

Effects fail_stream(ReceiverState& rs, StreamKey stream, std::optional<Id16> transfer_id) {
  Effects fx;
  if (const TransferKey* found = rs.streams.key_of(stream)) {
    const TransferKey key = *found;
    transfer_id = key.transfer_id;
    if (auto failed = set_state(rs, key.peer_id, key.transfer_id, IncomingState::failed, 302))
      fx.notice(engine::TransferNotice::Failed, 302, key.transfer_id, key.peer_id);
    else if (write_refused(failed.error()))
      rs.unrecorded_ends[key] = {IncomingState::failed, 302};  // the sender is told all the same
  }
  if (!transfer_id) return fx;
  fx.send_cancel(stream, *transfer_id, 302);
  return fx;
}

Effects park_lost_stream(ReceiverState& rs, StreamKey stream, std::optional<std::uint64_t> generation) {
  Effects fx;
  // Settling falls due: it records the pause, or writes again the end the job made.
  fx.write_refused = true;
  const TransferKey* found = rs.streams.key_of(stream);
  if (!found) return fx;
  const TransferKey key = *found;
  const LiveStream* ls = rs.streams.find(key);
  if (!ls || ls->closing || (generation && ls->serial != *generation)) return fx;
  // The part file holds every byte up to the durable offset and stays; what was written
  // past it is cut when the transfer goes on.
  rs.streams.erase(key);
  fx.send_to_stream(stream, true, ps::Message(ps::TransferPause{key.transfer_id}));
  return fx;
}

Effects fail_stream_job(ReceiverState& rs, StreamKey stream, std::string_view peer_id, const Id16& transfer_id,
                        std::uint64_t generation, std::uint64_t offset) {
  const LiveStream* ls = rs.streams.find(TransferKey{std::string(peer_id), transfer_id});
  if (!matches_request(ls, generation, stream, offset)) return Effects{};
  return fail_stream(rs, stream, transfer_id);
}

bool may_have_due_work(ReceiverState& rs) { return !rs.streams.live().empty(); }

R<Effects> start_due_work(ReceiverState& rs, engine::Instant now) {
  Effects fx;
  std::vector<std::pair<TransferKey, StreamKey>> idle;
  for (auto& [key, ls] : rs.streams.live()) {
    start_rehash_if_due(ls, now);
    if (ls.first_unacked_at && now >= *ls.first_unacked_at + IDLE_ACK && !ls.closing &&
        ls.received_offset > ls.durable_offset && ls.data_stream)
      idle.emplace_back(key, *ls.data_stream);
  }
  for (const auto& [key, stream] : idle)
    if (auto q = queue_ack(rs, key, stream, fx); !q) return unexpected(std::move(q).error());
  return fx;
}

}  // namespace vantor::transfer::receiver
