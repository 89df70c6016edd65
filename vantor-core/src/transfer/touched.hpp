#pragma once
// The transfer rows that jobs wrote since the reconcile pass last asked: the pass reads
// those rows again and no others, so what it costs follows what changed, not how many
// finished rows are kept. A job notes a row while it holds its half; the pass takes the
// notes without that half, before it reads, so a write noted after the take is read on
// the next pass. Notes may name rows that no longer exist or did not change in the end
// (a rolled-back batch): the pass reads them and finds so.
#include <array>
#include <atomic>
#include <functional>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace vantor::transfer::engine {

using Id16 = std::array<std::uint8_t, 16>;

class TouchedRows {
 public:
  struct Taken {
    std::set<std::pair<std::string, Id16>> incoming;  // (peer id, transfer id)
    std::set<Id16> outgoing;
    bool all = false;  // rows changed that no note names: read every row
  };
  void incoming(std::string_view peer_id, const Id16& transfer_id);
  void outgoing(const Id16& transfer_id);
  // Rows went that the writer did not name one by one.
  void all();
  Taken take();
  // How many notes were made so far, taken or not: a re-drive pass that saw this count
  // knows no row changed since while it still reads the same.
  std::uint64_t notes_made() const { return made_.load(); }

  // For the pass's loop, which sleeps while nothing is noted: after arm_if_empty()
  // answered true, the next note calls `on_note` once (on the noting thread, with no
  // lock held). Set once, before the first arm.
  void set_waker(std::function<void()> on_note);
  bool arm_if_empty();
  void disarm();

 private:
  std::mutex mutex_;  // held only to add a note or swap them out, never across I/O
  Taken notes_;
  std::function<void()> waker_;
  bool armed_ = false;
  std::atomic<std::uint64_t> made_{0};
};

}  // namespace vantor::transfer::engine
