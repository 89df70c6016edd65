#pragma once
// An IPv4 or IPv6 address with a port, as the transports and the dialer pass it around.
// Kept free of socket headers: the conversions to and from `struct sockaddr` live in
// the .cpp.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace vantor {

// An address's text without port or brackets: dotted IPv4, or IPv6 in RFC 5952 form
// (lower-case hex, the longest run of two or more zero groups as "::", the first of
// equal runs; a dotted tail only for IPv4-mapped addresses). Rows are keyed by it.
std::string ip_text(bool is_v6, const std::array<std::uint8_t, 16>& ip);

struct SocketAddr {
  bool is_v6 = false;
  std::array<std::uint8_t, 16> ip{};  // IPv4 in the first 4 bytes
  std::uint16_t port = 0;
  std::uint32_t scope_id = 0;         // IPv6 link-local scope; 0 otherwise

  static SocketAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port);
  static SocketAddr v4_loopback(std::uint16_t port) { return v4(127, 0, 0, 1, port); }
  static SocketAddr v6_loopback(std::uint16_t port);
  // 0.0.0.0 or [::] with the given port: the same family as `like`.
  static SocketAddr unspecified_like(const SocketAddr& like, std::uint16_t port);

  // "1.2.3.4:80" or "[::1]:80"; none for anything else.
  static std::optional<SocketAddr> parse(std::string_view text);
  std::string to_string() const;

  // Fills `out` (at least sizeof(sockaddr_storage) bytes) and returns the length used.
  std::size_t to_native(void* out) const;
  static std::optional<SocketAddr> from_native(const ::sockaddr* sa, std::size_t len);

  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

}  // namespace vantor
