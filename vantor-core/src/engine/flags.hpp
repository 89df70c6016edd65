#pragma once
// The engine's conditions: lasting problems that the engine status reports and the
// clipboard status consults. A change (and only a change) is published as the
// condition event through the hook the engine runtime installs, under the set's lock,
// so events leave in the order of the changes. Clients see the conditions as codes 1
// to 3 (number + 1).
#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "util/named_mutex.hpp"

namespace vantor::engine {

enum class Condition : std::uint8_t {
  key_store_unreachable = 0,
  storage_failure = 1,
  clipboard_backend_failed = 2,
};

class ConditionSet {
 public:
  // Called with the condition and its new state after each change, under the set's
  // lock: it must only queue the event, never wait or touch the set.
  using Publish = std::function<void(Condition, bool on)>;

  explicit ConditionSet(Publish publish = {}) : publish_(std::move(publish)) {}

  // Adds (on) or removes the condition; publishes and answers true when the set changed.
  bool set(Condition c, bool on);
  // Read under the lock; a poisoned lock is still read.
  bool contains(Condition c);
  // The conditions present, ascending; numbers that name no condition are left out.
  std::vector<Condition> list();

 private:
  Mutexed<std::set<Condition>> active_{"engine condition set"};
  Publish publish_;
};

// The name the settings code has used for it.
using FlagSet = ConditionSet;

// A health callback's effect: healthy clears the condition, unhealthy raises it.
inline void report_health(ConditionSet& set, Condition c, bool healthy) { set.set(c, !healthy); }

}  // namespace vantor::engine
