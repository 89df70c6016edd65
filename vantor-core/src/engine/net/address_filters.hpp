#pragma once
// Rules that turn addresses into something worth sending or dialing: the addresses a
// pairing link offers, how reachable a remote address looks from this device, and
// which link addresses a joining device tries first.
//
// Trust: `link` addresses come from a pairing link the user pasted or scanned; the
// rules only filter and order them. Interface lists and own addresses are our own.
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/net/local_addresses.hpp"
#include "util/socket_addr.hpp"

namespace vantor::engine::net {

inline constexpr std::size_t MAX_INVITE_ADDRESSES = 8;

// Virtual, tunnel and VPN adapters, by name fragments (case ignored).
bool is_virtual_adapter(std::string_view name);

// The socket addresses that go into a pairing link: `listen` itself when it names
// one address, else up to 8 interface addresses with its port, best first.
std::vector<SocketAddr> invite_addresses(const SocketAddr& listen, const std::vector<LocalInterface>& interfaces);

// 0 (same host or subnet) to 7 (hardly reachable); lower is better. Ports ignored.
std::uint8_t address_class(const SocketAddr& address, const std::vector<SocketAddr>& own);

// The link's addresses without unreachable and loopback ones, stably ordered by class.
// Loopback is kept when it is all the link offers: a link made on a device with no
// other address can still be joined from that device.
std::vector<SocketAddr> usable_link_addresses(const std::vector<SocketAddr>& link, const std::vector<SocketAddr>& own);

// Shared predicates, ports ignored.
bool is_loopback(const SocketAddr& a);
bool is_unspecified(const SocketAddr& a);
bool is_link_local(const SocketAddr& a);  // 169.254.0.0/16, fe80::/10
bool is_multicast(const SocketAddr& a);   // 224.0.0.0/4, ff00::/8
bool is_private_v4(const SocketAddr& a);  // 10/8, 172.16/12, 192.168/16

}  // namespace vantor::engine::net
