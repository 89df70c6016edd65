#pragma once
// Relay URL rules. A relay URL reaches us from the user, from peers (pairing links,
// secrets updates) and from the state database, so every rule here treats its text
// as untrusted. All functions are pure.
//
//   websocket_url        base URL -> the URL a relay connection opens
//   relay_host           URL -> origin ("wss://host[:port]"), the key relays are matched by
//   normalize_relay_url  URL -> the form relay URLs are compared in
//   canonical_relay_url  URL -> host, authority and port for the token service
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "relay_client/error.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace vantor::relay_client {

// The WebSocket URL for a relay base URL: a bare origin gets the path "/relay/v1";
// any other path is kept as written. Fails (as RelayError::InvalidUrl) with
// "not a WebSocket URL", "the scheme must be wss://", "a query is not allowed" or
// "a fragment is not allowed". Plain "ws" is allowed only to a loopback address.
Result<std::string, RelayError> websocket_url(std::string_view base);

// "wss://" + lower-cased host (brackets kept) + ":port" when a port other than 443 was
// written; none when the text is not a wss URL with a sound authority.
std::optional<std::string> relay_host(std::string_view url);

// The origin for a plain "wss://authority[/]" text; a copy of the text otherwise.
std::string normalize_relay_url(std::string_view url);

struct CanonicalRelayUrl {
  std::string host;       // as written, without brackets: TCP target and TLS server name
  std::string authority;  // the Host header value: host (bracketed when it holds ':'), ":port" unless 443
  std::uint16_t port = 443;
  bool operator==(const CanonicalRelayUrl&) const = default;
};
struct NotCanonical {
  bool has_path = false;  // only the path rule failed: the URL names something below the origin
  bool operator==(const NotCanonical&) const = default;
};
// The strict form the token service accepts: "wss://authority" or "wss://authority/".
Result<CanonicalRelayUrl, NotCanonical> canonical_relay_url(std::string_view url);

// "vantor.v" + major (optional "+", decimal up to 255) -> the major.
std::optional<std::uint8_t> parse_version_subprotocol(std::string_view s);

// The confirmed-relays set from the BLOB stored under meta key "confirmed_relays":
// the array's texts that are their own origin, ordered by bytes, each once. A BLOB that
// does not decode as an array gives the empty set.
std::set<std::string> confirmed_relays_from_blob(ByteView blob);

}  // namespace vantor::relay_client
