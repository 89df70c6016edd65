#pragma once
// A crash hook that never stops: at its point, once armed, it rolls back the transaction
// of the job that asks, so that job loses its batch as it would to a refused commit (its
// Effects go, what it changed in memory stays). It may also leave state.db refusing
// writes, as a disk that is still full would, until the test lets them through again.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>

#include "store/state_db.hpp"
#include "transfer/hooks.hpp"

namespace vantor::testing {

enum class AfterLoss { writes_work, writes_refused };

class LoseBatchAt final : public transfer::engine::CrashHook {
 public:
  LoseBatchAt(engine::CrashPoint at, AfterLoss after) : at_(at), after_(after) {}
  bool stop_at(engine::CrashPoint p) const override {
    if (p != at_ || !armed.exchange(false)) return false;
    // The job's own thread holds the connection in its batch: this lock lends it.
    auto held = db->lock();
    EXPECT_TRUE(held && (**held).connection.exec_batch("ROLLBACK"));
    if (held && after_ == AfterLoss::writes_refused)
      EXPECT_TRUE((**held).connection.exec_batch("PRAGMA query_only = ON"));
    return false;
  }
  // From the test's thread, while no job holds the connection.
  void let_writes_through() const {
    auto held = db->lock();
    EXPECT_TRUE(held && (**held).connection.exec_batch("PRAGMA query_only = OFF"));
  }
  std::optional<store::StateDb> db;  // set before it is armed
  mutable std::atomic<bool> armed{false};

 private:
  engine::CrashPoint at_;
  AfterLoss after_;
};

}  // namespace vantor::testing
