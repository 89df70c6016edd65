#include "session/out_queue.hpp"

#include <algorithm>

namespace vantor::session::channel {
namespace {

constexpr std::uint8_t ADMITTED = 255;
constexpr std::uint8_t SESSION_GONE = 14;

void answer(QueueEntry& e, std::uint8_t v) {
  if (e.reply) {
    auto r = std::move(e.reply);
    e.reply = nullptr;
    r(v);
  }
}

void drop(QueueEntry& e) {
  answer(e, SESSION_GONE);
  wipe(e.frame);
}

}  // namespace

OutQueue::~OutQueue() { fail_all(); }

void OutQueue::push_data(Bytes frame, std::uint32_t stream_id, DataReply reply, Bytes head) {
  const std::uint64_t size = head.size() + frame.size();
  pending_.push_back(QueueEntry{std::move(frame), stream_id, false, std::move(reply), size, std::move(head)});
  take_ready();
}

void OutQueue::take_ready() {
  while (!pending_.empty()) {
    auto& e = pending_.front();
    if (e.size != 0 && admitted_ != 0 && admitted_ + e.size > BUDGET) return;
    admitted_ += e.size;
    answer(e, ADMITTED);
    ready_.push_back(std::move(e));
    pending_.pop_front();
  }
}

void OutQueue::push_control(Bytes frame, std::uint32_t stream_id, bool flag) {
  if (stream_id != 0 && flag) {
    // The frame closes the stream: its queued DATA will never be wanted.
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->stream_id == stream_id && it->size != 0) {
        answer(*it, ADMITTED);
        wipe(it->frame);
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = ready_.begin(); it != ready_.end();) {
      if (it->stream_id == stream_id && it->size != 0) {
        admitted_ -= std::min(admitted_, it->size);
        wipe(it->frame);
        it = ready_.erase(it);
      } else {
        ++it;
      }
    }
    take_ready();
  }
  QueueEntry e{std::move(frame), stream_id, flag, nullptr, 0, {}};
  auto holds = [&](const std::deque<QueueEntry>& q) {
    return std::any_of(q.begin(), q.end(), [&](const QueueEntry& x) { return x.stream_id == stream_id; });
  };
  if (stream_id != 0 && holds(pending_)) {
    pending_.push_back(std::move(e));
  } else if (stream_id != 0 && holds(ready_)) {
    ready_.push_back(std::move(e));
  } else {
    control_.push_back(std::move(e));
  }
}

std::optional<QueueEntry> OutQueue::next(bool data_allowed) {
  if (!control_.empty()) {
    auto e = std::move(control_.front());
    control_.pop_front();
    return e;
  }
  if (data_allowed && !ready_.empty()) {
    auto e = std::move(ready_.front());
    ready_.pop_front();
    return e;
  }
  return std::nullopt;
}

void OutQueue::written(std::uint64_t size) {
  admitted_ -= std::min(admitted_, size);
  take_ready();
}

void OutQueue::fail_all() {
  for (auto* q : {&control_, &pending_, &ready_}) {
    for (auto& e : *q) drop(e);
    q->clear();
  }
  admitted_ = 0;
}

}  // namespace vantor::session::channel
