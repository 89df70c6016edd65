// Files of one chunk, received whole: the notes and the files made early for them, the
// write outside the half's lock and the job that takes it in (see whole_file.hpp).
#include "transfer/receiver_util.hpp"
#include "transfer/whole_file.hpp"

namespace vantor::transfer::receiver {

using namespace detail;

void WholeFiles::lend(std::shared_ptr<WholeFileRunner> runner) {
  std::lock_guard held(mutex_);
  runner_ = std::move(runner);
}

void WholeFiles::forget_locked(std::unordered_map<StreamKey, Note, StreamKeyHash>::iterator it) {
  // A file made for it stays where it is: the live entry's data path replaces it, and
  // one left by an entry that ended is a stray part file for the sweep at start. One
  // still being made comes back to make_early, which hands it to be removed.
  by_stream_.erase(it);
}

std::shared_ptr<WholeFileClaim> WholeFiles::expect(WholeFileHint hint) {
  const StreamKey stream = hint.stream;
  std::vector<std::unique_ptr<fs::HookFile>> closing;  // closed once the notes are let go
  std::shared_ptr<WholeFileRunner> runner;
  std::uint64_t ticket = 0;
  {
    std::lock_guard held(mutex_);
    ticket = next_ticket_++;
    if (auto old = by_stream_.find(stream); old != by_stream_.end()) {
      closing.push_back(std::move(old->second.file));
      forget_locked(old);
    }
    by_stream_.emplace(stream, Note{std::move(hint), ticket, Stage::queued, nullptr, nullptr});
    order_.emplace_back(stream, ticket);
    while (order_.size() > KEPT) {
      const auto [s, t] = order_.front();
      order_.pop_front();
      auto it = by_stream_.find(s);
      // A note taken meanwhile left its place here; one whose DATA waits for its file
      // goes with that DATA.
      if (it == by_stream_.end() || it->second.ticket != t || it->second.data) continue;
      closing.push_back(std::move(it->second.file));
      forget_locked(it);
    }
    runner = runner_;
  }
  closing.clear();
  if (runner) {
    std::function<void()> make = [files = weak_from_this(), stream, ticket] {
      if (auto self = files.lock()) self->make_early(stream, ticket);
    };
    runner->post(std::move(make));
  }
  return std::make_shared<WholeFileClaim>(weak_from_this(), stream, ticket);
}

void WholeFiles::make_early(StreamKey stream, std::uint64_t ticket) {
  WholeFileHint hint;
  {
    std::lock_guard held(mutex_);
    auto it = by_stream_.find(stream);
    // Taken by its DATA before this ran (which then makes the file itself), or gone.
    if (it == by_stream_.end() || it->second.ticket != ticket || it->second.stage != Stage::queued) return;
    it->second.stage = Stage::creating;
    hint = it->second.hint;
  }
  // A create that fails changes nothing: the DATA's step tries again, then the data path.
  std::unique_ptr<fs::HookFile> file;
  if (auto made = hint.file_hook->create_new(hint.part_path)) file = std::move(*made);
  std::shared_ptr<WholeFileRunner> runner;
  WholeFileStep step;
  {
    std::lock_guard held(mutex_);
    runner = runner_;
    auto it = by_stream_.find(stream);
    if (it != by_stream_.end() && it->second.ticket == ticket) {
      Note& n = it->second;
      if (!n.data) {
        n.stage = file ? Stage::made : Stage::failed;
        n.file = std::move(file);
        return;
      }
      step = WholeFileStep{std::move(n.hint), std::move(file), std::move(n.data)};
      by_stream_.erase(it);
    }
  }
  if (step.data) {
    runner->carry_on(std::move(step));
  } else if (file) {
    runner->dispose(std::move(hint), std::move(file));  // its note went while it was made
  }
}

WholeFiles::Took WholeFiles::take(StreamKey stream, protocol::session::TransferData& d, WholeFileStep& step) {
  std::unique_ptr<fs::HookFile> unused;
  std::shared_ptr<WholeFileRunner> runner;
  {
    std::lock_guard held(mutex_);
    auto it = by_stream_.find(stream);
    if (it == by_stream_.end()) return Took::no;
    Note& n = it->second;
    if (n.data) return Took::no;  // a DATA after the one that took the note
    if (d.offset != 0 || d.data.size() != n.hint.file_size) {
      // The data path gets this stream's data now, and replaces a file made for it.
      unused = std::move(n.file);
      forget_locked(it);
      runner = runner_;
    } else if (n.stage == Stage::creating) {
      n.data = std::make_shared<protocol::session::TransferData>(std::move(d));
      return Took::handed_over;
    } else {
      step = WholeFileStep{std::move(n.hint), std::move(n.file),
                           std::make_shared<protocol::session::TransferData>(std::move(d))};
      by_stream_.erase(it);
      // Its place in `order_` goes when it comes to the front.
      return Took::step;
    }
  }
  // Closed on the pool: this runs on an io thread.
  if (unused && runner) {
    std::function<void()> close = [f = std::shared_ptr<fs::HookFile>(std::move(unused))] {};
    runner->post(std::move(close));
  }
  return Took::no;
}

void WholeFiles::abandon(StreamKey stream, std::uint64_t ticket) {
  std::unique_ptr<fs::HookFile> file;
  WholeFileHint hint;
  {
    std::lock_guard held(mutex_);
    auto it = by_stream_.find(stream);
    if (it == by_stream_.end() || it->second.ticket != ticket) return;
    // A DATA waits for the file being made: that thread carries on with it, and its job
    // finds the entry gone and removes the file.
    if (it->second.data) return;
    if (it->second.stage == Stage::made) {
      file = std::move(it->second.file);
      hint = std::move(it->second.hint);
    }
    by_stream_.erase(it);
  }
  if (!file) return;
  file.reset();
  // Under the half's lock, with the entry that expected it just ended: nothing else made
  // a file at this path meanwhile (the data path would have forgotten the note first).
  // A file this removal misses is a stray part file, which the sweep at start removes.
  (void)hint.file_hook->remove_file(hint.part_path);
}

WholeFileClaim::~WholeFileClaim() {
  if (auto files = files_.lock()) files->abandon(stream_, ticket_);
}

void expect_whole_file(ReceiverState& rs, const TransferKey& key, LiveStream& ls, StreamKey stream) {
  if (!rs.whole_files || ls.received_offset != 0 || ls.part_file || !ls.hasher || ls.part_path_recorded) return;
  if (ls.file_size == 0 || ls.file_size > ls.chunk_size) return;
  ls.whole_file_claim = rs.whole_files->expect(
      WholeFileHint{stream, key, ls.serial, ls.part_path, ls.file_size, rs.file_hook, rs.crash, rs.observer});
}

std::optional<WholeFileWrite> write_whole_file(const WholeFileHint& hint, std::unique_ptr<fs::HookFile> early,
                                               ByteView data) {
  WholeFileWrite w;
  w.file = std::move(early);
  if (!w.file) {
    auto made = hint.file_hook->create_new(hint.part_path);
    if (!made) return std::nullopt;
    w.file = std::move(*made);
  }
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
    // entry of the same transfer, or a row that a later stream left claiming bytes at
    // this path, owns the part file from then on, so it stays for that.
    w->file.reset();
    // One that is left is a stray part file, which the sweep at start removes.
    (void)remove_unowned_whole_file(rs, hint);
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

R<void> remove_unowned_whole_file(ReceiverState& rs, const WholeFileHint& hint) {
  if (rs.streams.contains(hint.key)) return {};  // its entry's data path replaces it
  auto row = load(rs.db, hint.key.peer_id, hint.key.transfer_id);
  if (!row) return unexpected(std::move(row).error());
  // A row that claims bytes may claim them in a file a later stream made at this path.
  if (*row && ((*row)->received_offset != 0 || (*row)->part_path)) return {};
  // Missing is fine; one that cannot go is a stray part file for the sweep at start.
  (void)rs.file_hook->remove_file(hint.part_path);
  return {};
}

}  // namespace vantor::transfer::receiver
