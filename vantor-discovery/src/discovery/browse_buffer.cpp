/*
 * Merges the changes of each instance into one pending event between the poll thread and the
 * browse loop; order_ and latest_ hold the same names, each once.
 */
#include "discovery/browse_buffer.hpp"

#include <algorithm>

namespace vantor::discovery::backend {

void BrowseBuffer::put(const std::string& name, BrowseEvent ev) {
  {
    std::lock_guard l(mutex_);
    if (std::holds_alternative<browse::Removed>(ev) && reported_.count(name) == 0) {
      // Never reported: the loop need not hear of it at all.
      if (latest_.erase(name) != 0) order_.erase(std::find(order_.begin(), order_.end(), name));
      return;
    }
    // A name already pending keeps its place: two Resolved in a row leave one entry, with the
    // newer state.
    if (latest_.insert_or_assign(name, std::move(ev)).second) order_.push_back(name);
  }
  std::uint8_t one = 1;
  (void)wake_->try_send(std::move(one));  // full: a wake-up is already on its way
}

std::optional<BrowseEvent> BrowseBuffer::take() {
  std::lock_guard l(mutex_);
  if (order_.empty()) return std::nullopt;
  auto name = std::move(order_.front());
  order_.pop_front();
  // Needs no check for end(): put() adds a name to both containers or neither.
  auto it = latest_.find(name);
  BrowseEvent ev = std::move(it->second);
  latest_.erase(it);
  if (std::holds_alternative<browse::Removed>(ev))
    reported_.erase(name);
  else
    reported_.insert(std::move(name));
  return ev;
}

std::size_t BrowseBuffer::pending() const {
  std::lock_guard l(mutex_);
  return latest_.size();
}

}  // namespace vantor::discovery::backend
