// This device's interface addresses read through getifaddrs, checked against the
// system's own listing on the machine the tests run on.
#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/net/local_addresses.hpp"

namespace vantor::testing {
namespace {

using engine::net::InterfaceAddress;

// Holds copies of what the test compares, so an entry stays usable after the system's list is
// freed.
struct SystemEntry {
  std::string name;
  SocketAddr address;
  unsigned flags = 0;
};

// The IPv4 and IPv6 entries of getifaddrs, in its order.
std::vector<SystemEntry> system_listing() {
  std::vector<SystemEntry> out;
  ifaddrs* list = nullptr;
  // A failed call looks like an empty listing; the test that uses it asserts that the listing is
  // not empty.
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    // getifaddrs may report an interface without an address, and reading its family would then
    // follow a null pointer.
    if (!ifa->ifa_addr) continue;
    SystemEntry e{ifa->ifa_name, {}, ifa->ifa_flags};
    if (ifa->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
      // Only the first 4 bytes of ip are filled for IPv4. Both sides hold them in network order,
      // so no swap is needed.
      std::memcpy(e.address.ip.data(), &sin->sin_addr, 4);
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
      e.address.is_v6 = true;
      std::memcpy(e.address.ip.data(), &sin6->sin6_addr, 16);
      // The same link-local address can exist on several interfaces; the scope id tells them
      // apart.
      e.address.scope_id = sin6->sin6_scope_id;
    } else {
      // Other families, such as the link-layer entries on Linux, are skipped so that the count
      // matches a listing of IP addresses alone.
      continue;
    }
    out.push_back(e);
  }
  ::freeifaddrs(list);
  return out;
}

// The pointer leads into the caller's vector and holds only while that vector is alive and
// unchanged; null means the address is not there.
const InterfaceAddress* find(const std::vector<InterfaceAddress>& got, const SocketAddr& addr) {
  auto it = std::find_if(got.begin(), got.end(), [&](const auto& r) { return r.address == addr; });
  return it == got.end() ? nullptr : &*it;
}

TEST(LocalAddresses, OneRecordPerAddressInTheSystemsOrder) {
  const auto sys = system_listing();
  const auto got = engine::net::local_addresses();
  ASSERT_FALSE(sys.empty());
  // Has to stop the test on a mismatch, since the loop indexes both lists with the same i.
  ASSERT_EQ(got.size(), sys.size());
  for (std::size_t i = 0; i < sys.size(); ++i) {
    SCOPED_TRACE(sys[i].name + " " + sys[i].address.to_string());
    EXPECT_EQ(got[i].friendly_name, sys[i].name);
    EXPECT_EQ(got[i].address, sys[i].address);
    // The flags are checked in one direction only: a point-to-point flag must be reported, but a
    // record may say so without it. An interface that is up but not running is left open, as
    // either answer is allowed.
    if (sys[i].flags & IFF_POINTOPOINT) {
      EXPECT_TRUE(got[i].point_to_point);
    }
    if (!(sys[i].flags & IFF_UP)) {
      EXPECT_FALSE(got[i].may_be_up);
    }
    if ((sys[i].flags & IFF_UP) && (sys[i].flags & IFF_RUNNING)) {
      EXPECT_TRUE(got[i].may_be_up);
    }
  }
  // A second listing of an unchanged machine comes back in the same order.
  EXPECT_EQ(engine::net::local_addresses(), got);
}

// Needs a machine with both the IPv4 and the IPv6 loopback address, on an interface with the Linux
// name "lo".
TEST(LocalAddresses, LoopbackIsListedUpAndNotATunnel) {
  const auto got = engine::net::local_addresses();
  for (const auto& addr : {SocketAddr::v4_loopback(0), SocketAddr::v6_loopback(0)}) {
    SCOPED_TRACE(addr.to_string());
    const auto* rec = find(got, addr);
    // Stops here when the address is missing, because the lines below follow the pointer.
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->friendly_name, "lo");
    EXPECT_EQ(rec->address.port, 0);
    EXPECT_TRUE(rec->may_be_up);
    EXPECT_FALSE(rec->point_to_point);
  }
}

}  // namespace
}  // namespace vantor::testing
