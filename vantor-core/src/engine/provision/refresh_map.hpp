#pragma once
// The engine's record of token upkeep for provisioned relays (own relays whose token
// the relay's token service issued): per relay, when the next renewal and the next
// retry may start, the run of failures, whether a new token must be issued, whether an
// attempt runs, and the provision state clients see. A generation tells a current
// attempt from a superseded one: operations that carry an older generation do nothing.
//
// Nothing is stored; an engine restart begins empty. Each operation holds one of the
// map's mutexes for its own short work (the only nesting: entries, then the generation
// counter), never across a wait; a mutex whose holder failed is used regardless.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "errors/api_error.hpp"
#include "protocol/api_results.hpp"
#include "rt/watch.hpp"
#include "util/named_mutex.hpp"
#include "util/result.hpp"

namespace vantor::engine::provision {

using Clock = std::chrono::steady_clock;
using ProvisionState = protocol::api::ProvisionState;
using std::chrono::seconds;

struct RefreshTiming {
  std::array<Clock::duration, 4> failure_backoff{seconds(900), seconds(3600), seconds(21600), seconds(86400)};
  Clock::duration renew_interval = seconds(900);
  Clock::duration refusal_wait_max = seconds(60);
  Clock::duration refusal_wait_min = seconds(0);
  Clock::duration hint_jitter_max = seconds(600);
  Clock::duration busy_max = seconds(21600);
  Clock::duration issuance_off_wait = seconds(21600);
  Clock::duration rate_limit_min = seconds(900);
  Clock::duration hint_max = seconds(86400);
};

struct RefreshEntry {
  std::string key;  // the normalised relay URL
  std::optional<Clock::time_point> retry_at;
  std::optional<Clock::time_point> renew_at;
  std::uint64_t failures = 0;  // 0..3
  std::uint64_t generation = 0;
  bool reissue = false;  // the relay refused the token: the next attempt issues a new one
  bool running = false;
  ProvisionState state = ProvisionState::ok;
};

enum class RetryKind : std::uint8_t { failure, rate_limited, busy, issuance_off };
struct RetryOutcome {
  RetryKind kind = RetryKind::failure;
  bool not_found = false;      // failure only: the relay answered 404
  std::uint64_t hint_s = 0;    // the relay's retry hint; 0 when it gave none
};

enum class RenewalMode : std::uint8_t { renew, issue };

// The provisioning request's shared attempt for one URL: pending until the leader
// publishes its answer.
struct FlightResult {
  std::optional<Result<protocol::api::ProvisionResult, api::ApiError>> finished;
};

// base + delay; past the clock's end, base + ten years; past that too, base.
Clock::time_point deadline_after(Clock::time_point base, Clock::duration delay);

// The renewal decision for one idle relay; none: no attempt.
std::optional<RenewalMode> decide(const RefreshEntry& e, Clock::time_point now, bool trouble, bool expired);

class RefreshMap {
 public:
  // A 64-bit number from the system random source (tests pass their own).
  using RandomSource = std::function<std::uint64_t()>;
  explicit RefreshMap(RandomSource random = {});

  std::uint64_t next_generation();
  bool first_sight(std::string_view key);
  bool is_current(std::string_view key, std::uint64_t generation);
  void set_deadline(std::string_view key, std::uint64_t generation, Clock::time_point base, Clock::duration delay);
  void set_deadline_from(std::string_view key, std::uint64_t generation, const Clock::time_point& base,
                         const Clock::duration& delay);
  void mark_refused(std::string_view key, std::uint64_t generation);
  void mark_renewing(std::string_view key, std::uint64_t generation);
  // Not connected: false without looking. Else true when the state was not ok; it is ok now.
  bool take_state(std::string_view key, std::uint64_t generation, bool connected);
  bool reset(std::string_view key, std::uint64_t generation);
  void schedule_retry(std::string_view key, std::uint64_t generation, const RetryOutcome& outcome,
                      Clock::time_point now);
  // By configured URL (normalised here).
  bool clear_when_connected(std::string_view url);
  ProvisionState state_of(std::string_view url);
  void forget(std::string_view url);
  RefreshTiming settings() const { return timing_; }

  // The provisioning pass and renewal tasks.
  // Drops the entries whose key is not kept, unless an attempt runs for them.
  void prune(const std::set<std::string, std::less<>>& keep);
  // Creates the entry when missing, decides, and marks it running when an attempt is
  // due: the attempt's generation and mode.
  std::optional<std::pair<std::uint64_t, RenewalMode>> claim(std::string_view key, Clock::time_point now,
                                                             bool trouble, bool expired);
  void finish_running(std::string_view key, std::uint64_t generation);
  // A new token was stored: a fresh era (new generation, state ok), renew_at kept.
  void restart_after_new_token(std::string_view key);
  // When the relay's next attempt may start; none without an entry of that generation.
  std::optional<Clock::time_point> wake_deadline(std::string_view key, std::uint64_t generation);
  // A random wait within [refusal_wait_min, refusal_wait_max].
  Clock::duration refusal_wait();

  // A copy, for tests and views.
  std::optional<RefreshEntry> entry(std::string_view key);

  // The provisioning request's single flight, by normalised URL.
  Mutexed<std::unordered_map<std::string, rt::WatchReceiver<FlightResult>>> in_flight{"provisioning in flight"};

 private:
  template <class F>
  auto with_current(std::string_view key, std::uint64_t generation, F f);
  std::uint64_t random_u64();

  Mutexed<std::uint64_t> generation_{"provisioning generation"};
  Mutexed<std::unordered_map<std::string, RefreshEntry>> entries_{"provisioning entries"};
  Mutexed<std::set<std::string, std::less<>>> seen_{"provisioning seen"};
  RefreshTiming timing_;
  RandomSource random_;
};

}  // namespace vantor::engine::provision
