#pragma once
// The pairing link: the text an inviting device shows (QR code or copied link) and the
// joining device reads. It carries the inviter's static key, the one-use capability,
// its addresses and/or relay, and optionally its name and platform.
//
//   https://<any host>/#v=1&name=..&platform=7&pk=..&addrs=..&relay=..&cap=..
//
// Trust: parse() reads text a user pasted or scanned; everything in it is checked
// here, but the key and capability are only claims until a handshake proves them.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/bytes.hpp"
#include "util/result.hpp"
#include "util/socket_addr.hpp"

namespace vantor::protocol::pairing_uri {

constexpr std::size_t MAX_ADDRS = 8;
constexpr std::uint8_t PLATFORM_ANDROIDTV = 7;

struct PairingUri {
  std::vector<SocketAddr> addrs;
  std::optional<std::string> name;
  std::optional<std::string> relay;
  std::array<std::uint8_t, 32> pk{};
  SecretArray<16> cap;
  std::optional<std::uint8_t> platform;
};

struct PairingUriError {
  enum class Kind : std::uint8_t { NotPairingUri, Malformed, DuplicateKey, UnsupportedVersion, Missing, Invalid, Unreachable };
  Kind kind = Kind::Malformed;
  std::string_view field;  // Missing: "v", "pk", "cap"; Invalid: "name", "pk", "cap", "addrs", "relay"
  friend bool operator==(const PairingUriError&, const PairingUriError&) = default;
};

Result<void, PairingUriError> validate(const PairingUri& uri);
// The link under the given host; the caller wipes it (it holds the capability).
Result<std::string, PairingUriError> build(const PairingUri& uri, std::string_view host);
Result<PairingUri, PairingUriError> parse(std::string_view text);

// The relay rule shared with the rest of the system: "wss://", 7..255 bytes, no blank
// or control character, and no "/" right after the scheme.
bool is_valid_relay_url(std::string_view url);

}  // namespace vantor::protocol::pairing_uri
