/*
 * Checks the token rules that need no network: the exact bytes of a request, the reading of a
 * response head, and the step from a finished exchange to the outcome of an issue or a renewal.
 * The helpers build CBOR bodies and finished exchanges by hand, so each rule can be tried alone.
 * Outcomes are compared by their index in the variant, so reordering the alternatives breaks these
 * tables even if the behaviour stays the same.
 */
#include <gtest/gtest.h>

#include "protocol/cbor.hpp"
#include "relay_client/token_api.hpp"
#include "util/encoding.hpp"

namespace vantor::relay_client::token_api {
namespace {

namespace cbor = protocol::cbor;

// A request is held as SecretBytes, since a renewal contains the token; it is revealed here only
// to compare it as text.
std::string text_of(const SecretBytes& b) { return std::string(as_text(b.reveal())); }

TEST(TokenRequest, IssueIsExactlyTheFixedHeadAndEmptyMap) {
  // A URL without a port gives a Host without one. The body is the single byte 0xA0, hence
  // Content-Length: 1.
  auto url = canonical_relay_url("wss://hosta");
  ASSERT_TRUE(url);
  EXPECT_EQ(text_of(request(*url, std::nullopt)),
            std::string("POST /relay/v1/token HTTP/1.1\r\nHost: hosta\r\nContent-Type: application/cbor\r\n"
                        "Content-Length: 1\r\nConnection: close\r\n\r\n\xA0"));
}

TEST(TokenRequest, RenewalCarriesTheTokenAndNoBody) {
  // The brackets of an IPv6 address and the port stay in Host, while the URL's trailing slash has
  // no effect on the fixed request path.
  auto url = canonical_relay_url("wss://[::1]:444/");
  ASSERT_TRUE(url);
  // Bytes of 0xfb tell the URL-safe alphabet from the ordinary one: three of them encode as
  // "-_v7", where plain base64 would have + and /. For 32 bytes, ten groups of three give 40
  // characters and the last two bytes give 3, so 43 without padding.
  const Bytes token(32, 0xfb);
  const auto encoded = base64url_encode(token);
  ASSERT_EQ(encoded.size(), 43u);
  EXPECT_EQ(text_of(request(*url, ByteView(token))),
            "GET /relay/v1/token HTTP/1.1\r\nHost: [::1]:444\r\nAuthorization: Bearer " + encoded +
                "\r\nConnection: close\r\n\r\n");
  auto port = canonical_relay_url("wss://hosta:444");
  EXPECT_NE(text_of(request(*port, std::nullopt)).find("\r\nHost: hosta:444\r\n"), std::string::npos);
}

// An empty want means that the head as a whole is refused, not just one field of it.
struct HeadCase {
  const char* name;
  const char* head;
  std::optional<ResponseHead> want;
};

TEST(TokenResponseHead, Table) {
  // The expected values are the status, the length if given, whether the type is exactly CBOR, and
  // whether a Transfer-Encoding is present. The status must fit 16 bits, so 65536 fails; the
  // length must fit 64 bits, so 18446744073709551616, which is 2 to the power 64, fails. A leading
  // plus is accepted in the status but not in the length. The space after the status is required
  // even when the reason is empty.
  const HeadCase cases[] = {
      {"HTTP/1.0 with length and CBOR", "HTTP/1.0 201 Created\r\nContent-Type: application/cbor\r\nContent-Length: 5",
       ResponseHead{201, 5, true, false}},
      {"type in other case, value trimmed", "HTTP/1.1 201 X\r\ncontent-TYPE: \t Application/CBOR \t",
       ResponseHead{201, std::nullopt, true, false}},
      {"type with a parameter", "HTTP/1.1 201 X\r\nContent-Type: application/cbor; charset=utf-8",
       ResponseHead{201, std::nullopt, false, false}},
      {"status with plus", "HTTP/1.1 +429 X", ResponseHead{429, std::nullopt, false, false}},
      {"empty reason", "HTTP/1.1 200 ", ResponseHead{200, std::nullopt, false, false}},
      {"transfer encoding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity", ResponseHead{200, std::nullopt, false, true}},
      {"last header wins", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Length: 9\r\nContent-Type: application/cbor\r\nContent-Type: text/plain",
       ResponseHead{200, 9, false, false}},
      {"unknown header ignored", "HTTP/1.1 404 Not Found\r\nX-Thing: a:b", ResponseHead{404, std::nullopt, false, false}},
      {"HTTP/2", "HTTP/2 200 OK", std::nullopt},
      {"no reason part", "HTTP/1.1 200", std::nullopt},
      {"status too large", "HTTP/1.1 65536 X", std::nullopt},
      {"status not a number", "HTTP/1.1 2x0 X", std::nullopt},
      {"length with plus", "HTTP/1.1 200 OK\r\nContent-Length: +5", std::nullopt},
      {"length with junk", "HTTP/1.1 200 OK\r\nContent-Length: 5x", std::nullopt},
      {"length too large", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616", std::nullopt},
      {"line without colon", "HTTP/1.1 200 OK\r\nbroken", std::nullopt},
      {"invalid UTF-8", "HTTP/1.1 200 \xff", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_response(c.head), c.want);
  }
}


// Key 1 holds the token and key 2 the expiry. The length is a parameter so that tokens of a wrong
// size can be built.
Bytes issued_body(std::size_t token_len) {
  cbor::Map m;
  m.push_back({1, cbor::Value::from_bytes(Bytes(token_len, 0x11))});
  m.push_back({2, cbor::Value::from_u64(1700000000)});
  return cbor::to_bytes(cbor::Value::from_map(std::move(m)));
}

// The body of a refusal: key 1 is the reason code, key 2 the seconds to wait before a retry.
Bytes hint(std::uint64_t code, std::uint64_t retry) {
  cbor::Map m;
  m.push_back({1, cbor::Value::from_u64(code)});
  m.push_back({2, cbor::Value::from_u64(retry)});
  return cbor::to_bytes(cbor::Value::from_map(std::move(m)));
}

// A renewal answer has no key 1, because the token stays the same and only its expiry moves.
Bytes renewed(std::uint64_t at) {
  cbor::Map m;
  m.push_back({2, cbor::Value::from_u64(at)});
  return cbor::to_bytes(cbor::Value::from_map(std::move(m)));
}

// Marks the response as complete; the cases that were cut short build their Response directly.
ExchangeResult done(std::uint16_t status, bool is_cbor, Bytes body) { return Response{status, is_cbor, true, std::move(body)}; }

TEST(TokenIssueResult, Mapping) {
  auto issued = issue_result(done(201, true, issued_body(32)));
  ASSERT_TRUE(std::holds_alternative<Issued>(issued));
  EXPECT_EQ(Bytes(std::get<Issued>(issued).token.reveal().begin(), std::get<Issued>(issued).token.reveal().end()),
            Bytes(32, 0x11));
  EXPECT_EQ(std::get<Issued>(issued).expires_at, 1700000000u);

  // Gives the delay of the four outcomes that carry one and nothing for the rest, so the check
  // against 30 also fails for a wrong kind of outcome.
  auto retry_of = [](const IssueOutcome& o) -> std::optional<std::uint64_t> {
    if (auto* r = std::get_if<RateLimited>(&o)) return r->retry_after_s;
    if (auto* r = std::get_if<Busy>(&o)) return r->retry_after_s;
    if (auto* r = std::get_if<IssuanceOff>(&o)) return r->retry_after_s;
    if (auto* r = std::get_if<Overloaded>(&o)) return r->retry_after_s;
    return std::nullopt;
  };
  struct Case {
    const char* name;
    ExchangeResult in;
    std::size_t want_index;
    bool not_found = false;
  };
  std::vector<Case> cases;
  // The status and the hint code decide together. Code 1 gives outcome 1 under 429 but the general
  // failure, index 5, under 503; code 4 under 429 and code 3 under 503 both give outcome 2.
  cases.push_back({"429 hint 1", done(429, true, hint(1, 30)), 1});
  cases.push_back({"429 hint 4", done(429, true, hint(4, 30)), 2});
  cases.push_back({"503 hint 2", done(503, true, hint(2, 30)), 3});
  cases.push_back({"503 hint 3", done(503, true, hint(3, 30)), 2});
  cases.push_back({"503 hint 5", done(503, true, hint(5, 30)), 4});
  cases.push_back({"503 hint 1", done(503, true, hint(1, 30)), 5});
  cases.push_back({"429 hint 0", done(429, true, hint(0, 30)), 5});
  cases.push_back({"429 not CBOR", done(429, false, hint(1, 30)), 5});
  cases.push_back({"429 undecodable", done(429, true, Bytes{0xff}), 5});
  cases.push_back({"201 not CBOR", done(201, false, issued_body(32)), 5});
  // Only a token of exactly 32 bytes is accepted; 31 and 33 mark both sides of that rule.
  cases.push_back({"201 short token", done(201, true, issued_body(31)), 5});
  cases.push_back({"201 long token", done(201, true, issued_body(33)), 5});
  cases.push_back({"401", done(401, false, {}), 5});
  cases.push_back({"404", done(404, false, {}), 5, true});
  cases.push_back({"redirect", done(302, false, {}), 5});
  // A 404 is recognised from the status alone, so it counts even when the body was cut short. A
  // 201 needs its whole body, because the token is in there.
  cases.push_back({"cut short 404", Response{404, false, false, {}}, 5, true});
  cases.push_back({"cut short 201", Response{201, true, false, {}}, 5});
  cases.push_back({"network", Failure{false}, 6});
  cases.push_back({"TLS refused", Failure{true}, 7});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = issue_result(std::move(c.in));
    EXPECT_EQ(got.index(), c.want_index);
    if (auto* f = std::get_if<Failed>(&got)) {
      EXPECT_EQ(f->not_found, c.not_found);
    }
    // Indices 1 to 4 are the outcomes with a delay, and every hint that leads to them was built
    // with 30.
    if (c.want_index >= 1 && c.want_index <= 4) {
      EXPECT_EQ(retry_of(got), 30u);
    }
  }
}

TEST(TokenRenewResult, Mapping) {
  // Renewal has fewer outcomes than issuing. A 503 is a general failure here whatever its hint,
  // and the two kinds of Failure share index 3.
  struct Case {
    const char* name;
    ExchangeResult in;
    std::size_t want_index;
    bool not_found = false;
  };
  std::vector<Case> cases;
  cases.push_back({"200", done(200, true, renewed(1700003600)), 0});
  cases.push_back({"200 not CBOR", done(200, false, renewed(1)), 4});
  // 0xa0 is well-formed CBOR, an empty map, but it lacks the expiry under key 2, so it cannot
  // count as a renewal.
  cases.push_back({"200 undecodable", done(200, true, {0xa0}), 4});
  // The 401 decides by itself: neither the content type nor the stray byte in the body changes the
  // outcome.
  cases.push_back({"401 whatever the body", done(401, false, Bytes{'x'}), 1});
  // Unlike in issuing, the reason code is not looked at, so even 9 is accepted. The body must
  // still be CBOR, as the next case shows.
  cases.push_back({"429 any hint code", done(429, true, hint(9, 30)), 2});
  cases.push_back({"429 not CBOR", done(429, false, hint(1, 30)), 4});
  cases.push_back({"503", done(503, true, hint(3, 30)), 4});
  cases.push_back({"404", done(404, false, {}), 4, true});
  cases.push_back({"network", Failure{false}, 3});
  cases.push_back({"TLS refused", Failure{true}, 3});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = renew_result(std::move(c.in));
    EXPECT_EQ(got.index(), c.want_index);
    if (auto* f = std::get_if<Failed>(&got)) {
      EXPECT_EQ(f->not_found, c.not_found);
    }
    // These checks run only if the outcome is of that kind; the index comparison above is what
    // catches a wrong kind.
    if (auto* r = std::get_if<Renewed>(&got)) {
      EXPECT_EQ(r->expires_at, 1700003600u);
    }
    if (auto* r = std::get_if<RateLimited>(&got)) {
      EXPECT_EQ(r->retry_after_s, 30u);
    }
  }
}

}  // namespace
}  // namespace vantor::relay_client::token_api
