#pragma once
// The race of a join's attempts: one direct attempt per usable address of the link,
// staggered, at most three holding a connection at once, and one relay attempt a
// little later. The first attempt that authenticates the inviter claims the win; the
// first that ends with a result (joined or failed) decides the race.
//
// RaceState decides what starts when from the times it is given; run() drives it
// with the attempts as tasks of their own, each aborted when the race no longer
// needs it (which releases its connection and its handshake slot).
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "pairing/error.hpp"
#include "pairing/race_claim.hpp"
#include "protocol/api_records.hpp"
#include "rt/runtime.hpp"
#include "util/socket_addr.hpp"

namespace vantor::pairing::race {

constexpr auto JOIN_RACE_STAGGER = std::chrono::milliseconds(250);
constexpr auto JOIN_RACE_RELAY_DELAY = std::chrono::milliseconds(1500);
constexpr std::uint64_t MAX_DIRECT_HANDSHAKES = 3;

using RelayClass = protocol::api::RelayClass;
enum class AttemptKind : std::uint8_t { Direct = 0, Relay = 1 };

struct Joined {
  std::string peer_id;
  std::optional<SocketAddr> address;  // the direct attempt's; none through the relay
};

struct AttemptResult {
  enum class Kind : std::uint8_t { Joined, Failed, Unanswered };
  Kind kind = Kind::Unanswered;
  std::optional<Joined> joined;
  std::optional<PairingError> error;
  std::optional<RelayClass> relay_class;  // Unanswered from the relay attempt
};

// The winner slot and its claim are the engine's (WinnerSlot, Claim, claim): the bound
// step runs under the slot's mutex, and only the first admitted claim wins.
using Winner = WinnerSlot;
std::optional<std::uint64_t> winner_of(Winner& w);

class HandshakeSlots {
 public:
  bool try_acquire();
  void release();
  std::uint64_t held() const { return n_.load(); }

 private:
  std::atomic<std::uint64_t> n_{0};
};

// Holds a slot for as long as it lives.
class SlotHold {
 public:
  explicit SlotHold(std::shared_ptr<HandshakeSlots> s) : s_(std::move(s)) {}
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
  ~SlotHold() { if (s_) s_->release(); }

 private:
  std::shared_ptr<HandshakeSlots> s_;
};

// The race's decisions, as pure state.
class RaceState {
 public:
  using Time = rt::Clock::time_point;
  RaceState(std::vector<SocketAddr> candidates, bool relay, Time now);

  struct Step {
    enum class Kind : std::uint8_t { StartDirect, StartRelay, Wait, NoAnswer };
    Kind kind = Kind::Wait;
    std::uint64_t id = 0;
    std::uint64_t index = 0;  // StartDirect
    SocketAddr address;       // StartDirect
    std::optional<Time> wake; // Wait: the next start that falls due (none: only an attempt's end)
  };
  // What to do now; a start is taken as done.
  Step next(Time now, std::uint64_t slots_held);
  // An attempt other than the winner ended Unanswered.
  void unanswered(AttemptKind kind, std::optional<RelayClass> c, Time now);
  void attempt_ended() { if (running_ > 0) --running_; }
  std::optional<RelayClass> last_relay_class() const { return last_relay_class_; }

 private:
  std::deque<std::pair<std::uint64_t, SocketAddr>> pending_;
  std::uint64_t running_ = 0;  // attempts started and not yet ended
  std::uint64_t next_id_ = 0;
  std::uint64_t running_direct_ = 0;
  Time next_direct_at_;
  std::optional<Time> first_direct_at_;
  bool relay_pending_;
  std::optional<RelayClass> last_relay_class_;
};

using DirectFactory = std::function<boost::asio::awaitable<AttemptResult>(
    SocketAddr, std::uint64_t index, std::uint64_t id, std::shared_ptr<HandshakeSlots>, std::shared_ptr<Winner>)>;
using RelayFactory = std::function<boost::asio::awaitable<AttemptResult>(std::uint64_t id, std::shared_ptr<Winner>)>;

struct RaceResult {
  std::optional<Joined> joined;
  std::optional<PairingError> error;
  std::optional<RelayClass> relay_class;  // only with NoAuthenticatedAnswer
};

boost::asio::awaitable<RaceResult> run(std::vector<SocketAddr> candidates, bool relay, DirectFactory direct,
                                       RelayFactory relay_attempt);

}  // namespace vantor::pairing::race
