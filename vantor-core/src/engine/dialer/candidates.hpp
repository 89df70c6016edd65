#pragma once
// What a dial pass tries, in which order, and how long it waits after a failed pass.
// Pure: no clock, no random source of its own.
#include <chrono>
#include <cstdint>
#include <vector>

#include "store/addresses.hpp"
#include "util/socket_addr.hpp"

namespace vantor::engine::dialer {

// mDNS before pairing before observed; then the more recent success; then the address
// class against our own addresses; then the address itself. IPv4 link-local rows are
// never tried.
std::vector<SocketAddr> order_candidates(const std::vector<store::PeerAddress>& rows,
                                         const std::vector<SocketAddr>& own);

// The wait after the (failures+1)-th failed pass in a row: half to all of
// min(2^failures, 60) seconds, placed by `random16` (two random bytes, big-endian).
std::chrono::nanoseconds backoff_delay(std::uint32_t failures, std::uint16_t random16);

}  // namespace vantor::engine::dialer
