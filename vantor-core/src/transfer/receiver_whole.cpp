// Files of one chunk, received whole: the notes, the write outside the half's lock and
// the job that takes it in (see whole_file.hpp).
#include "transfer/receiver_util.hpp"
#include "transfer/whole_file.hpp"

namespace vantor::transfer::receiver {

using namespace detail;

void WholeFiles::expect(WholeFileHint hint) {
  std::lock_guard held(mutex_);
  const StreamKey stream = hint.stream;
  if (by_stream_.insert_or_assign(stream, std::move(hint)).second) order_.push_back(stream);
  while (order_.size() > KEPT) {
    by_stream_.erase(order_.front());
    order_.pop_front();
  }
}

std::optional<WholeFileHint> WholeFiles::take(StreamKey stream, std::uint64_t offset, std::uint64_t length) {
  std::lock_guard held(mutex_);
  auto it = by_stream_.find(stream);
  if (it == by_stream_.end()) return std::nullopt;
  if (offset != 0 || length != it->second.file_size) return std::nullopt;
  WholeFileHint out = std::move(it->second);
  by_stream_.erase(it);
  // Its place in `order_` goes when it comes to the front.
  return out;
}

void expect_whole_file(ReceiverState& rs, const TransferKey& key, const LiveStream& ls, StreamKey stream) {
  if (!rs.whole_files || ls.received_offset != 0 || ls.part_file || !ls.hasher || ls.part_path_recorded) return;
  if (ls.file_size == 0 || ls.file_size > ls.chunk_size) return;
  rs.whole_files->expect(
      WholeFileHint{stream, key, ls.serial, ls.part_path, ls.file_size, rs.file_hook, rs.crash, rs.observer});
}

std::optional<WholeFileWrite> write_whole_file(const WholeFileHint& hint, ByteView data) {
  auto made = hint.file_hook->create_new(hint.part_path);
  if (!made) return std::nullopt;
  WholeFileWrite w;
  w.file = std::move(*made);
  if (!fs::write_all_at_retrying(*w.file, 0, data)) return std::nullopt;
  if (hint.crash->stop_at(CrashPoint::MidChunk)) {
    w.stopped = CrashPoint::MidChunk;
    return w;
  }
  w.hasher = std::make_unique<crypto::Blake3>();
  w.hasher->update(data);
  // The flush of a file received whole: its folder is flushed once, with its final name.
  if (hint.observer && *hint.observer) (*hint.observer)(hint.key.peer_id, hint.key.transfer_id);
  if (auto s = w.file->sync(); !s) {
    w.flushed = DurabilityOutcome{DurabilityOutcome::Kind::Failed, std::move(s).error(), {}};
  } else if (hint.crash->stop_at(CrashPoint::BeforeAckPersistence)) {
    w.flushed = DurabilityOutcome{DurabilityOutcome::Kind::Stopped, {}, CrashPoint::BeforeAckPersistence};
  }
  return w;
}

R<Effects> on_whole_file(ReceiverState& rs, Instant now, const WholeFileHint& hint, std::optional<WholeFileWrite> w,
                         const protocol::session::TransferData& d) {
  if (!w) return on_data(rs, now, hint.stream, d);
  if (w->stopped) return unexpected(Err::injected_crash(*w->stopped));
  const TransferKey* found = rs.streams.key_of(hint.stream);
  LiveStream* ls = found && *found == hint.key ? rs.streams.find(hint.key) : nullptr;
  if (!ls || ls->serial != hint.serial || ls->closing || ls->part_file || ls->received_offset != 0) {
    // Ended or paused while the file was written: the row claims none of it. A later
    // entry of the same transfer owns the part file from then on, so it stays for that.
    w->file.reset();
    // A file this removal misses is a stray part file, which the sweep at start removes.
    if (!rs.streams.contains(hint.key)) (void)rs.file_hook->remove_file(hint.part_path);
    return Effects{};
  }
  const std::uint64_t n = d.data.size();
  ls->part_file = std::move(w->file);
  ls->hasher = std::move(w->hasher);
  ls->received_offset = n;
  ls->unacked_bytes = n;
  ls->first_unacked_at = now;
  ls->last_data_at = now;
  ls->checkpoint_in_flight = n;
  DurabilityItem item{hint.key.peer_id, hint.key.transfer_id, std::nullopt, rs.db, rs.clock, rs.crash, rs.file_hook,
                      rs.extra_hook, rs.observer, rs.place_mode, nullptr, hint.stream, hint.serial, n};
  return checkpoint(rs, std::move(item), w->flushed);
}

}  // namespace vantor::transfer::receiver
