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
  bool closed() const;
  // Refuses later frames; the reader still takes what is queued, then sees the end.
  void close();
  std::uint64_t queued_bytes() const;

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
  struct Nudge {};
  void discard_locked();

  mutable std::mutex mutex_;
  bool closed_ = false;
  std::deque<Bytes> frames_;
  std::uint64_t bytes_ = 0;
  const std::uint64_t limit_;
  std::shared_ptr<rt::Inbox<Nudge>> wake_;
  std::shared_ptr<rt::Inbox<Overflowed>> overflowed_;
};

using FrameQueuePtr = std::shared_ptr<FrameQueue>;

}  // namespace vantor::ipc
