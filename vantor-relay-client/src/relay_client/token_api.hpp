#pragma once
// The client of a relay's token service ("/relay/v1/token"): issue a new access token,
// or renew the one we hold. One hand-written HTTP/1.1 exchange over TLS per call, under
// tight limits; every failure comes back as an outcome, nothing is raised.
//
//   exchange: request -> TCP -> TLS (relay roots) -> write -> head (<= 8192 bytes)
//             -> body (<= 1024 bytes) -> issue_result / renew_result
//
// Trust: the response comes from the relay (or whoever answers at its address); the
// head parser and the body limits hold whatever it sends. The request and every
// buffer that held the token or the response are wiped before release.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "relay_client/tls.hpp"
#include "relay_client/url.hpp"
#include "util/bytes.hpp"

namespace vantor::relay_client::token_api {

using Clock = std::chrono::steady_clock;
inline constexpr Clock::duration TOKEN_EXCHANGE_DEADLINE = std::chrono::seconds(10);
inline constexpr std::size_t MAX_RESPONSE_HEAD = 8192;
inline constexpr std::size_t MAX_RESPONSE_BODY = 1024;
inline constexpr std::size_t READ_CHUNK = 512;

struct ResponseHead {
  std::uint16_t status = 0;
  std::optional<std::uint64_t> content_length;
  bool cbor = false;               // Content-Type was exactly "application/cbor" (any case)
  bool transfer_encoding = false;  // a Transfer-Encoding header was present
  bool operator==(const ResponseHead&) const = default;
};

struct Response {
  std::uint16_t status = 0;  // 0 when no head could be parsed
  bool cbor = false;
  bool complete = false;  // the whole response was read within the limits
  Bytes body;             // at most MAX_RESPONSE_BODY bytes; empty unless complete
};
struct Failure {
  bool tls = false;  // the TLS handshake itself was refused
};
using ExchangeResult = std::variant<Response, Failure>;

struct Issued {
  SecretArray<32> token;
  std::uint64_t expires_at = 0;  // Unix seconds, as the relay sent it
};
struct Renewed {
  std::uint64_t expires_at = 0;
};
struct RateLimited { std::uint64_t retry_after_s = 0; };
struct Busy { std::uint64_t retry_after_s = 0; };
struct IssuanceOff { std::uint64_t retry_after_s = 0; };
struct Overloaded { std::uint64_t retry_after_s = 0; };
struct Failed { bool not_found = false; };
struct Refused {};
struct Unreachable {};
struct TlsFailure {};

using IssueOutcome = std::variant<Issued, RateLimited, Busy, IssuanceOff, Overloaded, Failed, Unreachable, TlsFailure>;
using RenewOutcome = std::variant<Renewed, Refused, RateLimited, Unreachable, Failed>;

// The exact request bytes: POST (issue) without a token, GET (renewal) with one.
SecretBytes request(const CanonicalRelayUrl& url, std::optional<ByteView> token);
// The head without its closing empty line; none when malformed.
std::optional<ResponseHead> read_response(std::string_view head);
bool is_cbor_content_type(std::string_view value);

IssueOutcome issue_result(ExchangeResult result);
RenewOutcome renew_result(ExchangeResult result);

// `deadline` is TOKEN_EXCHANGE_DEADLINE unless a test says otherwise.
boost::asio::awaitable<ExchangeResult> exchange(RelayTls tls, CanonicalRelayUrl url, std::optional<SecretBytes> token,
                                                Clock::duration deadline = TOKEN_EXCHANGE_DEADLINE);
boost::asio::awaitable<IssueOutcome> issue(RelayTls tls, CanonicalRelayUrl url,
                                           Clock::duration deadline = TOKEN_EXCHANGE_DEADLINE);
boost::asio::awaitable<RenewOutcome> renew(RelayTls tls, CanonicalRelayUrl url, SecretBytes token,
                                           Clock::duration deadline = TOKEN_EXCHANGE_DEADLINE);

}  // namespace vantor::relay_client::token_api
