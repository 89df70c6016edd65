#pragma once
// The outbound queues of one session's I/O task. Control frames go out at once; DATA
// frames are admitted against a budget of bytes not yet written (at most 8 MiB, less
// on a slow path, so that a pause or a new transfer is not queued behind seconds of
// data), and admitted streams take turns, one frame each, so a small transfer is not
// held up behind a large one. A frame for a data stream never overtakes that stream's
// queued DATA unless it closes the stream (then that DATA is dropped and the frame goes
// first). No I/O here.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>

#include "util/bytes.hpp"

namespace vantor::session::channel {

// Answers a DATA frame's sender: 255 once admitted, 14 when the task ends first.
using DataReply = std::function<void(std::uint8_t)>;

struct QueueEntry {
  Bytes frame;
  std::uint32_t stream_id = 0;
  bool flag = false;
  DataReply reply;         // DATA only
  std::uint64_t size = 0;  // DATA: the frame's length; 0 for every other frame
  Bytes head;              // DATA: when not empty, the frame is head then `frame`
};

class OutQueue {
 public:
  static constexpr std::uint64_t BUDGET = 8388608;
  static constexpr std::uint64_t MIN_BUDGET = 262144;

  ~OutQueue();
  // The admission budget from now on, within [MIN_BUDGET, BUDGET].
  void set_budget(std::uint64_t bytes);
  std::uint64_t budget() const { return budget_; }
  void push_data(Bytes frame, std::uint32_t stream_id, DataReply reply, Bytes head = {});
  void push_control(Bytes frame, std::uint32_t stream_id, bool flag);
  void take_ready();
  // The next entry to encrypt: control first, then admitted DATA when allowed, the
  // streams in turn.
  std::optional<QueueEntry> next(bool data_allowed);
  // The size of the DATA frame next(true) would give when no control frame waits; 0 when
  // none is ready.
  std::uint64_t next_data_size() const;
  // A DATA entry's ciphertext is fully written.
  void written(std::uint64_t size);
  // Every DATA entry still holding a reply gets 14; everything is dropped.
  void fail_all();

  bool empty() const { return control_.empty() && pending_.empty() && ready_.empty(); }
  std::uint64_t admitted() const { return admitted_; }
  std::size_t pending_count() const { return pending_.size(); }

 private:
  // The stream whose turn it is: the first after the last one served, wrapping round.
  std::map<std::uint32_t, std::deque<QueueEntry>>::iterator turn();
  std::map<std::uint32_t, std::deque<QueueEntry>>::const_iterator turn() const;

  std::deque<QueueEntry> control_;
  std::deque<QueueEntry> pending_;
  std::map<std::uint32_t, std::deque<QueueEntry>> ready_;  // admitted, by stream; none empty
  std::uint32_t last_served_ = 0;
  std::uint64_t admitted_ = 0;
  std::uint64_t budget_ = BUDGET;
};

}  // namespace vantor::session::channel
