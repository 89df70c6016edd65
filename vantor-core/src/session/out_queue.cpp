/*
 * Orders one session's outgoing frames. DATA waits in pending_ until take_ready moves it, in
 * arrival order, to its stream's queue in ready_ and counts its size in admitted_. Taking an entry
 * with next does not free that budget; only a later call to written does, which then lets more
 * pending DATA in.
 */
#include "session/out_queue.hpp"

#include <algorithm>

namespace vantor::session::channel {
namespace {

constexpr std::uint8_t ADMITTED = 255;
constexpr std::uint8_t SESSION_GONE = 14;

// Clears the callback before running it, so an entry answers at most once: dropping DATA that was
// already admitted sends no second value.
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

void OutQueue::set_budget(std::uint64_t bytes) {
  const std::uint64_t before = budget_;
  budget_ = std::clamp(bytes, MIN_BUDGET, BUDGET);
  if (budget_ > before) take_ready();
}

void OutQueue::take_ready() {
  while (!pending_.empty()) {
    auto& e = pending_.front();
    // With nothing admitted, even a frame above the whole budget goes in, or it would block the
    // queue for good. Otherwise the front and everything behind it wait: at budget 262144 with
    // 200000 admitted, a 100000 byte frame stays.
    if (e.size != 0 && admitted_ != 0 && admitted_ + e.size > budget_) return;
    admitted_ += e.size;
    answer(e, ADMITTED);
    ready_[e.stream_id].push_back(std::move(e));
    pending_.pop_front();
  }
}

std::map<std::uint32_t, std::deque<QueueEntry>>::iterator OutQueue::turn() {
  // With streams 3, 5 and 7 ready and 5 served last, 7 comes next, then 3.
  auto it = ready_.upper_bound(last_served_);
  return it == ready_.end() ? ready_.begin() : it;
}

std::map<std::uint32_t, std::deque<QueueEntry>>::const_iterator OutQueue::turn() const {
  auto it = ready_.upper_bound(last_served_);
  return it == ready_.end() ? ready_.begin() : it;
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
    if (auto found = ready_.find(stream_id); found != ready_.end()) {
      auto& q = found->second;
      for (auto it = q.begin(); it != q.end();) {
        if (it->size != 0) {
          // This entry will never reach written, so its share of the budget is returned here.
          admitted_ -= std::min(admitted_, it->size);
          wipe(it->frame);
          it = q.erase(it);
        } else {
          ++it;
        }
      }
      if (q.empty()) ready_.erase(found);
    }
    take_ready();
  }
  QueueEntry e{std::move(frame), stream_id, flag, nullptr, 0, {}};
  // What a stream has in pending_ is newer than what it has in ready_, so pending_ is checked
  // first; joining ready_ instead would overtake that DATA.
  const bool pending_holds = std::any_of(pending_.begin(), pending_.end(),
                                         [&](const QueueEntry& x) { return x.stream_id == stream_id; });
  if (stream_id != 0 && pending_holds) {
    pending_.push_back(std::move(e));
  } else if (auto found = ready_.find(stream_id); stream_id != 0 && found != ready_.end()) {
    found->second.push_back(std::move(e));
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
    auto it = turn();
    auto e = std::move(it->second.front());
    it->second.pop_front();
    // A stream's frames without DATA (its end, say) follow its last DATA at once: they
    // cost no budget and hold the stream's order.
    if (e.size != 0 && (it->second.empty() || it->second.front().size != 0)) last_served_ = it->first;
    // turn's callers read front() unchecked, so an emptied queue must leave the map at once.
    if (it->second.empty()) {
      last_served_ = it->first;
      ready_.erase(it);
    }
    return e;
  }
  return std::nullopt;
}

std::uint64_t OutQueue::next_data_size() const {
  if (ready_.empty()) return 0;
  return turn()->second.front().size;
}

void OutQueue::written(std::uint64_t size) {
  // Clamped because fail_all may already have zeroed admitted_, and the unsigned count would wrap.
  admitted_ -= std::min(admitted_, size);
  take_ready();
}

void OutQueue::fail_all() {
  for (auto* q : {&control_, &pending_}) {
    for (auto& e : *q) drop(e);
    q->clear();
  }
  for (auto& [sid, q] : ready_)
    for (auto& e : q) drop(e);
  ready_.clear();
  admitted_ = 0;
}

}  // namespace vantor::session::channel
