#include "engine/net/local_addresses.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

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

SharedLocalInterfaces make_local_interface_source() {
  return std::make_shared<Mutexed<LocalInterfaceSource>>(LOCAL_INTERFACES_MUTEX);
}

}  // namespace vantor::engine::net
