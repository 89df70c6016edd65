/*
 * Turns measured spans and candidate lists into debug log events with fixed field names. Each
 * event function first checks that debug logging is on for the shared log target, so that counting
 * and conversion are skipped when it is off. Spans go through one conversion to whole
 * milliseconds, which clamps at both ends instead of wrapping.
 */
#include "engine/net/timing.hpp"

#include <limits>

#include "engine/net/address_filters.hpp"
#include "util/log.hpp"

namespace vantor::engine::net {

std::string_view outcome_text(AttemptOutcome outcome) {
  switch (outcome) {
    case AttemptOutcome::connected: return "connected";
    case AttemptOutcome::timeout: return "timeout";
    case AttemptOutcome::connect_error: return "connect_error";
    case AttemptOutcome::handshake_error: return "handshake_error";
  }
  // Reached only by a value outside the enumeration, for instance one cast from a number.
  return "connect_error";
}

std::uint64_t duration_ms(std::uint64_t seconds, std::uint32_t nanos) {
  constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t extra = nanos / 1'000'000u;
  // Tested by division before multiplying, because the product itself could wrap. In the normal
  // case 2 s and 500,000,000 ns give 2000 + 500 = 2500.
  if (seconds > (MAX - extra) / 1000u) return MAX;
  return seconds * 1000u + extra;
}

std::uint64_t duration_ms(std::chrono::nanoseconds elapsed) {
  if (elapsed.count() <= 0) return 0;
  const auto ns = static_cast<std::uint64_t>(elapsed.count());
  // The remainder is below 1,000,000,000 and so fits 32 bits: 1,500,000,000 ns splits into 1 s and
  // 500,000,000 ns, giving 1500.
  return duration_ms(ns / 1'000'000'000u, static_cast<std::uint32_t>(ns % 1'000'000'000u));
}

CandidateCounts count_candidates(const std::vector<SocketAddr>& candidates) {
  CandidateCounts c;
  for (const auto& a : candidates) c.private_v4 += is_private_v4(a) ? 1 : 0;
  // Every IPv6 candidate lands here along with the IPv4 ones outside the private ranges.
  c.other = candidates.size() - c.private_v4;
  return c;
}

void direct_attempt_event(std::string_view path, AttemptOutcome outcome, std::uint64_t index,
                          std::chrono::nanoseconds elapsed) {
  if (!log::enabled(log::Level::debug, TIMING_LOG)) return;
  log::debug(TIMING_LOG, "direct attempt",
             {{"path", path}, {"outcome", outcome_text(outcome)}, {"index", index}, {"elapsed_ms", duration_ms(elapsed)}});
}

void direct_candidates_event(std::string_view path, const std::vector<SocketAddr>& candidates) {
  if (!log::enabled(log::Level::debug, TIMING_LOG)) return;
  const auto c = count_candidates(candidates);
  log::debug(TIMING_LOG, "direct candidates", {{"path", path}, {"private_v4", c.private_v4}, {"other", c.other}});
}

void pairing_timing_event(std::string_view step, std::chrono::nanoseconds since_join) {
  if (!log::enabled(log::Level::debug, TIMING_LOG)) return;
  log::debug(TIMING_LOG, "pairing timing", {{"step", step}, {"since_join_ms", duration_ms(since_join)}});
}

}  // namespace vantor::engine::net
