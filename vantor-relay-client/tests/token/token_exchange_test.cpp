/*
 * Runs the token request over real TLS against a loopback relay. The exchange itself yields either
 * a Response, possibly incomplete, or a Failure; issue and renew turn that into an outcome for
 * their callers. The first test talks to the relay's own token service, while the table and the
 * failure tests replace it with a fixed answer and a chosen way of ending the connection.
 */
#include <gtest/gtest.h>

#include "protocol/cbor.hpp"
#include "relay_client/token_api.hpp"
#include "rt/runtime.hpp"
#include "test_relay.hpp"
#include "util/encoding.hpp"

namespace vantor::relay_client::token_api {
namespace {

using namespace std::chrono_literals;
using test_relay::HttpAnswer;
using test_relay::HttpRequest;
using test_relay::TestRelay;

// Member order matters: the TLS configuration and the URL are initialised from the relay, so it
// has to be declared before them.
struct Fixture {
  rt::Runtime rt;
  TestRelay relay;
  RelayTls tls = *tls::client_config({relay.ca().root_der});
  CanonicalRelayUrl url = *canonical_relay_url(relay.url());

  // Every answer but a silent one ends the exchange itself: the limit only tells a hang.
  ExchangeResult exchange_with(std::string answer, HttpAnswer::End end, Clock::duration limit = 60s) {
    // Installs the answer for the exchange that follows, replacing the one before. The lambda
    // holds copies because the relay calls it later.
    relay.set_token_service([answer, end](const HttpRequest&) {
      HttpAnswer a;
      a.bytes = answer;
      a.end = end;
      return a;
    });
    return rt::block_on(rt, exchange(tls, url, std::nullopt, limit));
  }
};

TEST(TokenExchange, IssueThenRenewWithTheIssuedToken) {
  Fixture f;
  auto issued = rt::block_on(f.rt, issue(f.tls, f.url));
  ASSERT_TRUE(std::holds_alternative<Issued>(issued));
  const auto& token = std::get<Issued>(issued).token;
  EXPECT_EQ(std::get<Issued>(issued).expires_at, 1700000000u);

  // The renewal presents the very bytes just issued, and the relay accepts them. The 32 bytes of
  // 0x01 further down were never issued and are refused.
  auto renewed = rt::block_on(f.rt, renew(f.tls, f.url, SecretBytes(ByteView(token.reveal()))));
  ASSERT_TRUE(std::holds_alternative<Renewed>(renewed));
  EXPECT_EQ(std::get<Renewed>(renewed).expires_at, 1700003600u);

  auto refused = rt::block_on(f.rt, renew(f.tls, f.url, SecretBytes(Bytes(32, 1))));
  EXPECT_TRUE(std::holds_alternative<Refused>(refused));

  auto seen = f.relay.token_requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  // 0xA0 is an empty map in CBOR, the whole body of an issue request.
  EXPECT_EQ(seen[0].body, "\xA0");
  EXPECT_EQ(seen[0].header("host"), f.url.authority);
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].header("authorization"), "Bearer " + base64url_encode(token.reveal()));
  // A renewal is a GET without a body, so it must not announce a length.
  EXPECT_FALSE(seen[1].header("content-length"));
}

// A raw answer, how the connection ends after it, and the result to expect. Status 0 stands for a
// head that could not be read; an incomplete response has an empty body.
struct BodyCase {
  const char* name;
  std::string answer;
  HttpAnswer::End end;
  bool complete;
  std::uint16_t status;
  std::string body;
};

TEST(TokenExchange, ResponseLimits) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/cbor\r\n";
  // Without a length only a clean TLS end proves the body whole, so the same "abc" counts after
  // close_notify and not after a cut. Bytes beyond a declared length are dropped, as with 12 sent
  // for 10, but 1100 bytes are refused although 1000 were declared. A head of some 8000 bytes
  // passes if it ends; 9000 without an end do not.
  const std::vector<BodyCase> cases = {
      {"length reached: the extra bytes are dropped", head + "Content-Length: 10\r\n\r\n0123456789ab",
       HttpAnswer::End::close_notify, true, 200, "0123456789"},
      {"no length, clean end", head + "\r\nabc", HttpAnswer::End::close_notify, true, 200, "abc"},
      {"no length, cut without close_notify", head + "\r\nabc", HttpAnswer::End::abrupt, false, 200, ""},
      {"length not reached", head + "Content-Length: 10\r\n\r\nabc", HttpAnswer::End::close_notify, false, 200, ""},
      {"length above the body limit", head + "Content-Length: 1025\r\n\r\n", HttpAnswer::End::close_notify, false,
       200, ""},
      {"body past the limit", head + "Content-Length: 1000\r\n\r\n" + std::string(1100, 'x'),
       HttpAnswer::End::close_notify, false, 200, ""},
      {"transfer encoding", head + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       HttpAnswer::End::close_notify, false, 200, ""},
      {"head never ends", "HTTP/1.1 200 OK\r\nX: " + std::string(9000, 'y'), HttpAnswer::End::close_notify, false, 0,
       ""},
      {"malformed head", "HTTP/2 200 OK\r\n\r\n", HttpAnswer::End::close_notify, false, 0, ""},
      {"long head that ends", "HTTP/1.1 200 OK\r\nX: " + std::string(8000, 'y') + "\r\nContent-Length: 2\r\n\r\nok",
       HttpAnswer::End::close_notify, true, 200, "ok"},
  };
  Fixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = f.exchange_with(c.answer, c.end);
    // Even a malformed or oversized answer is a Response, marked incomplete, and not a Failure.
    ASSERT_TRUE(std::holds_alternative<Response>(got));
    const auto& r = std::get<Response>(got);
    EXPECT_EQ(r.complete, c.complete);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(std::string(as_text(r.body)), c.body);
  }
}

TEST(TokenExchange, TransportFailures) {
  Fixture f;
  // The relay never answers, so the 300 ms limit ends the exchange. That counts as a network
  // failure, not a TLS one.
  auto silent = f.exchange_with("", HttpAnswer::End::silent, 300ms);
  ASSERT_TRUE(std::holds_alternative<Failure>(silent));
  EXPECT_FALSE(std::get<Failure>(silent).tls);

  // Cut before the blank line that ends the head, there is no response to report. The same cut
  // after a whole head gave an incomplete Response in the table above.
  auto cut = f.exchange_with("HTTP/1.1 200 OK\r\n", HttpAnswer::End::abrupt);
  ASSERT_TRUE(std::holds_alternative<Failure>(cut));

  // A relay whose certificate chains to no root we hold.
  auto untrusted = *tls::client_config({});
  // Issuing reports the refused certificate as an outcome of its own; renewing folds it into
  // Unreachable.
  auto issued = rt::block_on(f.rt, issue(untrusted, f.url));
  EXPECT_TRUE(std::holds_alternative<TlsFailure>(issued));
  auto renewed = rt::block_on(f.rt, renew(untrusted, f.url, SecretBytes(Bytes(32, 1))));
  EXPECT_TRUE(std::holds_alternative<Unreachable>(renewed));
}

}  // namespace
}  // namespace vantor::relay_client::token_api
