#include "util/socket_addr.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

namespace vantor {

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
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535) return std::nullopt;
  s.port = static_cast<std::uint16_t>(port);
  std::string host_z(host);
  if (inet_pton(s.is_v6 ? AF_INET6 : AF_INET, host_z.c_str(), s.ip.data()) != 1) return std::nullopt;
  return s;
}

std::string SocketAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(is_v6 ? AF_INET6 : AF_INET, ip.data(), buf, sizeof buf);
  return is_v6 ? "[" + std::string(buf) + "]:" + std::to_string(port)
               : std::string(buf) + ":" + std::to_string(port);
}

std::size_t SocketAddr::to_native(void* out) const {
  if (is_v6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    std::memcpy(&sa.sin6_addr, ip.data(), 16);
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
