#pragma once
// Browse results on their way from the responder's poll thread to the browse loop: the
// newest state of each instance that changed, oldest change first. A chatty network
// can make us hold at most one pending event per tracked instance, plus the removal of
// each instance the loop has already reported and that has gone since: an instance
// that goes before its announcement was ever taken leaves nothing behind. So a stalled
// reader holds a bounded amount, however many instances come and go meanwhile.
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "discovery/types.hpp"
#include "rt/channel.hpp"

namespace vantor::discovery::backend {

class BrowseBuffer {
 public:
  // Capacity 1: wake-ups coalesce.
  explicit BrowseBuffer(std::shared_ptr<rt::Inbox<std::uint8_t>> wake) : wake_(std::move(wake)) {}
  // From the poll thread. `name` is the instance's full name.
  void put(const std::string& name, BrowseEvent ev);
  // From the browse loop.
  std::optional<BrowseEvent> take();
  std::size_t pending() const;
  rt::Inbox<std::uint8_t>& wake() { return *wake_; }

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> order_;
  std::map<std::string, BrowseEvent> latest_;
  std::set<std::string> reported_;  // announced to the loop and not removed since
  std::shared_ptr<rt::Inbox<std::uint8_t>> wake_;
};

}  // namespace vantor::discovery::backend
