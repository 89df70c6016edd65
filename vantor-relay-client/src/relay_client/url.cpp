#include "relay_client/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/rfc/ipv4_address_rule.hpp>
#include <boost/url/rfc/ipv6_address_rule.hpp>
#include <boost/url/grammar/parse.hpp>

namespace vantor::relay_client {
namespace {

constexpr std::string_view WSS = "wss://";

struct Authority {
  std::string_view host;  // without brackets
  bool bracketed = false;
  std::optional<std::uint16_t> port;  // when one was written
};

// Gives 1 to 65535 or none. Leading zeros are accepted, so "0443" is 443, and an empty text is
// refused, which makes "host:" invalid.
std::optional<std::uint16_t> parse_port(std::string_view t) {
  if (t.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  if (v == 0) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// The authority rules shared by relay_host and canonical_relay_url.
std::optional<Authority> split_authority(std::string_view a) {
  for (unsigned char c : a) {
    // Refusing '%' and '@' rules out escaped hosts and user information, so the text before the
    // port is the host itself.
    if (c == '%' || c == '@' || c == '\\') return std::nullopt;
  }
  for (unsigned char c : a) {
    // International names must arrive in their ASCII form; this is also why lowercasing A to Z is
    // enough later on.
    if (c >= 0x80) return std::nullopt;
  }
  for (unsigned char c : a) {
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  }
  Authority out;
  std::optional<std::string_view> port_text;
  if (a.starts_with('[')) {
    auto close = a.find(']', 1);
    if (close == std::string_view::npos) return std::nullopt;
    // The text between the brackets is not checked to be an IPv6 address. The host is a view into
    // `a` and lives no longer than it.
    out.host = a.substr(1, close - 1);
    out.bracketed = true;
    auto after = a.substr(close + 1);
    if (after.starts_with(':')) {
      port_text = after.substr(1);
    } else if (!after.empty()) {
      // "[h]x": two spellings would otherwise share one origin.
      return std::nullopt;
    }
  } else {
    // Splits at the first colon, so an IPv6 address without brackets fails: "::1" leaves an empty
    // host and ":1" as the port text, which does not parse.
    auto colon = a.find(':');
    out.host = a.substr(0, colon);
    if (colon != std::string_view::npos) port_text = a.substr(colon + 1);
  }
  if (port_text) {
    out.port = parse_port(*port_text);
    // A port that was written but is invalid refuses the whole authority instead of falling back
    // to the default.
    if (!out.port) return std::nullopt;
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Takes address literals only, with or without brackets. A name such as "localhost" parses as
// neither kind and gives false, as nothing is resolved here.
bool is_loopback_ip(std::string_view host) {
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  if (auto v4 = boost::urls::grammar::parse(host, boost::urls::ipv4_address_rule)) {
    return v4->to_bytes()[0] == 127;
  }
  if (auto v6 = boost::urls::grammar::parse(host, boost::urls::ipv6_address_rule)) {
    return v6->is_loopback();
  }
  return false;
}

}  // namespace

Result<std::string, RelayError> websocket_url(std::string_view base) {
  constexpr std::string_view NOT_WS = "not a WebSocket URL";
  if (base.empty()) return unexpected(RelayError::InvalidUrl(NOT_WS));
  // This grammar also accepts relative references, so a text like "relay.example" parses without a
  // scheme and is refused further down with the scheme message.
  auto parsed = boost::urls::parse_uri_reference(base);
  if (!parsed) return unexpected(RelayError::InvalidUrl(NOT_WS));
  const auto& u = *parsed;
  // A scheme needs "//authority" with a host to be a URL we can open.
  if (u.has_scheme() && (!u.has_authority() || u.encoded_host().empty())) {
    return unexpected(RelayError::InvalidUrl(NOT_WS));
  }
  const bool wss = u.has_scheme() && u.scheme() == "wss";
  const bool ws_loopback = u.has_scheme() && u.scheme() == "ws" && is_loopback_ip(u.encoded_host());
  if (!wss && !ws_loopback) return unexpected(RelayError::InvalidUrl("the scheme must be wss://"));
  if (u.has_query()) return unexpected(RelayError::InvalidUrl("a query is not allowed"));
  // Peers hand us relay URLs; a fragment has no meaning to a relay and would slip past
  // the path rule below.
  if (u.has_fragment()) return unexpected(RelayError::InvalidUrl("a fragment is not allowed"));
  auto path = u.encoded_path();
  if (path.empty() || path == "/") {
    auto text = base;
    while (text.ends_with('/')) text.remove_suffix(1);
    return std::string(text) + "/relay/v1";
  }
  return std::string(base);
}

std::optional<std::string> relay_host(std::string_view url) {
  if (!url.starts_with(WSS)) return std::nullopt;
  auto rest = url.substr(WSS.size());
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return std::nullopt;
  auto a = split_authority(authority);
  if (!a) return std::nullopt;
  if (a->host.empty()) return std::nullopt;  // also "[]"
  std::string origin(WSS);
  if (a->bracketed) {
    origin += '[';
    origin += ascii_lower(a->host);
    origin += ']';
  } else {
    origin += ascii_lower(a->host);
  }
  // The default port is dropped so that both spellings of one relay compare equal; 8443, for
  // example, is kept.
  if (a->port && *a->port != 443) origin += ":" + std::to_string(*a->port);
  return origin;
}

std::string normalize_relay_url(std::string_view url) {
  if (url.starts_with(WSS)) {
    auto rest = url.substr(WSS.size());
    auto slash = rest.find('/');
    // True with no slash at all, or with a single one at the very end. A URL with a real path must
    // not be cut down to its origin.
    const bool plain = slash == std::string_view::npos || slash + 1 == rest.size();
    if (plain && url.find_first_of("?#") == std::string_view::npos) {
      if (auto origin = relay_host(url)) return *origin;
    }
  }
  // Whatever can't be reduced comes back unchanged, including invalid URLs, so a returned string
  // is no proof of validity.
  return std::string(url);
}

// The flag in NotCanonical is true only when everything but the path was acceptable. For that
// reason the path is judged last, after the authority has passed.
Result<CanonicalRelayUrl, NotCanonical> canonical_relay_url(std::string_view url) {
  const NotCanonical refused{false};
  if (!url.starts_with(WSS)) return unexpected(refused);
  auto rest = url.substr(WSS.size());
  if (rest.find_first_of("?#") != std::string_view::npos) return unexpected(refused);
  auto slash = rest.find('/');
  auto authority = rest.substr(0, slash);
  auto path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  if (authority.empty()) return unexpected(refused);
  auto a = split_authority(authority);
  if (!a || a->host.empty()) return unexpected(refused);
  if (!path.empty() && path != "/") return unexpected(NotCanonical{true});
  CanonicalRelayUrl out;
  // Stored without brackets and in the case it was written; the exchange parses this text as an
  // address or resolves it.
  out.host = std::string(a->host);
  out.port = a->port.value_or(443);
  out.authority = out.host.find(':') != std::string::npos ? "[" + out.host + "]" : out.host;
  if (out.port != 443) out.authority += ":" + std::to_string(out.port);
  return out;
}

// Reads the number after the prefix, from 0 to 255, with an optional '+': "vantor.v2" and
// "vantor.v+2" give 2, while "vantor.v256" and a bare "vantor.v" give none.
std::optional<std::uint8_t> parse_version_subprotocol(std::string_view s) {
  constexpr std::string_view PREFIX = "vantor.v";
  if (!s.starts_with(PREFIX) || s.size() == PREFIX.size()) return std::nullopt;
  auto rest = s.substr(PREFIX.size());
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checking at each digit keeps v at 2559 or below, so long digit strings can't wrap around
    // into the valid range.
    if (v > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(v);
}

}  // namespace vantor::relay_client
