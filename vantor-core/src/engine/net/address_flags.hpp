#pragma once
// Internal to the interface listing: which addresses the kernel still holds back
// (tentative during duplicate detection, failed it, or deprecated). getifaddrs does
// not say; a route netlink dump of the addresses does.
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <tuple>

namespace vantor::engine::net::detail {

struct AddressKey {
  unsigned ifindex = 0;
  bool is_v6 = false;
  std::array<std::uint8_t, 16> ip{};
  friend bool operator<(const AddressKey& a, const AddressKey& b) {
    return std::tie(a.ifindex, a.is_v6, a.ip) < std::tie(b.ifindex, b.is_v6, b.ip);
  }
};

// None when the dump fails: the caller then keeps every address.
std::optional<std::set<AddressKey>> held_back_addresses();

}  // namespace vantor::engine::net::detail
