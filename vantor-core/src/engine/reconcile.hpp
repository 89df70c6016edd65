#pragma once
// The reconcile loop: transfer rows change inside the transfer engine, which publishes
// nothing to clients. Every 500 ms (sooner when woken) a pass reads the rows the
// transfer engine wrote since the last pass (every row on the first pass with a
// subscriber), compares them with what it told clients before, and publishes the
// differences: offered/changed on a new transfer or a changed state, progress at most
// once per 500 ms per transfer (an offset held back by that goes out once the 500 ms
// have passed, also when nothing writes the row again). A finished row that nothing
// writes is not read again.
// A wake-up runs its pass at once after a quiet SPACING; sooner, the pass waits for the
// SPACING to end and reads every row written meanwhile together.
// Without subscribers a pass does no database work and forgets, and the loop then
// passes only every IDLE_PERIOD (an idle program wakes for nothing) until a subscription
// wakes it.
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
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

namespace vantor::transfer::engine {
struct TransferEngine;
}

namespace vantor::engine::reconcile {

using Clock = std::chrono::steady_clock;
using protocol::api::TransferRecord;

inline constexpr auto PERIOD = std::chrono::milliseconds(500);
// While nobody listens: a pass then only drops the write notes, which must not pile up.
inline constexpr auto IDLE_PERIOD = std::chrono::seconds(10);
// Between the end of a pass and a pass that a wake-up asks for. A drop of small files
// writes a row every millisecond or so: a pass per write cost an eighth of the transfer
// jobs. A tenth of a second still looks immediate to a person, and it is a fifth of
// PERIOD, the least time between two progress events of a transfer.
inline constexpr auto SPACING = std::chrono::milliseconds(100);

// When the loop's next pass falls due, given the one it planned and whether that one
// came (not a wake-up): on the PERIOD grid of the steady clock while someone listens,
// where a wake-up in between leaves the grid as it was, and on the IDLE_PERIOD grid
// while nobody does. Both grids are whole periods of the steady clock, where the
// transfer engine's shorter ticks fall too: one wake serves both.
Clock::time_point next_pass(Clock::time_point now, Clock::time_point planned, bool came, bool listened);
// When a pass that a wake-up at `now` asks for runs, the last pass having ended at
// `last`: at once when that was SPACING ago or more, else when the SPACING is over.
Clock::time_point woken_pass_at(Clock::time_point now, Clock::time_point last);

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

// Every row, or only the rows written since the last pass.
enum class Listing : std::uint8_t { changed, full };

// What a pass remembers between passes. No I/O, no clock: the pass passes both in.
class State {
 public:
  // No subscriber: forget everything; the next pass with one is fresh and lists all.
  void clear() {
    entries_.reset();
    held_.clear();
  }
  bool fresh() const { return !entries_; }
  // Folds one listing in and answers the events to publish, in listing order. A full
  // listing also forgets the transfers it does not hold. Progress held back earlier
  // goes out once its interval has passed, whether or not its row is listed again.
  std::vector<protocol::ipc::Event> apply(const std::vector<TransferRecord>& records, Listing listing,
                                          Clock::time_point now);
  // Forgets transfers whose rows are gone, telling no one (as a full listing would):
  // incoming ones by (peer id, transfer id), outgoing ones by transfer id.
  void forget(const std::vector<std::pair<std::string, std::array<std::uint8_t, 16>>>& incoming,
              const std::vector<std::array<std::uint8_t, 16>>& outgoing);
  std::size_t size() const { return entries_ ? entries_->size() : 0; }
  // Whether some transfer's last offset has not been published yet.
  bool holds_progress() const { return !held_.empty(); }
  // Whether the last listing failed (every row is read again on a later pass).
  bool listing_failed() const { return listing_failed_; }
  void set_listing_failed(bool failed) { listing_failed_ = failed; }

 private:
  std::optional<std::map<TransferKey, Observed>> entries_;
  std::set<TransferKey> held_;
  bool listing_failed_ = false;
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

// One pass; never fails (a failed listing ends it, the next one reads every row).
// A subscription runs one itself and then wakes the loop, so that it ticks again.
// True when a later pass is owed though nothing is written: progress is held back, or
// the listing failed.
boost::asio::awaitable<bool> pass(std::shared_ptr<EngineRecord> engine);
// Whether some connection subscribed to a transfer event.
bool listened(EngineRecord& engine);
// What a pass does once it knows someone listens: folds the rows written since the last
// fold (every row when `state` is fresh) into `state`, and answers the events.
boost::asio::awaitable<std::vector<protocol::ipc::Event>> fold(std::shared_ptr<transfer::engine::TransferEngine> transfers,
                                                               State& state);
rt::TaskHandle spawn(const std::shared_ptr<EngineRecord>& engine);

}  // namespace vantor::engine::reconcile
