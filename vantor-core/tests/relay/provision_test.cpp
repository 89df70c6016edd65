// Provisioning a relay from its token service on loopback: the outcome of every
// answer, the refusals that need no traffic, the single flight and what is stored.
#include "engine/provision/provision.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "protocol/cbor.hpp"
#include "relay_fixture.hpp"
#include "store/provisioned.hpp"

namespace vantor::engine::provision {
namespace {

using namespace relay_testing;
namespace cbor = protocol::cbor;
namespace token_api = relay_client::token_api;
using test_relay::HttpAnswer;

// Builds a token service answer as a CBOR map. Key 1 holds either a reason number or the token
// bytes, and key 2 the retry hint or the expiry time. Callers give only one of the two forms for
// key 1, because giving both would put the key in twice. The content type can be changed
// separately from the body.
HttpAnswer cbor_body(unsigned status, std::optional<std::uint64_t> k1, std::optional<Bytes> k1_bytes,
                     std::optional<std::uint64_t> k2, std::string_view type = "application/cbor") {
  cbor::Map m;
  if (k1) m.push_back({1, cbor::Value::from_u64(*k1)});
  if (k1_bytes) m.push_back({1, cbor::Value::from_bytes(std::move(*k1_bytes))});
  if (k2) m.push_back({2, cbor::Value::from_u64(*k2)});
  return HttpAnswer::with_body(status, type, cbor::to_bytes(cbor::Value::from_map(std::move(m))));
}

// Runs requests to their end on the test's thread and looks at the database directly, so that what
// was stored is checked apart from what was answered.
struct Provisioning : World {
  ProvisionAnswer provision(const std::string& url) { return rt::block_on(rt, provision_relay(ctx, url)); }
  // Returns the first column of the first row, so the query must give at least one row with a
  // value that is not null. A count does so even for an empty table. The lock lasts only for this
  // call.
  std::int64_t count(const std::string& sql) {
    auto held = db.lock();
    auto st = (*held)->connection.prepare(sql);
    EXPECT_TRUE(st && st->step());
    return *st->column_int64(0);
  }
  std::string text(const std::string& sql) {
    auto held = db.lock();
    auto st = (*held)->connection.prepare(sql);
    EXPECT_TRUE(st && st->step());
    return *st->column_text(0);
  }
};

TEST(ProvisionOutcomes, EveryTokenServiceAnswerMapsToItsOutcome) {
  // Calls the mapping alone, with no relay involved. The retry hint of 5 has no influence on the
  // outcome, and Failed becomes unsupported whether or not its flag is set.
  struct Case { const char* name; token_api::IssueOutcome answer; ProvisionOutcome want; };
  const Case cases[] = {
      {"rate limited", token_api::RateLimited{5}, ProvisionOutcome::rate_limited},
      {"busy", token_api::Busy{5}, ProvisionOutcome::busy},
      {"issuance off", token_api::IssuanceOff{5}, ProvisionOutcome::issuance_off},
      {"overloaded", token_api::Overloaded{5}, ProvisionOutcome::overloaded},
      {"unexpected", token_api::Failed{false}, ProvisionOutcome::unsupported},
      {"not found", token_api::Failed{true}, ProvisionOutcome::unsupported},
      {"unreachable", token_api::Unreachable{}, ProvisionOutcome::unreachable},
      {"TLS", token_api::TlsFailure{}, ProvisionOutcome::tls_failure},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome_of(c.answer), c.want) << c.name;
}

TEST(ProvisionOutcomes, TheRelaysAnswersOverTheWire) {
  // Status and reason decide together: reason 3 means busy with 503 but is unsupported with 429. A
  // token must be exactly 32 bytes, so 31 and 33 both fail, and a correct CBOR body is still
  // turned down under another content type.
  struct Case { const char* name; HttpAnswer answer; ProvisionOutcome want; };
  const Case cases[] = {
      {"429 reason 1", cbor_body(429, 1, std::nullopt, 30), ProvisionOutcome::rate_limited},
      {"429 reason 4", cbor_body(429, 4, std::nullopt, 30), ProvisionOutcome::busy},
      {"503 reason 3", cbor_body(503, 3, std::nullopt, 30), ProvisionOutcome::busy},
      {"503 reason 2", cbor_body(503, 2, std::nullopt, 30), ProvisionOutcome::issuance_off},
      {"503 reason 5", cbor_body(503, 5, std::nullopt, 30), ProvisionOutcome::overloaded},
      {"429 reason 3", cbor_body(429, 3, std::nullopt, 30), ProvisionOutcome::unsupported},
      {"429 without a CBOR body", HttpAnswer::with_body(429, "text/plain", as_bytes("slow")),
       ProvisionOutcome::unsupported},
      {"404", HttpAnswer::with_body(404, "text/plain", as_bytes("no")), ProvisionOutcome::unsupported},
      {"201 with 31 bytes", cbor_body(201, std::nullopt, Bytes(31, 1), 5), ProvisionOutcome::unsupported},
      {"201 with 33 bytes", cbor_body(201, std::nullopt, Bytes(33, 1), 5), ProvisionOutcome::unsupported},
      {"201 not CBOR", cbor_body(201, std::nullopt, Bytes(32, 1), 5, "text/plain"), ProvisionOutcome::unsupported},
  };
  Provisioning w;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = std::make_shared<HttpAnswer>(c.answer);
    w.relay.set_token_service([answer](const test_relay::HttpRequest&) { return *answer; });
    auto got = w.provision(w.relay.url());
    // A refusal by the relay is still an answer with an outcome. The error side of the result is
    // kept for requests that are turned down before any exchange.
    ASSERT_TRUE(got);
    EXPECT_EQ(got->outcome, c.want);
    EXPECT_FALSE(got->relay);
    // An unsuccessful exchange must leave no row behind, or the next request could be answered
    // from the store.
    EXPECT_EQ(w.count("SELECT count(*) FROM relays"), 0);
  }
  // One request per case: a refused attempt is not repeated by itself, and an earlier refusal does
  // not hold back the next request for the same relay.
  EXPECT_EQ(w.relay.token_requests().size(), std::size(cases));
  const auto req = w.relay.token_requests().front();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/relay/v1/token");
}

TEST(Provisioning, AnIssuedTokenIsStoredUnderTheNormalisedUrlAndWakesTheRefresh) {
  Provisioning w;
  w.relay.set_token_service([](const test_relay::HttpRequest&) {
    // An expiry at the top of the unsigned range does not fit the database's signed 64-bit column,
    // so storing it has to limit the value.
    return cbor_body(201, std::nullopt, Bytes(32, 0x31), std::numeric_limits<std::uint64_t>::max());
  });
  // The trailing slash must be gone from both the answer and the stored row, otherwise one relay
  // could be stored under two URLs.
  auto got = w.provision(w.relay.url() + "/");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->outcome, ProvisionOutcome::registered);
  ASSERT_TRUE(got->relay);
  EXPECT_EQ(got->relay->url, w.relay.url());
  EXPECT_FALSE(got->relay->shared);
  EXPECT_FALSE(got->relay->supplied_by);
  // Provisioning only stores the relay, so no connection exists yet when the answer is made.
  EXPECT_EQ(got->relay->connection, protocol::api::RelayConnection::not_connected);
  EXPECT_EQ(got->relay->provision_state, ProvisionState::ok);
  EXPECT_EQ(w.count("SELECT count(*) FROM relays WHERE provisioned = 1 AND shared = 0"), 1);
  EXPECT_EQ(w.text("SELECT url FROM relays"), w.relay.url());
  // 2^64 - 1 was limited to 2^63 - 1. A plain conversion would have given -1, a token long
  // expired.
  EXPECT_EQ(w.count("SELECT token_expires_at FROM relays"), std::numeric_limits<std::int64_t>::max());
  {
    // The lock is confined to this block because the next provision call needs the same database.
    auto held = w.db.lock();
    // The outer layer tells whether the lookup worked and the inner one whether a token was found,
    // so both are checked before use.
    auto token = store::relay_token(**held, w.relay.url());
    ASSERT_TRUE(token && *token);
    EXPECT_EQ(Bytes((*token)->reveal().begin(), (*token)->reveal().end()), Bytes(32, 0x31));
  }
  // Exactly one wake is queued, which is how the refresh learns of the new relay.
  EXPECT_EQ(w.ctx->wake->inbox().size(), 1u);

