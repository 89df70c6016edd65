#pragma once
// Files of one chunk, received whole. A fresh stream whose file fits in one DATA is
// noted here when it starts, and its part file is made at once on the blocking pool
// while the ACCEPT(0) travels and the sender reads: the open waits its folder's turn and
// the I/O of other files' flushes, and needs nothing from the DATA. The DATA that
// carries the file is then written into that file and flushed on the pool, outside the
// receiver half's lock, and the job queued from the same pool thread takes it into the
// live entry and records its checkpoint.
//
// One owner at a time: the note while the file is made or waits; the DATA's step once
// it takes the note (with the file, or making it itself when the early create has not
// run or failed); the create's own thread when the DATA comes while the create still
// runs, which then goes on with the DATA's step, so no pool thread waits for another.
// A note whose live entry ends before its DATA is forgotten under the half's lock, and
// a file made for it removed; a file whose note went while it was being made is
// handed back to be removed under that lock where no one owns its path.
//
// The order on disk is the data path's: the part file is written and flushed before
// the row that claims its offset (and names the final file) is written, and the
// acknowledgement goes only after that row's commit. Whatever the write outside cannot
// settle (the part file is there already, no room, an I/O error) is left to the data
// path, which gets the same DATA and knows each case.
//
// Trust: the DATA comes from the peer; only its offset and length are checked here, and
// the live entry decides the rest under the half's lock.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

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

// What the DATA's step runs with: its note, the part file made early (none: the step
// makes it, as when nothing is made early) and the DATA itself.
struct WholeFileStep {
  WholeFileHint hint;
  std::unique_ptr<fs::HookFile> file;
  std::shared_ptr<protocol::session::TransferData> data;
};

// What the engine lends the notes. Called without the half's lock and without the
// notes' own.
class WholeFileRunner {
 public:
  virtual ~WholeFileRunner() = default;
  // Runs `fn` on the blocking pool, never on the calling thread.
  virtual void post(std::function<void()> fn) = 0;
  // The DATA's step for a DATA that came while its file was made: run on the calling
  // pool thread, which made the file.
  virtual void carry_on(WholeFileStep step) = 0;
  // A file made for a note that went meanwhile: closed, and removed under the half's
  // lock unless a live entry or its row owns the path by then.
  virtual void dispose(WholeFileHint hint, std::unique_ptr<fs::HookFile> file) = 0;
};

class WholeFileClaim;  // held by the live entry: its end forgets the note

// Streams that expect a whole file: noted by the receiver half, taken by the data path
// without that half's lock. Bounded: a stream whose data never comes is forgotten in
// time, and a forgotten stream's data goes the data path's way.
class WholeFiles : public std::enable_shared_from_this<WholeFiles> {
 public:
  static constexpr std::size_t KEPT = 1024;
  // Once, before any job runs; without it no file is made early.
  void lend(std::shared_ptr<WholeFileRunner> runner);
  // Under the half's lock: notes the stream, and starts making its part file on the
  // pool. The claim goes with the live entry.
  std::shared_ptr<WholeFileClaim> expect(WholeFileHint hint);
  enum class Took : std::uint8_t { no, step, handed_over };
  // A DATA on `stream`: `step` when it carries the whole file the stream expects;
  // handed_over when its file is being made, whose thread then carries on with it; `no`
  // leaves it to the data path (a note that it does not match is forgotten). `d` is
  // moved from unless `no`.
  Took take(StreamKey stream, protocol::session::TransferData& d, WholeFileStep& step);

 private:
  friend class WholeFileClaim;
  enum class Stage : std::uint8_t { queued, creating, made, failed };
  struct Note {
    WholeFileHint hint;
    std::uint64_t ticket = 0;
    Stage stage = Stage::queued;
    std::unique_ptr<fs::HookFile> file;                        // made
    std::shared_ptr<protocol::session::TransferData> data;  // handed over while creating
  };
  void make_early(StreamKey stream, std::uint64_t ticket);  // on the pool
  void forget_locked(std::unordered_map<StreamKey, Note, StreamKeyHash>::iterator it);
  // The live entry ended: the note goes, and a file made for it is removed.
  void abandon(StreamKey stream, std::uint64_t ticket);

  std::mutex mutex_;
  std::shared_ptr<WholeFileRunner> runner_;
  std::unordered_map<StreamKey, Note, StreamKeyHash> by_stream_;
  std::deque<std::pair<StreamKey, std::uint64_t>> order_;  // oldest first
  std::uint64_t next_ticket_ = 1;
};

class WholeFileClaim {
 public:
  WholeFileClaim(std::weak_ptr<WholeFiles> files, StreamKey stream, std::uint64_t ticket)
      : files_(std::move(files)), stream_(stream), ticket_(ticket) {}
  WholeFileClaim(const WholeFileClaim&) = delete;
  WholeFileClaim& operator=(const WholeFileClaim&) = delete;
  ~WholeFileClaim();

 private:
  std::weak_ptr<WholeFiles> files_;
  StreamKey stream_;
  std::uint64_t ticket_;
};

// Notes the live entry just started on `stream` when its whole file comes in one DATA.
void expect_whole_file(ReceiverState& rs, const TransferKey& key, LiveStream& ls, StreamKey stream);

// What the write outside the lock left.
struct WholeFileWrite {
  std::unique_ptr<fs::HookFile> file;
  std::unique_ptr<crypto::Blake3> hasher;  // of the bytes written
  std::optional<CrashPoint> stopped;       // MidChunk said stop after the write
  DurabilityOutcome flushed;               // the flush, when not stopped
};
// Writes the data into the file made early (or creates the part file when there is
// none) and flushes it; none when the file could not be made or written, so the data
// path takes the DATA as it came.
std::optional<WholeFileWrite> write_whole_file(const WholeFileHint& hint, std::unique_ptr<fs::HookFile> early,
                                               ByteView data);

// Under the half's lock: a written file joins its live entry and its checkpoint is
// recorded as after a flush of the data path; with nothing written the DATA goes to
// on_data. An entry that moved on meanwhile takes nothing, and a file nobody will take
// is removed.
R<Effects> on_whole_file(ReceiverState& rs, Instant now, const WholeFileHint& hint, std::optional<WholeFileWrite> w,
                         const protocol::session::TransferData& d);

// Under the half's lock: removes the part file made early for `hint` that no note
// holds any more, unless a live entry of its transfer or its row owns the path.
R<void> remove_unowned_whole_file(ReceiverState& rs, const WholeFileHint& hint);

}  // namespace vantor::transfer::receiver
