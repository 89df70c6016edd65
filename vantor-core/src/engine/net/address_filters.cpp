/*
 * Chooses the local addresses to offer in a pairing link, and filters and orders the addresses
 * found in a link. The offering side starts from the listen address and the interface list, sets
 * adapters that look virtual behind the others, then ranks, deduplicates and caps the result. The
 * other side sorts addresses by a class that puts the device's own networks first. Both rest on
 * the same small range tests over raw address bytes, and nothing here keeps state.
 */
#include "engine/net/address_filters.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "util/unicode.hpp"

namespace vantor::engine::net {

namespace {

// Anywhere in the name: the Windows adapters' names, and Linux ones that say what they are.
constexpr std::array<std::string_view, 21> VIRTUAL_FRAGMENTS{
    "vethernet", "hyper-v", "virtualbox", "vmware", "docker", "wsl", "tailscale", "zerotier", "wireguard", "openvpn",
    "tap-windows", "wintun", "bluetooth", "teredo", "isatap", "6to4", "loopback", "wi-fi direct",
    "local area connection*", "veth", "vboxnet"};
// Only at the start: Linux names of bridges, tunnels and VPNs (br-1a2b, virbr0, vnet3,
// tun0, tap0, wg0, zt5u4y, vmnet8). Anywhere they would catch "Ethernet" or "wlan0".
constexpr std::array<std::string_view, 8> VIRTUAL_PREFIXES{"br-", "virbr", "vnet", "tun", "tap", "wg", "zt", "vmnet"};

bool v4_in(const SocketAddr& a, std::uint8_t b0, std::uint8_t b1_mask, std::uint8_t b1, std::uint8_t first_mask) {
  return !a.is_v6 && (a.ip[0] & first_mask) == b0 && (a.ip[1] & b1_mask) == b1;
}

bool is_broadcast(const SocketAddr& a) {
  return !a.is_v6 && a.ip[0] == 255 && a.ip[1] == 255 && a.ip[2] == 255 && a.ip[3] == 255;
}
bool is_cgnat(const SocketAddr& a) { return v4_in(a, 100, 0xc0, 64, 0xff); }  // 100.64.0.0/10
bool is_docker_bridge(const SocketAddr& a) { return !a.is_v6 && a.ip[0] == 172 && a.ip[1] == 17; }

// Ignores port and scope, and compares only the first four bytes for IPv4.
bool same_ip(const SocketAddr& a, const SocketAddr& b) {
  return a.is_v6 == b.is_v6 && std::equal(a.ip.begin(), a.ip.begin() + (a.is_v6 ? 16 : 4), b.ip.begin());
}

// Rank inside a pairing link: home networks first, IPv6 last.
int invitation_rank(const SocketAddr& a) {
  if (a.is_v6) return 5;
  if (a.ip[0] == 192 && a.ip[1] == 168) return 0;
  if (a.ip[0] == 10) return 1;
  if (a.ip[0] == 172 && (a.ip[1] & 0xf0) == 16) return is_docker_bridge(a) ? 3 : 2;
  return 4;
}

}  // namespace

bool is_loopback(const SocketAddr& a) {
  if (!a.is_v6) return a.ip[0] == 127;
  return std::all_of(a.ip.begin(), a.ip.begin() + 15, [](auto b) { return b == 0; }) && a.ip[15] == 1;
}
bool is_unspecified(const SocketAddr& a) {
  return std::all_of(a.ip.begin(), a.ip.begin() + (a.is_v6 ? 16 : 4), [](auto b) { return b == 0; });
}
bool is_link_local(const SocketAddr& a) {
  if (!a.is_v6) return a.ip[0] == 169 && a.ip[1] == 254;
  // fe80::/10: only the top two bits of the second byte count, so fe80 to febf match.
  return a.ip[0] == 0xfe && (a.ip[1] & 0xc0) == 0x80;
}
bool is_multicast(const SocketAddr& a) {
  if (!a.is_v6) return (a.ip[0] & 0xf0) == 224;
  return a.ip[0] == 0xff;
}
bool is_private_v4(const SocketAddr& a) {
  if (a.is_v6) return false;
  return a.ip[0] == 10 || (a.ip[0] == 172 && (a.ip[1] & 0xf0) == 16) || (a.ip[0] == 192 && a.ip[1] == 168);
}

bool is_virtual_adapter(std::string_view name) {
  const auto lowered = unicode::to_lower(name);
  // If lowering fails, the name is matched as it stands, so capitals in it can then hide a match.
  const std::string lower = lowered ? *lowered : std::string(name);
  for (auto frag : VIRTUAL_FRAGMENTS)
    if (lower.find(frag) != std::string::npos) return true;
  for (auto prefix : VIRTUAL_PREFIXES)
    if (lower.starts_with(prefix)) return true;
  return false;
}

std::vector<SocketAddr> invite_addresses(const SocketAddr& listen, const std::vector<LocalInterface>& interfaces) {
  // A socket bound to one address can offer only that one. It is withheld when the interface list
  // has it solely on interfaces that are down; an address missing from the list is still offered.
  if (!is_unspecified(listen)) {
    bool listed = false;
    bool any_up = false;
    for (const auto& i : interfaces) {
      if (!same_ip(i.address, listen)) continue;
      listed = true;
      any_up = any_up || i.may_be_up;
    }
    if (listed && !any_up) return {};
    if (is_loopback(listen)) return {listen};
    if (is_link_local(listen) || is_broadcast(listen) || is_multicast(listen)) return {};
    return {listen};
  }

  std::vector<SocketAddr> preferred, fallback, loopback;
  for (const auto& i : interfaces) {
    const SocketAddr& a = i.address;
    if (a.is_v6 && !listen.is_v6) continue;  // a 0.0.0.0 socket cannot take IPv6
    if (is_loopback(a)) {
      if (i.may_be_up) loopback.push_back(a);
      continue;
    }
    if (!i.may_be_up) continue;
    if (is_link_local(a) || is_unspecified(a) || is_broadcast(a) || is_multicast(a)) continue;
    if (is_cgnat(a) || i.point_to_point || (!i.friendly_name.empty() && is_virtual_adapter(i.friendly_name)))
      fallback.push_back(a);
    else
      preferred.push_back(a);
  }
  // The groups are never mixed: one preferred address is enough to leave out every fallback, and
  // loopback serves only when both others are empty.
  auto& chosen = !preferred.empty() ? preferred : !fallback.empty() ? fallback : loopback;
  std::sort(chosen.begin(), chosen.end(), [](const SocketAddr& a, const SocketAddr& b) {
    const int ra = invitation_rank(a), rb = invitation_rank(b);
    if (ra != rb) return ra < rb;
    return address_order_less(a, b);
  });
  // unique drops only neighbouring duplicates, so it has to follow the sort; the cap comes last so
  // that duplicates take no places.
  chosen.erase(std::unique(chosen.begin(), chosen.end(), same_ip), chosen.end());
  if (chosen.size() > MAX_INVITE_ADDRESSES) chosen.resize(MAX_INVITE_ADDRESSES);
  std::vector<SocketAddr> out;
  for (const auto& a : chosen) {
    SocketAddr s = a;
    s.port = listen.port;
    // A scope id is an interface index of this machine and means nothing to a peer.
    s.scope_id = 0;
    out.push_back(s);
  }
  return out;
}

std::uint8_t address_class(const SocketAddr& address, const std::vector<SocketAddr>& own) {
  if (is_loopback(address)) return 0;
  const std::size_t prefix = address.is_v6 ? 8 : 3;  // /64 or /24
  for (const auto& o : own) {
    // An own address equal to the one being classed proves no shared network, so it is passed
    // over.
    if (o.is_v6 != address.is_v6 || same_ip(o, address)) continue;
    if (is_loopback(o) || is_unspecified(o) || is_link_local(o)) continue;
    if (std::equal(o.ip.begin(), o.ip.begin() + prefix, address.ip.begin())) return 0;
  }
  if (!address.is_v6) {
    if (is_cgnat(address) || is_unspecified(address) || is_broadcast(address) || is_multicast(address)) return 7;
    if (address.ip[0] == 192 && address.ip[1] == 168) return 1;
    if (address.ip[0] == 10) return 2;
    if (address.ip[0] == 172 && (address.ip[1] & 0xf0) == 16) return is_docker_bridge(address) ? 4 : 3;
    return 5;
  }
  if (is_link_local(address) || is_unspecified(address) || is_multicast(address)) return 7;
  return 6;
}

std::vector<SocketAddr> usable_link_addresses(const std::vector<SocketAddr>& link, const std::vector<SocketAddr>& own) {
  std::vector<SocketAddr> kept;
  for (const auto& a : link) {
    if (is_link_local(a) || is_unspecified(a) || is_multicast(a)) continue;
    kept.push_back(a);
  }
  std::vector<SocketAddr> out;
  std::copy_if(kept.begin(), kept.end(), std::back_inserter(out), [](const auto& a) { return !is_loopback(a); });
  // Here kept holds nothing but loopback addresses, if anything, so they survive only when the
  // link offers no other choice.
  if (out.empty()) out = std::move(kept);
  // Stable, so addresses of equal class stay in the order the link gave them.
  std::stable_sort(out.begin(), out.end(), [&](const SocketAddr& a, const SocketAddr& b) {
    return address_class(a, own) < address_class(b, own);
  });
  return out;
}

}  // namespace vantor::engine::net
