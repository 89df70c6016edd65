#pragma once
// The local connections that engine events go to: per connection its frame queue
// (weakly: the connection owns it), its subscription mask and its negotiated minor.
// Entries are added when a connection is set up and removed by a publish that finds
// the connection gone or closed.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "ipc/frame_queue.hpp"
#include "util/named_mutex.hpp"

namespace vantor::ipc {

// No hello yet: any value of 65536 or more.
inline constexpr std::uint32_t NO_MINOR = 0xFFFF'FFFF;

struct ConnectionEntry {
  std::weak_ptr<FrameQueue> queue;
  std::shared_ptr<std::atomic<std::uint32_t>> mask;   // bit k: event kind k
  std::shared_ptr<std::atomic<std::uint32_t>> minor;  // NO_MINOR until hello
};

class ConnectionRegistry {
 public:
  void add(ConnectionEntry entry) { entries_.lock_ignoring_poison()->push_back(std::move(entry)); }
  // Held for a whole delivery, so every connection sees events in one global order.
  Mutexed<std::vector<ConnectionEntry>>& entries() { return entries_; }
  std::size_t size() { return entries_.lock_ignoring_poison()->size(); }
  // Readers of queues that a delivery filled are woken through here, a batch at a time.
  WakeBatch& wakes() { return wakes_; }

 private:
  Mutexed<std::vector<ConnectionEntry>> entries_{"event hub connection list"};
  WakeBatch wakes_;
};

}  // namespace vantor::ipc
