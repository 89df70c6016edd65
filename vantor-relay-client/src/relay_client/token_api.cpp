/*
 * Turns a token call into request bytes and the relay's answer into an outcome, without doing any
 * I/O itself. The exchange coroutine sends what request builds and passes the received head to
 * read_response, whose fields decide how the body is read. issue and renew then hand the finished
 * ExchangeResult to issue_result or renew_result. Both decode a body only when the response is
 * marked complete, and wipe it on return.
 */
#include "relay_client/token_api.hpp"

#include <string>

#include "protocol/relay_token.hpp"
#include "util/encoding.hpp"
#include "util/unicode.hpp"

namespace vantor::relay_client::token_api {
namespace {

namespace relay = protocol::relay;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Accepts one leading '+' and any number of digits up to 65535, without checking for the usual
// three-digit form: "+200" and "0200" both give 200. An empty text or any other character gives
// none.
std::optional<std::uint16_t> parse_status(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after every digit, so v never exceeds 65535 * 10 + 9 = 655359 and the 32-bit sum
    // cannot wrap.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

std::optional<std::uint64_t> parse_length(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v = 1844674407370955161, d = 5 is still accepted
    // and gives UINT64_MAX, while d = 6 lowers the limit to ...160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Releases the body of a response, wiped, whatever the outcome.
struct BodyWipe {
  // A reference into the caller's result, so the guard must be declared after that result and be
  // destroyed before it.
  Bytes& body;
  ~BodyWipe() { wipe(body); }
};

}  // namespace

SecretBytes request(const CanonicalRelayUrl& url, std::optional<ByteView> token) {
  std::string head;
  // Growing the string would free a smaller buffer, possibly with token text in it, unwiped.
  // Reserving up front avoids that while the request fits in 1024 bytes.
  head.reserve(1024);
  if (!token) {
    head += "POST /relay/v1/token HTTP/1.1\r\nHost: ";
    head += url.authority;
    head += "\r\nContent-Type: application/cbor\r\nContent-Length: ";
    head += std::to_string(relay::TOKEN_ISSUE_BODY.size());
    head += "\r\nConnection: close\r\n\r\n";
    head.append(reinterpret_cast<const char*>(relay::TOKEN_ISSUE_BODY.data()), relay::TOKEN_ISSUE_BODY.size());
  } else {
    std::string encoded = base64url_encode(*token);
    head += "GET /relay/v1/token HTTP/1.1\r\nHost: ";
    head += url.authority;
    head += "\r\nAuthorization: Bearer ";
    head += encoded;
    head += "\r\nConnection: close\r\n\r\n";
    // The base64url text is as secret as the token itself, so this copy is wiped as well.
    wipe(encoded);
  }
  SecretBytes out(as_bytes(head));
  wipe(head);
  return out;
}

bool is_cbor_content_type(std::string_view value) {
  constexpr std::string_view CBOR = "application/cbor";
  // The lengths must match, so a value with parameters, such as "application/cbor; v=1", does not
  // count as CBOR.
  if (value.size() != CBOR.size()) return false;
  for (std::size_t i = 0; i < CBOR.size(); ++i) {
    if (ascii_lower(value[i]) != CBOR[i]) return false;
  }
  return true;
}

// Walks the head line by line: the status line first, then headers, of which three matter and the
// others only need a colon. One malformed line rejects the whole head.
std::optional<ResponseHead> read_response(std::string_view head) {
  if (!unicode::is_valid_utf8(head)) return std::nullopt;
  ResponseHead out;
  bool first = true;
  while (true) {
    auto end = head.find("\r\n");
    // The last line has no CRLF, because the caller cuts the head before the closing empty line;
    // end is then npos and substr takes all that remains.
    auto line = head.substr(0, end);
    if (first) {
      first = false;
      auto sp1 = line.find(' ');
      if (sp1 == std::string_view::npos) return std::nullopt;
      auto sp2 = line.find(' ', sp1 + 1);
      if (sp2 == std::string_view::npos) return std::nullopt;
      if (!line.substr(0, sp1).starts_with("HTTP/1.")) return std::nullopt;
      // Both spaces are required. In "HTTP/1.1 200 OK" they sit at 8 and 12, so the three
      // characters from 9 on are the status; "HTTP/1.1 200" with no second space is refused.
      auto status = parse_status(line.substr(sp1 + 1, sp2 - sp1 - 1));
      if (!status) return std::nullopt;
      out.status = *status;
    } else {
      auto colon = line.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      std::string name(line.substr(0, colon));
      for (char& c : name) c = ascii_lower(c);
      auto value = trim(line.substr(colon + 1));
      if (name == "content-type") {
        out.cbor = is_cbor_content_type(value);
      } else if (name == "content-length") {
        auto n = parse_length(value);
        // An unreadable length must not pass for a missing one, since without a length the
        // exchange reads the body until the connection closes.
        if (!n) return std::nullopt;
        out.content_length = *n;
      } else if (name == "transfer-encoding") {
        out.transfer_encoding = true;
      }
    }
    if (end == std::string_view::npos) break;
    head.remove_prefix(end + 2);
  }
  return out;
}

IssueOutcome issue_result(ExchangeResult result) {
  if (auto* f = std::get_if<Failure>(&result)) {
    if (f->tls) return TlsFailure{};
    return Unreachable{};
  }
  auto& r = std::get<Response>(result);
  BodyWipe guard{r.body};
  // An incomplete response still carries its status, so a 404 with an oversized or cut body is
  // reported as not found. Status 0, from an unparsable head, is not.
  if (!r.complete) return Failed{r.status == 404};
  if (r.status == 201) {
    if (!r.cbor) return Failed{false};
    auto issued = relay::decode_token_issued(r.body);
    if (!issued) return Failed{false};
    return Issued{issued->token, issued->expires_at};
  }
  if ((r.status == 429 || r.status == 503) && r.cbor) {
    auto hint = relay::decode_token_refusal(r.body);
    if (!hint) return Failed{false};
    // The reason code counts only together with its status: 429 with code 4 and 503 with code 3
    // both mean Busy, but 429 with code 2 ends as Failed.
    const auto code = hint->reason.code;
    const auto retry = hint->retry;
    if (r.status == 429 && code == 1) return RateLimited{retry};
    if (r.status == 429 && code == 4) return Busy{retry};
    if (r.status == 503 && code == 2) return IssuanceOff{retry};
    if (r.status == 503 && code == 3) return Busy{retry};
    if (r.status == 503 && code == 5) return Overloaded{retry};
    return Failed{false};
  }
  return Failed{r.status == 404};
}

RenewOutcome renew_result(ExchangeResult result) {
  // RenewOutcome has no TLS alternative, so a refused handshake is reported as Unreachable here,
  // unlike in issue_result.
  if (std::holds_alternative<Failure>(result)) return Unreachable{};
  auto& r = std::get<Response>(result);
  BodyWipe guard{r.body};
  if (!r.complete) return Failed{r.status == 404};
  if (r.status == 200) {
    if (!r.cbor) return Failed{false};
    auto renewed = relay::decode_token_renewed(r.body);
    if (!renewed) return Failed{false};
    return Renewed{*renewed};
  }
  // The status alone decides; neither the content type nor the body is looked at.
  if (r.status == 401) return Refused{};
  if (r.status == 429) {
    if (!r.cbor) return Failed{false};
    auto hint = relay::decode_token_refusal(r.body);
    if (!hint) return Failed{false};
    // Unlike issuing, renewal ignores the reason code and takes only the retry time. A 503 is not
    // decoded at all and ends as Failed.
    return RateLimited{hint->retry};
  }
  return Failed{r.status == 404};
}

}  // namespace vantor::relay_client::token_api
