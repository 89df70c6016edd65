#pragma once
// The reconcile loop: transfer rows change inside the transfer engine, which publishes
// nothing to clients. Every 500 ms (sooner when woken) a pass lists the transfers,
// compares them with what it told clients before, and publishes the differences:
// offered/changed on a new transfer or a changed state, progress at most once per
// 500 ms per transfer. Without subscribers a pass does no database work and forgets.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/helpers.hpp"
#include "protocol/api_events.hpp"
#include "rt/semaphore.hpp"
#include "rt/task.hpp"

namespace vantor::rt {
template <class T>
class Inbox;
}

namespace vantor::engine {
class EngineRecord;
}

namespace vantor::engine::reconcile {

using Clock = std::chrono::steady_clock;
using protocol::api::TransferRecord;

inline constexpr auto PERIOD = std::chrono::milliseconds(500);

struct Observed {
  Clock::time_point progress_at{};
  std::uint64_t last_offset = 0;
  std::uint64_t progress_offset = 0;
  protocol::api::TransferState state = protocol::api::TransferState::unknown;
  std::optional<bool> sender_paused;
  std::optional<bool> receiver_paused;
  std::optional<protocol::api::PauseReason> receiver_pause_reason;
  std::optional<protocol::api::PauseReason> sender_pause_reason;
  std::optional<std::uint32_t> code;
};

// What a pass remembers between passes. No I/O, no clock: the pass passes both in.
class State {
 public:
  // No subscriber: forget everything; the next pass with one is fresh.
  void clear() { entries_.reset(); }
  bool fresh() const { return !entries_; }
  // A full listing is due when fresh or when the transfer engine's counter moved.
  bool changed(std::uint64_t generation) const { return fresh() || generation != generation_; }
  // A partial (unfinished) listing is not enough when an unfinished transfer left it.
  bool needs_full_listing(const std::vector<TransferRecord>& unfinished) const;
  // Folds one listing in and answers the events to publish, in listing order.
  std::vector<protocol::ipc::Event> apply(const std::vector<TransferRecord>& records, bool full,
                                          std::uint64_t generation, Clock::time_point now);
  std::size_t size() const { return entries_ ? entries_->size() : 0; }

 private:
  std::optional<std::map<TransferKey, Observed>> entries_;
  std::uint64_t generation_ = 0;
};

// Offered for an incoming transfer waiting for acceptance, changed for anything else.
protocol::ipc::Event transfer_view(const TransferRecord& r);

struct Nudge {};

// The engine's reconcile state: passes never overlap (the lock is held across the
// listing), and the wake-up keeps one stored permit.
class Cache {
 public:
  explicit Cache(const rt::Executor& ex);
  void wake();
  rt::Semaphore lock;
  State state;
  std::shared_ptr<rt::Inbox<Nudge>> wakeup;
};

// One pass; never fails (a failed listing ends it, the next one starts over).
boost::asio::awaitable<void> pass(std::shared_ptr<EngineRecord> engine);
rt::TaskHandle spawn(const std::shared_ptr<EngineRecord>& engine);

}  // namespace vantor::engine::reconcile
