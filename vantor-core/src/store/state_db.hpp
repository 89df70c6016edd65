#pragma once
// StateDb: the shared handle to the one mutex that guards the state key together with
// the single read-write connection to state.db. Clones share the mutex. Store
// operations never lock it themselves: the job that runs them holds it and hands them
// the guarded record for the length of the job, never across an await.
#include <memory>

#include "state/damage.hpp"
#include "state/error.hpp"
#include "store/log_barrier.hpp"
#include "state/open.hpp"
#include "util/named_mutex.hpp"
#include "util/result.hpp"

namespace vantor::store {

class StateDb {
 public:
  using Ref = Mutexed<state::OpenedDb>::Ref;

  explicit StateDb(state::OpenedDb db)
      : barrier_(barrier_of(db.connection)),
        group_(barrier_ ? std::make_shared<GroupFlush>(barrier_) : nullptr),
        damage_(watch(db.connection)),
        inner_(std::make_shared<Mutexed<state::OpenedDb>>("state.db mutex", std::move(db))) {}

  class Batch;

  // Io "state.db mutex poisoned" once a job has left it by an exception; the error
  // that tripped the damage latch once any query met a damaged file.
  Result<Ref, state::StateError> lock() const;
  // For the close at engine stop, which goes on regardless: with flushed commits again
  // where a batch left them relaxed.
  Ref lock_ignoring_poison() const {
    auto held = inner_->lock_ignoring_poison();
    if (auto& c = (*held).connection; c.is_open() && c.commits_relaxed() && !c.in_transaction()) {
      auto strict = c.strict_commits();  // should it fail, the close still checkpoints the log
      (void)strict.has_value();
    }
    return held;
  }
  bool poisoned() const noexcept { return inner_->mutex().poisoned(); }
  // The flushes of the database's log and whether a failed one left it lost; none in memory.
  const std::shared_ptr<LogBarrier>& log_barrier() const noexcept { return barrier_; }
  // A flush of the log failed and no recovery has succeeded since: what is committed is
  // not known to be on disk, so nothing read or written may be promised.
  bool log_lost() const { return barrier_ && barrier_->lost(); }
  // The group commit of batches that leave their flush to it; none in memory.
  GroupFlush* group_flush() const noexcept { return group_.get(); }
  // A batch of this database is open on this thread: what is written now is committed,
  // and made durable, only after the caller is done.
  bool in_batch() const noexcept;
  // Tripped by the first query that finds the file damaged; from then on every lock()
  // is refused, so nothing more is read from or written into that file.
  const std::shared_ptr<state::DamageLatch>& damage() const noexcept { return damage_; }

 private:
  static std::shared_ptr<LogBarrier> barrier_of(const Connection& c) {
    const std::string file = c.file_name();
    return file.empty() ? nullptr : log_barrier_for(file);
  }
  // Tries to bring back a lost log when its back-off allows; the caller holds the
  // connection outside a transaction. While it stays lost, every flush of it is refused.
  static void recover_if_due(LogBarrier* barrier, Connection& c) {
    if (!barrier || !c.is_open() || c.in_transaction()) return;
    const auto now = LogBarrier::Clock::now();
    if (!barrier->recovery_due(now)) return;
    // A failure is logged by the barrier, and the flushes stay refused: nothing to hand on.
    (void)recover_log(c.raw(), *barrier, now);
  }
  static std::shared_ptr<state::DamageLatch> watch(Connection& c) {
    auto latch = std::make_shared<state::DamageLatch>();
    c.watch_damage(latch);
    return latch;
  }
  Result<void, state::StateError> refuse_if_damaged() const {
    if (!damage_->tripped()) return {};
    auto e = damage_->error();
    return unexpected(e ? std::move(*e) : state::StateError(state::StateErrc::StateDamaged));
  }

  std::shared_ptr<LogBarrier> barrier_;
  std::shared_ptr<GroupFlush> group_;
  std::shared_ptr<state::DamageLatch> damage_;
  std::shared_ptr<Mutexed<state::OpenedDb>> inner_;
};

// While it lives, every StateDb::lock() of its database on this thread hands out the one
// hold the batch takes at the first of them, and the statements in between share one
// transaction. Not movable: it registers itself for its thread.
//
// The batch's commit is relaxed (Connection::relax_commits): the transfer jobs that run
// in batches write steps that a power cut may take back, since what survives of the
// log is always a prefix of what was committed and the next start takes up an earlier
// step as it would after a crash just before the later one. Their writes that promise
// something (a durable offset the peer is acknowledged, a completed file) are marked
// with store::durable_write, and the commit then flushes the log once for the whole
// batch before any job's result is handed back, or leaves that flush to the group
// commit (StateDb::group_flush), which hands the results on after it. Commits outside a
// batch stay strict: the connection stays relaxed from one batch to the next, and the
// first hold outside a batch (StateDb::lock) switches it back before it hands it out.
class StateDb::Batch {
 public:
  explicit Batch(const StateDb& db)
      : inner_(db.inner_.get()), barrier_(db.barrier_.get()), damage_(db.damage_.get()), outer_(current()) {
    current() = this;
  }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  ~Batch() {
    auto done = commit();  // a caller that cares commits first and reads the outcome
    (void)done.has_value();
    current() = outer_;
  }

