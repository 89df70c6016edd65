#pragma once
// The engine's active conditions: small numbers behind one mutex. A change is published
// as the condition event through the hook the engine runtime installs; clients see the
// conditions as codes 1 to 3 (number + 1).
#include <cstdint>
#include <functional>
#include <set>

#include "util/named_mutex.hpp"

namespace vantor::engine {

enum class Condition : std::uint8_t {
  key_store_unreachable = 0,
  storage_failure = 1,
  clipboard_backend_failed = 2,
};

class FlagSet {
 public:
  // Called with the condition and its new state after each change, under the set's
  // lock: it must only queue the event, never wait or touch the set.
  using Publish = std::function<void(Condition, bool on)>;

  explicit FlagSet(Publish publish = {}) : publish_(std::move(publish)) {}

  // Adds (on) or removes the condition; publishes and answers true when the set changed.
  bool set(Condition c, bool on);
  // Read under the lock; a poisoned lock is still read.
  bool contains(Condition c);

 private:
  Mutexed<std::set<Condition>> active_{"engine flag set"};
  Publish publish_;
};

}  // namespace vantor::engine
