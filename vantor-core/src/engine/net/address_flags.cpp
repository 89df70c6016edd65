/*
 * Asks the kernel over a route netlink socket for its table of addresses and keeps those whose
 * flags mark them as not yet, or no longer, fit for use. One dump request goes out, replies are
 * read until the end marker, and each address message passes through one filter that fills the
 * result set. The set is returned only after the whole dump has arrived; a failure on the way
 * discards what was gathered, so the caller gets a full answer or none.
 */
#include "engine/net/address_flags.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace vantor::engine::net::detail {

namespace {

constexpr std::uint32_t HELD_BACK = IFA_F_TENTATIVE | IFA_F_DADFAILED | IFA_F_DEPRECATED;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// One address message: its flags (the 32-bit attribute wins over the 8-bit field) and
// its own address (the local one on point-to-point links, as getifaddrs reports it).
void take_message(const nlmsghdr* nh, std::set<AddressKey>& out) {
  const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(nh));
  if (ifa->ifa_family != AF_INET && ifa->ifa_family != AF_INET6) return;
  // This value stays in force when the message carries no IFA_FLAGS attribute.
  std::uint32_t flags = ifa->ifa_flags;
  const void* local = nullptr;
  const void* address = nullptr;
  int len = static_cast<int>(IFA_PAYLOAD(nh));
  for (const rtattr* a = IFA_RTA(ifa); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    if (a->rta_type == IFA_FLAGS && RTA_PAYLOAD(a) >= sizeof(std::uint32_t)) {
      std::memcpy(&flags, RTA_DATA(a), sizeof(std::uint32_t));
    } else if (a->rta_type == IFA_LOCAL) {
      local = RTA_DATA(a);
    } else if (a->rta_type == IFA_ADDRESS) {
      address = RTA_DATA(a);
    }
  }
  if ((flags & HELD_BACK) == 0) return;
  const void* ip = local ? local : address;
  if (!ip) return;
  AddressKey key;
  key.ifindex = ifa->ifa_index;
  key.is_v6 = ifa->ifa_family == AF_INET6;
  // An IPv4 address fills the first 4 bytes and the other 12 stay zero, so equal addresses give
  // equal keys.
  std::memcpy(key.ip.data(), ip, key.is_v6 ? 16 : 4);
  out.insert(key);
}

}  // namespace

std::optional<std::set<AddressKey>> held_back_addresses() {
  Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (fd.get() < 0) return std::nullopt;
  struct {
    nlmsghdr nh;
    ifaddrmsg ifa;
  } req{};
  req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
  req.nh.nlmsg_type = RTM_GETADDR;
  req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.nh.nlmsg_seq = 1;
  // No family is named, so one dump covers IPv4 and IPv6.
  req.ifa.ifa_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &req, req.nh.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0)
    return std::nullopt;

  std::set<AddressKey> out;
  std::vector<char> buf(32768);
  // A dump ends with NLMSG_DONE; the loop is bounded by the kernel's finite table.
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    if (n <= 0) return std::nullopt;
    // One datagram can carry several messages; NLMSG_NEXT lowers `left` by each one's aligned
    // length until no whole message remains.
    int left = static_cast<int>(n);
    for (auto* nh = reinterpret_cast<const nlmsghdr*>(buf.data()); NLMSG_OK(nh, static_cast<unsigned>(left));
         nh = NLMSG_NEXT(nh, left)) {
      if (nh->nlmsg_type == NLMSG_DONE) return out;
      if (nh->nlmsg_type == NLMSG_ERROR) return std::nullopt;
      if (nh->nlmsg_type == RTM_NEWADDR) take_message(nh, out);
    }
  }
}

}  // namespace vantor::engine::net::detail