  // Whether the transaction the batch began has ended without a commit (SQLite rolls a
  // transaction back by itself after some failures): what ran in it is gone. When so,
  // the batch lets go of the hold; the next lock() takes it again and begins anew.
  bool release_if_lost() {
    if (!held_ || !began_ || (**held_).connection.in_transaction()) return false;
    (**held_).connection.forget_flush();
    release();
    return true;
  }
  // Whether anything has been written in the open transaction: until then, what ran in
  // the batch rests only on committed rows.
  bool wrote() const { return held_ && (**held_).connection.in_write_transaction(); }
  // How many lock() calls the batch has answered: a job that made none used no row.
  std::uint64_t lends() const noexcept { return lends_; }
  // Commits what the batch began and releases the hold; nothing to do without one.
  Result<void, state::StateError> commit() {
    auto r = finish(false);
    if (!r) return unexpected(std::move(r).error());
    return {};
  }
  // Commits as commit() does, except that a flush its durable writes owe is left to the
  // caller, who hands its outcomes on only after a flush of the log that starts later
  // (GroupFlush): true when one is owed.
  Result<bool, state::StateError> commit_leaving_flush() { return finish(true); }
  static state::StateError lost_error() {
    return state::StateError::database(
        state::DbError{state::DbError::Kind::sqlite, 0, "the transaction holding this change was rolled back"});
  }

 private:
  friend class StateDb;
  Result<bool, state::StateError> finish(bool leave) {
    if (!held_) return false;
    Result<bool, state::StateError> out = false;
    auto& c = (**held_).connection;
    if (began_ && c.in_transaction() && damage_->tripped()) {
      // A query met a damaged file while the batch ran: nothing more goes into it.
      auto ignored = c.exec_batch("ROLLBACK");
      (void)ignored.has_value();
      c.forget_flush();
      auto e = damage_->error();
      out = unexpected(e ? std::move(*e) : state::StateError(state::StateErrc::StateDamaged));
    } else if (began_ && c.in_transaction()) {
      if (auto r = c.exec_cached("COMMIT"); !r) {
        out = unexpected(std::move(r).error());
        if (c.in_transaction()) {
          auto ignored = c.exec_batch("ROLLBACK");  // its own failure changes nothing here
          (void)ignored.has_value();
        }
        c.forget_flush();
      } else if (leave && c.flush_owed()) {
        c.forget_flush();
        out = true;
      } else if (auto f = c.flush_if_owed(); !f) {
        // Committed but maybe not durable: the jobs that promised something fail.
        out = unexpected(std::move(f).error());
      }
    } else if (began_) {
      c.forget_flush();
      out = unexpected(lost_error());
    }
    release();
    return out;
  }
  static Batch*& current() noexcept {
    static thread_local Batch* b = nullptr;
    return b;
  }
  Result<Ref, state::StateError> lend() {
    ++lends_;
    if (damage_->tripped()) {
      auto e = damage_->error();
      return unexpected(e ? std::move(*e) : state::StateError(state::StateErrc::StateDamaged));
    }
    if (!held_) {
      auto held = inner_->lock();
      if (!held) return unexpected(state::StateError::io_other(held.error().text));
      held_.emplace(std::move(*held));
      // Without a transaction the statements commit one by one, as outside a batch.
      auto& c = (**held_).connection;
      recover_if_due(barrier_, c);
      if (!c.in_transaction()) {
        // Left relaxed by an earlier batch: nothing to switch. Should the switch fail,
        // the batch's commits flush as strict ones do.
        if (!c.commits_relaxed()) (void)c.relax_commits().has_value();
        began_ = c.exec_cached("BEGIN DEFERRED").has_value();
      }
    }
    return inner_->lend_held();
  }
  void release() noexcept {
    held_.reset();
    began_ = false;
  }

  Mutexed<state::OpenedDb>* inner_;
  LogBarrier* barrier_;
  state::DamageLatch* damage_;
  Batch* outer_;
  std::optional<Ref> held_;
  bool began_ = false;
  std::uint64_t lends_ = 0;
};

inline bool StateDb::in_batch() const noexcept {
  const Batch* b = Batch::current();
  return b && b->inner_ == inner_.get();
}

inline Result<StateDb::Ref, state::StateError> StateDb::lock() const {
  if (Batch* b = Batch::current(); b && b->inner_ == inner_.get()) return b->lend();
  auto held = inner_->lock();
  if (!held) return unexpected(state::StateError::io_other(held.error().text));
  // Checked under the mutex: the latch may trip while this waits for it, and a batch
  // that meets the damage cannot switch its commits back to flushed.
  if (auto r = refuse_if_damaged(); !r) return unexpected(std::move(r).error());
  recover_if_due(barrier_.get(), (**held).connection);
  // Left relaxed by a batch: a commit outside a batch would not be flushed, so none is
  // made until the switch back succeeds.
  if (auto& c = (**held).connection; c.commits_relaxed() && !c.in_transaction() && !c.strict_commits())
    return unexpected(state::StateError::database(
        state::DbError::flush_failed("state.db's commits could not be made to flush again")));
  return std::move(*held);
}

}  // namespace vantor::store
