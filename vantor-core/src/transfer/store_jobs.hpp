#pragma once
// The transfer store and its jobs: two halves, each behind its own "transfer mutex",
// and the runner that locks one half on the blocking pool, runs one operation on it
// and hands the result back. Lock order: a half, then the StateDb mutex; no job holds
// both halves, and nothing is held across a suspension point.
//
//   auto op = [id](receiver::ReceiverState& rs) { return receiver::get(rs, id); };
//   auto row = co_await run_receiver_job(rt, store, std::move(op));
//
// Name the operation before the co_await (GCC 12 destroys a lambda temporary inside a
// co_await expression twice).
#include <atomic>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "dbq/dbq.hpp"
#include "rt/runtime.hpp"
#include "transfer/receiver_state.hpp"
#include "transfer/sender_state.hpp"
#include "util/named_mutex.hpp"

namespace vantor::transfer::engine {

constexpr std::string_view TRANSFER_MUTEX = "transfer mutex";

struct TransferStore {
  TransferStore(receiver::ReceiverState r, sender::SenderState s, bool browser)
      : receiver(TRANSFER_MUTEX, std::move(r)), sender(TRANSFER_MUTEX, std::move(s)), browser_engine(browser) {}

  Mutexed<receiver::ReceiverState> receiver;
  Mutexed<sender::SenderState> sender;
  // Set by the first job that stops at a crash point; never cleared.
  std::atomic<bool> halted{false};
  bool browser_engine = false;
};
using TransferStorePtr = std::shared_ptr<TransferStore>;

// The held half, or Io "transfer mutex poisoned".
template <class T>
Result<typename Mutexed<T>::Ref, ::vantor::engine::EngineError> lock_store(Mutexed<T>& half) {
  auto held = half.lock();
  if (!held) return unexpected(::vantor::engine::EngineError::io_other(held.error().text));
  return std::move(*held);
}

namespace detail {

template <class Half, class Op>
using JobResult = std::invoke_result_t<Op&, Half&>;

template <class Half, class Op>
boost::asio::awaitable<JobResult<Half, Op>> run_on(rt::Runtime& rt, TransferStorePtr store,
                                                   Mutexed<Half> TransferStore::*half, Op op) {
  using R = JobResult<Half, Op>;
  auto job = [store, half, op = std::move(op)]() mutable -> R {
    auto held = lock_store((*store).*half);
    if (!held) return R(unexpected(std::move(held).error()));
    return op(**held);  // an exception leaving here poisons the half
  };
  auto got = co_await rt::blocking(rt, std::move(job));
  if (!got) co_return R(unexpected(::vantor::engine::EngineError::io_other(::vantor::engine::dbq::BLOCKING_TASK_FAILED)));
  R out = std::move(*got);
  if (!out && out.error().kind() == ::vantor::engine::EngineError::Kind::InjectedCrash) store->halted.store(true);
  co_return out;
}

}  // namespace detail

// Runs op(ReceiverState&) -> Result<T, EngineError> as a receiver job.
template <class Op>
boost::asio::awaitable<detail::JobResult<receiver::ReceiverState, Op>> run_receiver_job(rt::Runtime& rt,
                                                                                       TransferStorePtr store, Op op) {
  return detail::run_on<receiver::ReceiverState>(rt, std::move(store), &TransferStore::receiver, std::move(op));
}

// Runs op(SenderState&) -> Result<T, EngineError> as a sender job.
template <class Op>
boost::asio::awaitable<detail::JobResult<sender::SenderState, Op>> run_sender_job(rt::Runtime& rt,
                                                                                 TransferStorePtr store, Op op) {
  return detail::run_on<sender::SenderState>(rt, std::move(store), &TransferStore::sender, std::move(op));
}

// --- jobs whose body lives here ---

// Replaces the incoming directory and the free-space margin.
Result<void, ::vantor::engine::EngineError> set_storage_limits(receiver::ReceiverState& rs, std::string incoming_dir,
                                                               std::uint64_t margin);
// Moves the sender half's pending effects out, leaving an empty record.
Result<Effects, ::vantor::engine::EngineError> take_pending_effects(sender::SenderState& ss);
// Whether the unfinished outgoing row's browser-engine source is gone (false outside a
// browser-engine host).
Result<bool, ::vantor::engine::EngineError> source_unavailable(sender::SenderState& ss, const Id16& transfer_id);

// The durability step of one item, run on the blocking pool without any lock: the host
// observer, the part file's flush, its directory's flush while not yet recorded, then
// the BeforeAckPersistence crash point.
DurabilityOutcome sync_part_file(DurabilityItem& item);

}  // namespace vantor::transfer::engine
