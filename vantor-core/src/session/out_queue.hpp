#pragma once
// The outbound queues of one session's I/O task. Control frames go out at once; DATA
// frames are admitted against an 8 MiB budget of bytes not yet written, and a frame
// for a data stream never overtakes that stream's queued DATA unless it closes the
// stream (then that DATA is dropped and the frame goes first). No I/O here.
#include <cstdint>
#include <deque>
#include <functional>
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

  ~OutQueue();
  void push_data(Bytes frame, std::uint32_t stream_id, DataReply reply, Bytes head = {});
  void push_control(Bytes frame, std::uint32_t stream_id, bool flag);
  void take_ready();
  // The next entry to encrypt: control first, then admitted DATA when allowed.
  std::optional<QueueEntry> next(bool data_allowed);
  // A DATA entry's ciphertext is fully written.
  void written(std::uint64_t size);
  // Every DATA entry still holding a reply gets 14; everything is dropped.
  void fail_all();

  bool empty() const { return control_.empty() && pending_.empty() && ready_.empty(); }
  std::uint64_t admitted() const { return admitted_; }
  std::size_t pending_count() const { return pending_.size(); }

 private:
  std::deque<QueueEntry> control_;
  std::deque<QueueEntry> pending_;
  std::deque<QueueEntry> ready_;
  std::uint64_t admitted_ = 0;
};

}  // namespace vantor::session::channel