  // Asked again in another form: answered from the store, without the token service.
  auto again = w.provision(w.relay.url());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->outcome, ProvisionOutcome::registered);
  EXPECT_EQ(w.relay.token_requests().size(), 1u);
}

TEST(Provisioning, RefusalsNeedNoTraffic) {
  Provisioning w;
  // Stored through the fixture as a relay whose token was typed in, for the last case below.
  w.add_relay("wss://typed.example", Bytes(32, 1));
  // An empty `error` marks a URL that is accepted as a request but answered with the outcome
  // unsupported. The other cases fail as invalid parameters with the given text.
  struct Case { const char* name; std::string url; std::optional<std::string> error; };
  const Case cases[] = {
      {"query", "wss://r.example/?a=1", std::string(URL_FORM_TEXT)},
      {"fragment", "wss://r.example#x", std::string(URL_FORM_TEXT)},
      {"plain ws", "ws://r.example", std::string(URL_FORM_TEXT)},
      {"scheme alone", "wss://", std::string(URL_FORM_TEXT)},
      {"at sign", "wss://user@r.example", std::string(NOT_A_RELAY_URL_TEXT)},
      {"percent sign", "wss://r%41.example", std::string(NOT_A_RELAY_URL_TEXT)},
      {"backslash", "wss://r.example\\x", std::string(NOT_A_RELAY_URL_TEXT)},
      {"a path below the origin", "wss://r.example/relay/v1", std::nullopt},
      {"a typed relay", "wss://TYPED.example/", std::string(TYPED_RELAY_TEXT)},
  };
  // Three kinds of refusal are told apart: a URL of the wrong form, one with characters not
  // accepted in a relay URL, and a relay that already has a typed token. The last is found
  // although the case and slash differ, so the comparison is made on the normalised URL.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = w.provision(c.url);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, protocol::ErrorCode::IpcInvalidParams);
      EXPECT_EQ(got.error().message, *c.error);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->outcome, ProvisionOutcome::unsupported);
      EXPECT_FALSE(got->relay);
    }
  }
  EXPECT_TRUE(w.relay.token_requests().empty());

  // A browser host that does not keep relay tokens is refused by policy, even for a URL that is
  // otherwise fine.
  w.ctx->host_kind = engine::relay::HostKind::browser;
  w.ctx->keeps_relay_tokens = [] { return false; };
  auto refused = w.provision(w.relay.url());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, protocol::ErrorCode::PolicyDenied);
  EXPECT_EQ(refused.error().message, NO_RELAY_TOKENS_TEXT);
}

