#pragma once
// Where a paired peer may be reached: addresses from pairing, from mDNS (replaced as a
// whole per peer) and observed successes, one row per peer and address text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.hpp"
#include "util/socket_addr.hpp"

namespace vantor::store {

// Declared order is the ranking order callers sort by.
enum class AddressSource : std::uint8_t { mdns, pairing, observed };

struct PeerAddress {
  SocketAddr address;
  AddressSource source = AddressSource::observed;
  std::optional<std::int64_t> last_success_at;  // Unix ms
};

// "192.0.2.7:40123", "[2001:db8::1]:40123", "[fe80::1%12]:40123" (RFC 5952 inside the brackets).
std::string address_text(const SocketAddr& a);
// The same grammar; any RFC 4291 form and a numeric scope id are read. None otherwise.
std::optional<SocketAddr> parse_address_text(std::string_view text);

// Rows whose text is not an address are left out; no order is promised.
DbResult<std::vector<PeerAddress>> peer_addresses(Connection& c, std::string_view peer_id);
DbResult<void> record_address_success(Connection& c, std::string_view peer_id, const SocketAddr& address,
                                      std::int64_t at_ms);
// A trusted peer's session came in from `address`, the socket it also listens on: a
// success record as above, after which the peer keeps only its MAX_OBSERVED_ADDRESSES
// most recently successful observed rows. A peer that comes back from a new port at
// every start would otherwise leave a dead row each time, each costing a dial a
// timeout.
inline constexpr std::size_t MAX_OBSERVED_ADDRESSES = 8;
DbResult<void> record_observed_source(Connection& c, std::string_view peer_id, const SocketAddr& address,
                                      std::int64_t at_ms);
DbResult<void> replace_mdns_addresses(Connection& c, std::string_view peer_id, const std::vector<SocketAddr>& addresses);
DbResult<void> clear_mdns_addresses(Connection& c, std::string_view peer_id);

}  // namespace vantor::store
