#pragma once
// Files of one chunk, received whole. A fresh stream whose file fits in one DATA is
// noted here when it starts; the DATA that carries that file is then created, written
// and flushed as a part file on the blocking pool, outside the receiver half's lock, and
// the job queued from the same pool thread takes it into the live entry and records its
// checkpoint. One receiver job a file, where the data path takes a data job, an event-task
// hop and a checkpoint job.
//
// The order on disk is the data path's: the part file is created, written and flushed
// before the row that claims its offset (and names the final file) is written, and the
// acknowledgement goes only after that row's commit. Whatever the write outside cannot
// settle (the part file is there already, no room, an I/O error) is left to the data
// path, which gets the same DATA and knows each case.
//
// Trust: the DATA comes from the peer; only its offset and length are checked here, and
// the live entry decides the rest under the half's lock.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "crypto/hash.hpp"
#include "transfer/receiver.hpp"

namespace vantor::transfer::receiver {

struct WholeFileHint {
  StreamKey stream;
  TransferKey key;
  std::uint64_t serial = 0;  // the live entry that expects the file
  std::string part_path;
  std::uint64_t file_size = 0;
  fs::FileHookPtr file_hook;
  engine::CrashHookPtr crash;
  engine::ReceiverHostHook observer;
};

// Streams that expect a whole file: noted by the receiver half, taken by the data path
// without that half's lock. Bounded: a stream whose data never comes is forgotten in
// time, and a forgotten stream's data goes the data path's way.
class WholeFiles {
 public:
  static constexpr std::size_t KEPT = 1024;
  void expect(WholeFileHint hint);
  // The stream's hint, taken, when a DATA at `offset` of `length` bytes carries the
  // whole file it expects.
  std::optional<WholeFileHint> take(StreamKey stream, std::uint64_t offset, std::uint64_t length);

 private:
  std::mutex mutex_;
  std::unordered_map<StreamKey, WholeFileHint, StreamKeyHash> by_stream_;
  std::deque<StreamKey> order_;  // oldest first
};

// Notes the live entry just started on `stream` when its whole file comes in one DATA.
void expect_whole_file(ReceiverState& rs, const TransferKey& key, const LiveStream& ls, StreamKey stream);

// What the write outside the lock left.
struct WholeFileWrite {
  std::unique_ptr<fs::HookFile> file;
  std::unique_ptr<crypto::Blake3> hasher;  // of the bytes written
  std::optional<CrashPoint> stopped;       // MidChunk said stop after the write
  DurabilityOutcome flushed;               // the flush, when not stopped
};
// Creates the part file, writes the data and flushes it; none when the file could not
// be made or written, so the data path takes the DATA as it came.
std::optional<WholeFileWrite> write_whole_file(const WholeFileHint& hint, ByteView data);

// Under the half's lock: a written file joins its live entry and its checkpoint is
// recorded as after a flush of the data path; with nothing written the DATA goes to
// on_data. An entry that moved on meanwhile takes nothing, and a file nobody will take
// is removed.
R<Effects> on_whole_file(ReceiverState& rs, Instant now, const WholeFileHint& hint, std::optional<WholeFileWrite> w,
                         const protocol::session::TransferData& d);

}  // namespace vantor::transfer::receiver
