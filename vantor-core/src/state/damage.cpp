/*
 * Sorts out the errors that mean a damaged file and latches the first one handed to trip(), with
 * one mutex guarding both the error and the waiting listeners.
 */
#include "state/damage.hpp"

namespace vantor::state {

bool is_damage(const DbError& e) noexcept {
  if (e.kind != DbError::Kind::sqlite) return false;
  const int code = e.primary_code();
  return code == SQLITE_CODE_CORRUPT || code == SQLITE_CODE_NOTADB;
}

bool is_damage(const StateError& e) noexcept {
  const auto* db = e.db_error();
  return db && is_damage(*db);
}

bool DamageLatch::trip(DbError e) {
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lock(mutex_);
    if (first_) return false;
    first_ = std::move(e);
    tripped_.store(true, std::memory_order_release);
    // Taken out so they run after the mutex is released: a listener that calls error() or
    // on_trip() would otherwise deadlock.
    listeners.swap(listeners_);
  }
  for (auto& l : listeners) l();
  return true;
}

std::optional<StateError> DamageLatch::error() const {
  std::lock_guard lock(mutex_);
  if (!first_) return std::nullopt;
  return StateError::database(*first_);
}

void DamageLatch::on_trip(std::function<void()> listener) {
  {
    std::lock_guard lock(mutex_);
    if (!first_) {
      listeners_.push_back(std::move(listener));
      return;
    }
  }
  listener();
}

}  // namespace vantor::state
