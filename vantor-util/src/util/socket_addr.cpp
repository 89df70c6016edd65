/*
 * Converts addresses between text, the native sockaddr structures and SocketAddr. Address bytes
 * stay in network order and are copied unchanged, while the port is kept in host order and swapped
 * only at the native boundary. IPv4 fills the first four bytes of ip and leaves the rest zero, so
 * the defaulted comparison works on whole arrays. The text form carries no scope_id, so a trip
 * through to_string() and parse() resets it to 0.
 */
#include "util/socket_addr.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace vantor {

std::string ip_text(bool is_v6, const std::array<std::uint8_t, 16>& ip) {
  auto dotted = [&](std::size_t at) {
    return std::to_string(ip[at]) + "." + std::to_string(ip[at + 1]) + "." + std::to_string(ip[at + 2]) + "." +
           std::to_string(ip[at + 3]);
  };
  if (!is_v6) return dotted(0);
  // inet_ntop is not used: glibc writes ::2:3 as ::0.2.0.3.
  std::uint16_t groups[8];
  // The high byte comes first: 0x20 and 0x01 give 0x2001.
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>(ip[2 * i] << 8 | ip[2 * i + 1]);
  const bool mapped = std::all_of(groups, groups + 5, [](std::uint16_t g) { return g == 0; }) && groups[5] == 0xffff;
  if (mapped) return "::ffff:" + dotted(12);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // A strict > keeps the first of equal runs: 1:0:0:2:0:0:3:4 becomes 1::2:0:0:3:4.
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  // A single zero group is written as 0; -1 never equals i below, so nothing is shortened.
  if (best_len < 2) best = -1;
  std::string out;
  char buf[5];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own ++i steps over the last group of the run. For 2001:db8:0:0:0:0:0:1, best is
      // 2 and best_len 5, so i goes to 6 and then 7, giving 2001:db8::1.
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, groups[i], 16);
    out.append(buf, end);
  }
  return out;
}

SocketAddr SocketAddr::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  SocketAddr s;
  s.ip[0] = a; s.ip[1] = b; s.ip[2] = c; s.ip[3] = d;
  s.port = port;
  return s;
}

SocketAddr SocketAddr::v6_loopback(std::uint16_t port) {
  SocketAddr s;
  s.is_v6 = true;
  s.ip[15] = 1;
  s.port = port;
  return s;
}

SocketAddr SocketAddr::unspecified_like(const SocketAddr& like, std::uint16_t port) {
  SocketAddr s;
  s.is_v6 = like.is_v6;
  s.port = port;
  return s;
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  std::string_view host, port_text;
  SocketAddr s;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    s.is_v6 = true;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
    // IPv6 needs brackets, since in "::1:80" the port could not be told from a last group.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  // Five digits at most keep the number far from overflow; the check against 65535 then rejects
  // values such as 70000.
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535) return std::nullopt;
  s.port = static_cast<std::uint16_t>(port);
  // inet_pton needs a terminated string, which a view into text is not.
  std::string host_z(host);
  if (inet_pton(s.is_v6 ? AF_INET6 : AF_INET, host_z.c_str(), s.ip.data()) != 1) return std::nullopt;
  return s;
}

std::string SocketAddr::to_string() const {
  const std::string host = ip_text(is_v6, ip);
  return is_v6 ? "[" + host + "]:" + std::to_string(port) : host + ":" + std::to_string(port);
}

std::size_t SocketAddr::to_native(void* out) const {
  if (is_v6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    std::memcpy(&sa.sin6_addr, ip.data(), 16);
    // Unlike the port, the scope id is in host order and is not swapped.
    sa.sin6_scope_id = scope_id;
    std::memcpy(out, &sa, sizeof sa);
    return sizeof sa;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  std::memcpy(&sa.sin_addr, ip.data(), 4);
  std::memcpy(out, &sa, sizeof sa);
  return sizeof sa;
}

// The family is read before len is compared, so sa must point to a readable family field even when
// len is short. Another family, or a length too small for its structure, gives none.
std::optional<SocketAddr> SocketAddr::from_native(const ::sockaddr* sa, std::size_t len) {
  SocketAddr s;
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    sockaddr_in in;
    std::memcpy(&in, sa, sizeof in);
    std::memcpy(s.ip.data(), &in.sin_addr, 4);
    s.port = ntohs(in.sin_port);
    return s;
  }
  if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    s.is_v6 = true;
    std::memcpy(s.ip.data(), &in6.sin6_addr, 16);
    s.port = ntohs(in6.sin6_port);
    s.scope_id = in6.sin6_scope_id;
    return s;
  }
  return std::nullopt;
}

}  // namespace vantor
