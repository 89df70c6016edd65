#pragma once
// Debug events that show how long reaching another device takes and where the time
// goes. Nothing reads them back; every caller goes through these functions so that the
// names, fields and units stay the same everywhere.
#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "util/socket_addr.hpp"

namespace vantor::engine::net {

inline constexpr std::string_view TIMING_LOG = "vantor_core::engine::net";

enum class AttemptOutcome : std::uint8_t { connected = 0, timeout = 1, connect_error = 2, handshake_error = 3 };
std::string_view outcome_text(AttemptOutcome outcome);

// Whole milliseconds of (seconds, nanoseconds), saturating at the largest 64-bit value.
std::uint64_t duration_ms(std::uint64_t seconds, std::uint32_t nanos);
// A measured span; a negative one (the clock went back) counts as zero.
std::uint64_t duration_ms(std::chrono::nanoseconds elapsed);

struct CandidateCounts {
  std::uint64_t private_v4 = 0;
  std::uint64_t other = 0;
};
CandidateCounts count_candidates(const std::vector<SocketAddr>& candidates);

void direct_attempt_event(std::string_view path, AttemptOutcome outcome, std::uint64_t index,
                          std::chrono::nanoseconds elapsed);
void direct_candidates_event(std::string_view path, const std::vector<SocketAddr>& candidates);
void pairing_timing_event(std::string_view step, std::chrono::nanoseconds since_join);

}  // namespace vantor::engine::net