TEST(Provisioning, ConcurrentRequestsForOneRelayShareOneExchange) {
  Provisioning w;
  w.relay.set_token_service([](const test_relay::HttpRequest&) {
    // Long enough for the second request to find the first one's attempt.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return cbor_body(201, std::nullopt, Bytes(32, 0x32), 1900000000);
  });
  // Each request gets its own strand, so the second can start while the first is still waiting for
  // the token service.
  auto first = boost::asio::co_spawn(w.rt.make_strand(), provision_relay(w.ctx, w.relay.url()), boost::asio::use_future);
  // The extra slash shows that a running attempt is found by the normalised URL, not by the text
  // the caller gave.
  auto second =
      boost::asio::co_spawn(w.rt.make_strand(), provision_relay(w.ctx, w.relay.url() + "/"), boost::asio::use_future);
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->outcome, ProvisionOutcome::registered);
  EXPECT_EQ(b->outcome, ProvisionOutcome::registered);
  // One exchange and one row serve both callers, and both are told registered.
  EXPECT_EQ(w.relay.token_requests().size(), 1u);
  EXPECT_EQ(w.count("SELECT count(*) FROM relays"), 1);
  // The finished attempt must have been taken out of the map, as an entry left behind would stand
  // for an exchange that no longer runs.
  EXPECT_TRUE(w.ctx->refresh_map->in_flight.lock_ignoring_poison()->empty());
}

}  // namespace
}  // namespace vantor::engine::provision
