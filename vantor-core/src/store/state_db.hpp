#pragma once
// StateDb: the shared handle to the one mutex that guards the state key together with
// the single read-write connection to state.db. Clones share the mutex. Store
// operations never lock it themselves: the job that runs them holds it and hands them
// the guarded record for the length of the job, never across an await.
#include <memory>

#include "state/error.hpp"
#include "state/open.hpp"
#include "util/named_mutex.hpp"
#include "util/result.hpp"

namespace vantor::store {

class StateDb {
 public:
  using Ref = Mutexed<state::OpenedDb>::Ref;

  explicit StateDb(state::OpenedDb db)
      : inner_(std::make_shared<Mutexed<state::OpenedDb>>("state.db mutex", std::move(db))) {}

  // Io "state.db mutex poisoned" once a job has left it by an exception.
  Result<Ref, state::StateError> lock() const {
    auto held = inner_->lock();
    if (!held) return unexpected(state::StateError::io_other(held.error().text));
    return std::move(*held);
  }
  // For the close at engine stop, which goes on regardless.
  Ref lock_ignoring_poison() const { return inner_->lock_ignoring_poison(); }
  bool poisoned() const noexcept { return inner_->mutex().poisoned(); }

 private:
  std::shared_ptr<Mutexed<state::OpenedDb>> inner_;
};

}  // namespace vantor::store
