/*
 * Holds two independent helpers: one reduces the capability word and the failure flag to a 32-bit
 * status, the other remembers a bounded number of item ids.
 */
#include "clipboard/engine_helpers.hpp"

#include <algorithm>

namespace vantor::engine {
namespace {

constexpr std::uint8_t CONCEALED_ABSENT = 2;
constexpr std::uint8_t REASON_ABSENT = 255;
constexpr std::uint8_t REASON_NO_BACKEND = 0;
constexpr std::uint8_t REASON_NO_SESSION = 1;
constexpr std::uint8_t REASON_BACKEND_ERROR = 3;
constexpr std::uint8_t NO_WORKING_BACKEND = 2;

std::uint32_t pack(std::uint8_t apply, std::uint8_t mode, std::uint8_t concealed, std::uint8_t reason) {
  // Widened before shifting, because 255 << 24 does not fit a signed int.
  return std::uint32_t{apply} | std::uint32_t{mode} << 8 | std::uint32_t{concealed} << 16 |
         std::uint32_t{reason} << 24;
}

std::uint8_t byte_of(std::uint64_t r, int n) { return static_cast<std::uint8_t>(r >> (8 * n)); }

}  // namespace

std::uint32_t clipboard_status_bits(std::optional<std::uint64_t> capabilities, bool backend_failed) {
  // Tested before backend_failed, so a missing backend is never reported as a failed one.
  if (!capabilities || byte_of(*capabilities, 0) == NO_WORKING_BACKEND)
    return pack(0, 0, CONCEALED_ABSENT, REASON_NO_BACKEND);
  const std::uint64_t r = *capabilities;
  const auto concealed = static_cast<std::uint8_t>((r >> 8) & 1);
  if (backend_failed) return pack(0, 0, concealed, REASON_BACKEND_ERROR);
  const auto apply = static_cast<std::uint8_t>(r & 1);
  const std::uint8_t mode = byte_of(r, 3);
  std::uint8_t reason;
  // Apply with mode 0 does not count as working and still gets a reason; a working clipboard drops
  // any reason it came with.
  if (apply && mode != 0) {
    reason = REASON_ABSENT;
  } else if (byte_of(r, 4) == REASON_ABSENT) {
    reason = REASON_NO_SESSION;
  } else {
    reason = byte_of(r, 4);
  }
  return pack(apply, mode, concealed, reason);
}

}  // namespace vantor::engine

namespace vantor::clipboard::engine {

// A known id moves to the back, so the one seen longest ago goes first. With capacity 2, recording
// A, B, A, C drops B and keeps A and C.
bool SeenIds::record_seen(const ItemId& id) {
  const bool known = !set_.insert(id).second;
  if (known) ring_.erase(std::find(ring_.begin(), ring_.end(), id));
  ring_.push_back(id);
  while (ring_.size() > capacity_) {
    set_.erase(ring_.front());
    ring_.pop_front();
  }
  return known;
}

}  // namespace vantor::clipboard::engine
