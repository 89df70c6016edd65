#include "ipc/frame_queue.hpp"

#include "rt/channel.hpp"

namespace vantor::ipc {

FrameQueue::FrameQueue(const rt::Executor& ex, std::uint64_t byte_limit)
    : limit_(byte_limit),
      wake_(rt::Inbox<Nudge>::bounded(ex, 1)),
      overflowed_(rt::Inbox<Overflowed>::bounded(ex, 1)) {}

FrameQueue::~FrameQueue() {
  for (auto& f : frames_) wipe(f);
}

PushOutcome FrameQueue::push(Bytes frame, bool droppable) {
  PushOutcome out = PushOutcome::queued;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      wipe(frame);
      return PushOutcome::closed;
    }
    if (bytes_ > limit_) {
      wipe(frame);
      if (droppable) return PushOutcome::dropped;
      // A reader this far behind has lost the thread: what it has not read goes too.
      closed_ = true;
      discard_locked();
      out = PushOutcome::closed;
    } else {
      // The count may pass the limit by this one frame; the next push sees that.
      const std::uint64_t n = frame.size();
      bytes_ = bytes_ > UINT64_MAX - n ? UINT64_MAX : bytes_ + n;
      frames_.push_back(std::move(frame));
    }
  }
  wake_->try_send(Nudge{});
  if (out == PushOutcome::closed) overflowed_->close();
  return out;
}

bool FrameQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void FrameQueue::discard_locked() {
  for (auto& f : frames_) wipe(f);
  frames_.clear();
  bytes_ = 0;
}

void FrameQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake_->try_send(Nudge{});
}

std::uint64_t FrameQueue::queued_bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::optional<Bytes> FrameQueue::try_pop() {
  std::lock_guard lock(mutex_);
  if (frames_.empty()) return std::nullopt;
  Bytes f = std::move(frames_.front());
  frames_.pop_front();
  bytes_ -= std::min<std::uint64_t>(bytes_, f.size());
  return f;
}

boost::asio::awaitable<std::optional<Bytes>> FrameQueue::next() {
  for (;;) {
    if (auto f = try_pop()) co_return f;
    if (closed()) co_return std::nullopt;  // closed and drained
    auto nudge = co_await wake_->receive();
    if (!nudge) co_return std::nullopt;
  }
}

}  // namespace vantor::ipc
