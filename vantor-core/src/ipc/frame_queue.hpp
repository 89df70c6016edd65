#pragma once
// One local connection's outgoing frames: responses and engine events share it, in
// the order they were pushed. Its byte limit keeps a client that stops reading from
// growing our memory: over the limit, progress events are dropped and anything else
// ends the connection, so a client never silently misses a state change.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "rt/runtime.hpp"
#include "util/bytes.hpp"

namespace vantor::rt {
template <class T>
class Inbox;
}

namespace vantor::ipc {

inline constexpr std::uint64_t DEFAULT_EVENT_BUFFER_LIMIT = 4'194'304;

enum class PushOutcome : std::uint8_t { queued, dropped, closed };

class FrameQueue {
 public:
  FrameQueue(const rt::Executor& ex, std::uint64_t byte_limit);
  ~FrameQueue();
  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;

  // Takes the frame; a frame that is not queued is wiped before it goes.
  PushOutcome push(Bytes frame, bool droppable);
  // The same, but the reader is not woken until wake() (see WakeBatch).
  PushOutcome push_quietly(Bytes frame, bool droppable);
  void wake();
  bool closed() const;
  // Refuses later frames; the reader still takes what is queued, then sees the end.
  void close();
  std::uint64_t queued_bytes() const;
  rt::Executor executor() const;

  // Reading side: the oldest frame, or none when nothing is queued.
  // The caller wipes the frame after use.
  std::optional<Bytes> try_pop();
  // Waits for the oldest frame; none once the queue is closed and drained, or the wait
  // is cancelled.
  boost::asio::awaitable<std::optional<Bytes>> next();

  // Carries no message: it ends when a push found the queue over its limit and closed
  // it. Its reader is then too far behind to be waited for, even in the middle of a
  // write that may never complete.
  struct Overflowed {};
  rt::Inbox<Overflowed>& overflowed() { return *overflowed_; }

 private:
  friend class WakeBatch;
  struct Nudge {};
  void discard_locked();

  std::atomic<bool> wake_owed_{false};  // listed in a WakeBatch that has not woken it yet

  mutable std::mutex mutex_;
  bool closed_ = false;
  std::deque<Bytes> frames_;
  std::uint64_t bytes_ = 0;
  const std::uint64_t limit_;
  std::shared_ptr<rt::Inbox<Nudge>> wake_;
  std::shared_ptr<rt::Inbox<Overflowed>> overflowed_;
};

using FrameQueuePtr = std::shared_ptr<FrameQueue>;

// Wakes the readers of queues filled by push_quietly together, from one handler on the
// runtime: frames pushed while that handler is on its way ride on it, so a burst of
// events costs each reader one wake-up and the publisher one hand-off, instead of one
// of each per event and reader. Never blocks; callable from any thread.
class WakeBatch {
 public:
  WakeBatch();
  void add(std::vector<FrameQueuePtr> queues);

 private:
  struct State;
  struct Flush;
  static std::vector<FrameQueuePtr> take_due(State& s);
  std::shared_ptr<State> st_;
};

}  // namespace vantor::ipc
