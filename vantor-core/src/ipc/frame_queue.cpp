#include "ipc/frame_queue.hpp"

#include <boost/asio/post.hpp>

#include "rt/channel.hpp"

namespace vantor::ipc {

FrameQueue::FrameQueue(const rt::Executor& ex, std::uint64_t byte_limit)
    : limit_(byte_limit),
      // The reader is its connection's writer: whoever pushes a frame soon waits or ends.
      wake_(rt::Inbox<Nudge>::bounded(ex, 1, rt::Handoff::continuation)),
      overflowed_(rt::Inbox<Overflowed>::bounded(ex, 1)) {}

FrameQueue::~FrameQueue() {
  for (auto& f : frames_) wipe(f);
}

PushOutcome FrameQueue::push(Bytes frame, bool droppable) {
  const PushOutcome out = push_quietly(std::move(frame), droppable);
  if (out == PushOutcome::queued) wake();
  return out;
}

void FrameQueue::wake() { wake_->try_send(Nudge{}); }

rt::Executor FrameQueue::executor() const { return wake_->executor(); }

PushOutcome FrameQueue::push_quietly(Bytes frame, bool droppable) {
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
  if (out == PushOutcome::closed) {
    wake_->try_send(Nudge{});  // the reader sees the end now
    overflowed_->close();
  }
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

struct WakeBatch::State {
  std::mutex mutex;
  std::vector<FrameQueuePtr> owed;  // each queue once
  bool scheduled = false;
};

// Wakes what is owed when it runs; dropped unrun (its runtime stopped), it still lets
// the next add schedule a flush.
struct WakeBatch::Flush {
  std::shared_ptr<State> st;
  explicit Flush(std::shared_ptr<State> s) : st(std::move(s)) {}
  Flush(Flush&&) noexcept = default;
  ~Flush() {
    if (st) WakeBatch::take_due(*st);
  }
  void operator()() {
    auto due = WakeBatch::take_due(*st);
    st.reset();
    for (auto& q : due) q->wake();
  }
};

std::vector<FrameQueuePtr> WakeBatch::take_due(State& s) {
  std::vector<FrameQueuePtr> due;
  std::lock_guard lock(s.mutex);
  due.swap(s.owed);
  s.scheduled = false;
  // Cleared before the wake: a push from now on is owed a wake of its own.
  for (auto& q : due) q->wake_owed_.store(false);
  return due;
}

WakeBatch::WakeBatch() : st_(std::make_shared<State>()) {}

void WakeBatch::add(std::vector<FrameQueuePtr> queues) {
  if (queues.empty()) return;
  const rt::Executor ex = queues.front()->executor();
  {
    std::lock_guard lock(st_->mutex);
    for (auto& q : queues)
      if (!q->wake_owed_.exchange(true)) st_->owed.push_back(std::move(q));
    if (st_->scheduled) return;
    st_->scheduled = true;
  }
  boost::asio::post(ex, Flush{st_});
}

}  // namespace vantor::ipc
