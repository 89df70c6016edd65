#pragma once
// The first sign, met after the start, that state.db is damaged: SQLite answered
// SQLITE_CORRUPT or SQLITE_NOTADB to one of the engine's queries, or the background
// check found a broken page. Once tripped the latch stays so for the engine's life:
// the file is neither read nor written again, and whoever hosts the engine is told.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "state/error.hpp"

namespace vantor::state {

// SQLite found the file corrupt or not a database at all.
bool is_damage(const DbError& e) noexcept;
bool is_damage(const StateError& e) noexcept;

class DamageLatch {
 public:
  // Keeps the first error only; true when this call tripped the latch. Runs the
  // listeners on the calling thread, which may hold the state.db mutex.
  bool trip(DbError e);
  bool tripped() const noexcept { return tripped_.load(std::memory_order_acquire); }
  // The error that tripped it, as a Database error; none while untripped.
  std::optional<StateError> error() const;
  // Called once when the latch trips, or at once when it already has. It must not
  // block: it may run under the state.db mutex.
  void on_trip(std::function<void()> listener);

 private:
  mutable std::mutex mutex_;
  std::atomic<bool> tripped_{false};
  std::optional<DbError> first_;
  std::vector<std::function<void()>> listeners_;
};

}  // namespace vantor::state
