#pragma once
// The established sessions of one peer and the rules that pick one of them: the
// newest incoming session wins over older incoming ones, a pair dialed from both
// sides keeps the one the lower peer id dialed, and a session that went quiet while
// another exists is closed. Both devices apply the rules to their own view and reach
// the same session without a message between them. No clock, no I/O.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vantor::session::hub {

using Instant = std::chrono::steady_clock::time_point;

struct SessionSlot {
  Instant attached;
  Instant last_activity;
  std::uint64_t session_id = 0;
  std::uint8_t outbound = 0;  // 1: this device dialed the session
  bool done = false;          // chosen for closing
  bool live() const { return !done; }
};

struct Closing {
  std::uint64_t session_id;
  std::uint16_t code;  // E_DUPLICATE_SESSION or E_TIMEOUT
  bool operator==(const Closing&) const = default;
};

// True when own_id sorts before peer_id (byte-wise over the common length, then the
// shorter first): this device then prefers the sessions it dialed.
bool tie_break_for(std::string_view own_id, std::string_view peer_id);

class PeerSessionSet {
 public:
  explicit PeerSessionSet(bool tie_break) : tie_break_(tie_break) {}

  void add(SessionSlot slot) { slots_.push_back(slot); }
  // Removes the slot of a session that is gone.
  void remove(std::uint64_t session_id);
  void touch(std::uint64_t session_id, Instant now);
  std::size_t live_count() const;
  bool empty() const { return slots_.empty(); }
  bool tie_break() const { return tie_break_; }
  const std::vector<SessionSlot>& slots() const { return slots_; }

  // Marks every listed session done; a session is listed at most once in its life.
  std::vector<Closing> resolve(Instant now);
  std::optional<std::uint64_t> current() const;
  std::optional<Instant> next_deadline() const;

 private:
  void close(std::uint64_t session_id, std::uint16_t code, std::vector<Closing>& out);
  SessionSlot* find(std::uint64_t session_id);

  std::vector<SessionSlot> slots_;
  bool tie_break_;
};

}  // namespace vantor::session::hub
