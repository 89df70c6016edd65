/*
 * Filters and sorts a peer's stored addresses through small keys that point back into the caller's
 * rows, and turns a failure count plus random bits into a wait.
 */
#include "engine/dialer/candidates.hpp"

#include <algorithm>
#include <tuple>

#include "engine/net/address_filters.hpp"

namespace vantor::engine::dialer {

namespace {

// IPv4 by address then port; IPv6 by bytes, port, then scope.
bool socket_addr_less(const SocketAddr& a, const SocketAddr& b) {
  if (a.is_v6 != b.is_v6) return !a.is_v6;
  const std::size_t n = a.is_v6 ? 16 : 4;
  if (!std::equal(a.ip.begin(), a.ip.begin() + n, b.ip.begin()))
    return std::lexicographical_compare(a.ip.begin(), a.ip.begin() + n, b.ip.begin(), b.ip.begin() + n);
  return std::tie(a.port, a.scope_id) < std::tie(b.port, b.scope_id);
}

}  // namespace

std::vector<SocketAddr> order_candidates(const std::vector<store::PeerAddress>& rows,
                                         const std::vector<SocketAddr>& own) {
  struct Keyed {
    const store::PeerAddress* row;
    std::uint8_t cls;
  };
  std::vector<Keyed> kept;
  for (const auto& r : rows) {
    if (!r.address.is_v6 && net::is_link_local(r.address)) continue;
    // The class is worked out once per row here, because the comparator below runs many times.
    kept.push_back({&r, net::address_class(r.address, own)});
  }
  std::sort(kept.begin(), kept.end(), [](const Keyed& x, const Keyed& y) {
    const auto& a = *x.row;
    const auto& b = *y.row;
    if (a.source != b.source) return a.source < b.source;
    if (a.last_success_at.has_value() != b.last_success_at.has_value()) return a.last_success_at.has_value();
    // Past the check above, both rows have a success time or neither has, so testing one covers
    // both dereferences.
    if (a.last_success_at && *a.last_success_at != *b.last_success_at) return *a.last_success_at > *b.last_success_at;
    if (x.cls != y.cls) return x.cls < y.cls;
    // std::sort is not stable; this last key settles rows that tie on everything else.
    return socket_addr_less(a.address, b.address);
  });
  std::vector<SocketAddr> out;
  out.reserve(kept.size());
  for (const auto& k : kept) out.push_back(k.row->address);
  return out;
}

std::chrono::nanoseconds backoff_delay(std::uint32_t failures, std::uint16_t random16) {
  using namespace std::chrono;
  const std::uint64_t r = random16 % 1001u;
  // The cap keeps the shift defined for huge counts; from 6 failures on, 2^6 = 64 is cut to 60 s.
  const std::uint32_t exp = std::min<std::uint32_t>(failures, 16);
  const std::uint64_t base_s = std::min<std::uint64_t>(std::uint64_t{1} << exp, 60);
  const std::uint64_t half_ns = base_s * 1'000'000'000u / 2;
  // With failures = 3 the half is 4 s, so r = 500 waits 6 s and r = 1000 the full 8 s.
  return nanoseconds(static_cast<std::int64_t>(half_ns + half_ns * r / 1000u));
}

}  // namespace vantor::engine::dialer
