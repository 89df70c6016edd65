// Row access and the transitions every receiver operation is built from.
#include <algorithm>

#include "transfer/dbq_transfer.hpp"
#include "transfer/receiver_util.hpp"
#include "transfer/whole_file.hpp"

namespace vantor::transfer::receiver {

using namespace detail;

namespace detail {

// Counts the leading bytes of the part file that can be kept: the smallest of its real length, the
// stored offset and the file size, rounded down to a whole chunk unless the file is complete. With
// a 10000-byte file, chunks of 4096, a stored offset of 9000 and 8500 bytes on disk, 8500 % 4096 =
// 308 is dropped and 8192 is returned. An empty file, no part path or a failed metadata call gives
// 0.
std::uint64_t held_bytes(ReceiverState& rs, const IncomingTransferRow& row) {
  const auto part = part_file_of(rs, row);
  if (row.file_size == 0 || !part) return 0;
  auto m = rs.file_hook->metadata(*part);
  if (!m || !m->is_file) return 0;
  std::uint64_t held = std::min({m->len, row.received_offset, row.file_size});
  if (held < row.file_size) {
    // A stored chunk size of 0 counts as 1, which avoids a modulo by zero and leaves the count
    // unrounded.
    const std::uint64_t c = row.chunk_size == 0 ? 1 : row.chunk_size;
    held -= held % c;
  }
  return held;
}

bool space_for(const ReceiverState& rs, const std::string& dir, std::uint64_t need) {
  auto free = rs.free_space->available(dir);
  return free && *free >= sat_add(need, rs.min_free_space_margin);
}

}  // namespace detail

R<std::optional<IncomingTransferRow>> load(const ::vantor::store::StateDb& db, std::string_view peer_id,
                                           const Id16& transfer_id) {
  return locked(db, [&](auto& c) { return store::get_incoming(c, peer_id, transfer_id); });
}

R<void> save(ReceiverState& rs, const IncomingTransferRow& row) {
  // A row that ends cancelled or failed trims its peer's ended rows in the same
  // transaction: the bound then holds whether or not that transaction commits, and an
  // offer has nothing to trim.
  const bool ends_badly = row.state == IncomingState::cancelled || row.state == IncomingState::failed;
  std::vector<Id16> pruned;
  auto r = locked(rs.db, [&](auto& c) -> R<void> {
    if (auto u = store::update_incoming(c, row); !u || !ends_badly) return u;
    auto p = store::prune_failed_incoming_for_peer(c, row.peer_id, ::vantor::engine::dbq::FAILED_INCOMING_KEEP + 1);
    if (!p) return unexpected(std::move(p).error());
    pruned = std::move(*p);
    return {};
  });
  // The marks are set before the result is looked at, so a failed write marks the row too.
  // `pruned` stays empty unless the prune succeeded.
  rs.touched->incoming(row.peer_id, row.transfer_id);
  for (const auto& gone : pruned) rs.touched->incoming(row.peer_id, gone);
  return r;
}

R<void> set_state(ReceiverState& rs, std::string_view peer_id, const Id16& transfer_id, IncomingState state,
                  std::uint32_t code) {
  const TransferKey key{std::string(peer_id), transfer_id};
  // The live stream goes first, so it is dropped even when the row then fails to load or no longer
  // exists; a missing row counts as success.
  rs.streams.erase(key);
  rs.streams.note_end(key, state, code);
  auto row = load(rs.db, peer_id, transfer_id);
  if (!row) return unexpected(std::move(row).error());
  if (!*row) return {};
  auto& r = **row;
  // Collected before part_path is reset below. The same file can be listed twice, which is
  // harmless because removal ignores failures.
  std::vector<std::string> staging;
  if (r.part_path) staging.push_back(*r.part_path);
  if (r.destination_dir) {
    staging.push_back(fs::join_path(*r.destination_dir, fs::staging_name(r.part_id, fs::StagingKind::part)));
    staging.push_back(fs::join_path(*r.destination_dir, fs::staging_name(r.part_id, fs::StagingKind::copy)));
  }
  const auto now = now_ms(rs);
  r.state = state;
  r.reason_code = code;
  r.part_path.reset();
  r.updated_at = now;
  r.last_activity_at = now;
  r.expires_at = store::expiry_after(now);
  if (auto s = save(rs, r); !s) return s;
  // The row that ends the transfer first, durable, then its files go.
  if (rs.db.in_batch()) {
    // Inside a batch the row is not committed yet, so the paths are only queued here; deleting now
    // would lose the bytes if the commit failed.
    rs.ended_staging.insert(rs.ended_staging.end(), staging.begin(), staging.end());
  } else {
    // Missing ones are fine; one that cannot go is found by the start-up sweep.
    for (const auto& p : staging) (void)rs.file_hook->remove_file(p);
  }
  return {};
}

// The part file is cut and flushed before the row is saved, and the ack is queued last, so an
// error on the way leaves neither a live stream nor an ack behind.
R<void> start_receiving(ReceiverState& rs, engine::Instant now, IncomingTransferRow row, std::uint64_t requested,
                        StreamKey stream, std::uint64_t window, Effects& fx, bool row_written) {
  const TransferKey key{row.peer_id, row.transfer_id};
  rs.streams.erase(key);
  rs.unrecorded_pauses.erase(key);  // flowing again: an earlier pause is over
  rs.unrecorded_sender_pauses.erase(key);
  const std::string dir = dir_of(rs, row);
  const bool had_part_path = row.part_path.has_value();
  const std::string part_path = had_part_path ? *row.part_path : part_path_of(dir, row.part_id);

  std::uint64_t offset = 0;
  std::unique_ptr<fs::HookFile> file;
  // Without a recorded part path, or when the file does not open, `file` stays null and the
  // transfer starts from 0 whatever was requested.
  if (had_part_path) {
    auto opened = rs.file_hook->open_read_write(part_path);
    if (opened) {
      file = std::move(*opened);
      auto len = file->len();
      if (!len) return unexpected(io_err(std::move(len).error()));
      // A part file shorter than the requested offset cannot back it, so everything restarts: a
      // request for 8192 gives 0 with 5000 bytes on disk, but cuts a 10000-byte file to 8192.
      offset = requested <= *len ? requested : 0;
      if (auto t = file->set_len(offset); !t) return unexpected(io_err(std::move(t).error()));
      if (auto s = file->sync(); !s) return unexpected(io_err(std::move(s).error()));
    }
  }

  if (!row_written) {
    const auto now_wall = now_ms(rs);
    row.destination_dir = dir;
    row.received_offset = offset;
    row.state = IncomingState::receiving;
    row.sender_paused = false;
    row.updated_at = now_wall;
    row.last_activity_at = now_wall;
    row.expires_at = store::expiry_after(now_wall);
    if (auto s = save(rs, row); !s) return s;
  }

  LiveStream ls;
  ls.last_data_at = now;
  ls.part_path = part_path;
  ls.final_dir = dir;
  ls.final_name = row.file_name;
  ls.final_intent = fs::join_path(dir, fs::final_name_candidate(row.file_name, 0));
  // A part file that had to be made anew needs its directory flushed again.
  ls.part_path_recorded = had_part_path && file != nullptr;
  ls.part_file = std::move(file);
  ls.file_size = row.file_size;
  ls.chunk_size = row.chunk_size;
  ls.received_offset = offset;
  ls.durable_offset = offset;
  ls.window = window;
  // From 0 the hasher can see every byte as it arrives. A resumed stream has not passed its
  // earlier bytes through one, so it gets a rehash time ten seconds from now instead.
  if (offset == 0) {
    ls.hasher = std::make_unique<crypto::Blake3>();
  } else {
    ls.rehash_due_at = now + std::chrono::seconds(10);
  }
  LiveStream& placed = rs.streams.put(key, std::move(ls), stream);
  expect_whole_file(rs, key, placed, stream);
  fx.send_ack(stream, row.transfer_id, offset);
  return {};
}

// Flushes file, then directory, then row, and only then moves the in-memory durable offset, so a
// stop in between leaves the stored offset at or below what the disk holds. A missing or closing
// stream, or one without an open part file, is a successful no-op.
R<void> persist_offset(ReceiverState& rs, const TransferKey& key) {
  LiveStream* ls = rs.streams.find(key);
  if (!ls || ls->closing || !ls->part_file) return {};
  // Equal offsets alone are not enough to return: a new part file's path must still reach the row.
  if (ls->received_offset == ls->durable_offset && ls->part_path_recorded) return {};
  if (auto s = ls->part_file->sync(); !s) return unexpected(io_err(std::move(s).error()));
  // Flushing a new file does not secure its directory entry; without this the row could name a
  // file that is gone after a crash.
  if (!ls->part_path_recorded) {
    if (auto d = rs.file_hook->sync_dir(fs::parent_or_dot(ls->part_path)); !d)
      return unexpected(io_err(std::move(d).error()));
  }
  if (rs.crash->stop_at(CrashPoint::BeforeAckPersistence)) return unexpected(Err::injected_crash(CrashPoint::BeforeAckPersistence));
  const auto now = now_ms(rs);
  std::optional<std::string> part;
  if (!ls->part_path_recorded) part = ls->part_path;
  auto changed = ::vantor::engine::dbq::locked_record_received_offset(rs.db, key.peer_id, key.transfer_id,
                                                                      ls->received_offset, now,
                                                                      store::expiry_after(now), part);
  rs.touched->incoming(key.peer_id, key.transfer_id);
  if (!changed) return unexpected(std::move(changed).error());
  // No row was updated, so the durable offset and the unacknowledged count stay as they were.
  if (!*changed) return unexpected(Err::not_allowed("not receiving"));
  ls->durable_offset = ls->received_offset;
  ls->part_path_recorded = true;
  ls->unacked_bytes = 0;
  ls->first_unacked_at.reset();
  return {};
}

R<void> sync_stream_state(ReceiverState& rs, std::string_view peer_id, const Id16& transfer_id) {
  const TransferKey key{std::string(peer_id), transfer_id};
  (void)persist_offset(rs, key);
  // The row is loaded only after persist_offset has run, since saving an earlier copy would write
  // the old offset back. If persisting failed, the last stored offset stands.
  rs.streams.erase(key);
  auto row = load(rs.db, peer_id, transfer_id);
  if (!row) return unexpected(std::move(row).error());
  // A row that has already left receiving keeps its state; pausing it would undo that change.
  if (!*row || (*row)->state != IncomingState::receiving) return {};
  (*row)->state = IncomingState::paused;
  (*row)->updated_at = now_ms(rs);
  return save(rs, **row);
}

bool has_room(const ReceiverState& rs, const std::string& dir, std::uint64_t size) { return space_for(rs, dir, size); }

R<bool> any_completed(const ::vantor::store::StateDb& db) {
  return locked(db, [](auto& c) { return store::any_completed_incoming(c); });
}

R<std::optional<IncomingTransferRow>> get(ReceiverState& rs, std::string_view peer_id, const Id16& transfer_id) {
  return load(rs.db, peer_id, transfer_id);
}

R<std::vector<IncomingTransferRow>> page(ReceiverState& rs, const store::PageQuery& q) {
  return locked(rs.db, [&](auto& c) { return store::page_incoming(c, q); });
}

R<std::vector<IncomingTransferRow>> list_unfinished(ReceiverState& rs) {
  return locked(rs.db, [](auto& c) { return store::list_incoming_unfinished(c); });
}

R<std::optional<StatusAnswer>> load_for_message(ReceiverState& rs, std::string_view peer_id, const Id16& transfer_id) {
  auto row = load(rs.db, peer_id, transfer_id);
  if (!row) return unexpected(std::move(row).error());
  if (!*row) return std::optional<StatusAnswer>{};
  StatusAnswer a;
  // The shift by one keeps 0 from standing for any state: position 0 is sent as 1.
  a.code = static_cast<std::uint8_t>(static_cast<unsigned>((*row)->state) + 1);
  const LiveStream* ls = rs.streams.find(TransferKey{std::string(peer_id), transfer_id});
  // A live stream may have received more than it has flushed. With 12288 received and 8192 durable
  // the answer is 8192, so the sender is not told of bytes a crash could lose.
  a.offset = ls ? ls->durable_offset : (*row)->received_offset;
  return std::optional<StatusAnswer>(a);
}

}  // namespace vantor::transfer::receiver
