#include "engine/net/local_addresses.hpp"

#include "engine/net/address_flags.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>

namespace vantor::engine::net {

namespace {

// The kernel's "lower layer up" link flag; glibc's <net/if.h> leaves it out and
// <linux/if.h> clashes with it.
constexpr unsigned LINK_LOWER_UP = 1u << 16;
// GRE over IPv6, another link type only the kernel's own header names.
constexpr int LINK_IP6GRE = 823;

// Link types that carry traffic through a tunnel or over PPP. ARPHRD_NONE is what
// tun devices and WireGuard report.
bool is_tunnel_or_ppp(int link_type) {
  switch (link_type) {
    case ARPHRD_PPP:
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case LINK_IP6GRE:
    case ARPHRD_NONE:
      return true;
    default:
      return false;
  }
}

// The interface's link type, or none when it cannot be read.
std::optional<int> link_type_of(int sock, const char* name) {
  if (sock < 0 || std::strlen(name) >= IFNAMSIZ) return std::nullopt;
  ifreq req{};
  std::strncpy(req.ifr_name, name, IFNAMSIZ - 1);
  if (::ioctl(sock, SIOCGIFHWADDR, &req) != 0) return std::nullopt;
  return static_cast<int>(req.ifr_hwaddr.sa_family);
}

class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::vector<InterfaceAddress> local_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<InterfaceAddress> out;
  const auto held_back = detail::held_back_addresses();
  Socket sock;  // only for link types; without it the flags alone decide
  std::map<std::string, bool, std::less<>> tunnel_by_name;
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_name == nullptr) continue;
    const int family = ifa->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    const std::size_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    auto addr = SocketAddr::from_native(ifa->ifa_addr, len);
    if (!addr) continue;
    addr->port = 0;
    if (held_back) {
      detail::AddressKey key{::if_nametoindex(ifa->ifa_name), addr->is_v6, addr->ip};
      if (held_back->count(key) != 0) continue;
    }

    auto known = tunnel_by_name.find(ifa->ifa_name);
    if (known == tunnel_by_name.end()) {
      auto type = link_type_of(sock.fd(), ifa->ifa_name);
      known = tunnel_by_name.emplace(ifa->ifa_name, type && is_tunnel_or_ppp(*type)).first;
    }
    const unsigned flags = ifa->ifa_flags;
    InterfaceAddress rec;
    rec.friendly_name = ifa->ifa_name;
    rec.address = *addr;
    rec.point_to_point = (flags & IFF_POINTOPOINT) != 0 || known->second;
    // Running means operationally up; a link whose lower layer is up but that is not
    // running yet (dormant, e.g. still authenticating) may still come up.
    rec.may_be_up = (flags & IFF_UP) != 0 && (flags & (IFF_RUNNING | LINK_LOWER_UP)) != 0;
    out.push_back(std::move(rec));
  }
  ::freeifaddrs(list);
  return out;
}

bool address_order_less(const SocketAddr& a, const SocketAddr& b) {
  if (a.is_v6 != b.is_v6) return !a.is_v6;
  const std::size_t n = a.is_v6 ? 16 : 4;
  return std::lexicographical_compare(a.ip.begin(), a.ip.begin() + n, b.ip.begin(), b.ip.begin() + n);
}

bool SnapshotOrder::operator()(const std::pair<std::string, SocketAddr>& a,
                               const std::pair<std::string, SocketAddr>& b) const {
  if (a.first != b.first) return a.first < b.first;
  return address_order_less(a.second, b.second);
}

namespace {

bool is_loopback_ip(const SocketAddr& a) {
  if (!a.is_v6) return a.ip[0] == 127;
  static constexpr std::array<std::uint8_t, 16> ONE{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a.ip == ONE;
}

SocketAddr bare_ip(SocketAddr a) {
  a.port = 0;
  a.scope_id = 0;
  return a;
}

class SystemNetwork final : public Network {
 public:
  AddressSnapshot address_snapshot() override {
    AddressSnapshot out;
    for (auto& rec : local_addresses())
      if (!is_loopback_ip(rec.address)) out.emplace(rec.friendly_name, bare_ip(rec.address));
    return out;
  }
  std::vector<SocketAddr> own_addresses() override {
    std::vector<SocketAddr> out;
    for (auto& rec : local_addresses()) out.push_back(bare_ip(rec.address));
    return out;
  }
  std::vector<InterfaceAddress> interfaces() override { return local_addresses(); }
};

class EmptyNetwork final : public Network {
 public:
  AddressSnapshot address_snapshot() override { return {}; }
  std::vector<SocketAddr> own_addresses() override { return {}; }
  std::vector<InterfaceAddress> interfaces() override { return {}; }
};

}  // namespace

std::unique_ptr<Network> system_network() { return std::make_unique<SystemNetwork>(); }
std::unique_ptr<Network> empty_network() { return std::make_unique<EmptyNetwork>(); }

SharedLocalInterfaces make_local_interface_source(std::unique_ptr<Network> net) {
  return std::make_shared<Mutexed<LocalInterfaceSource>>(LOCAL_INTERFACES_MUTEX, std::move(net));
}

}  // namespace vantor::engine::net
