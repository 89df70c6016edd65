/*
 * Opens relay connections against a TestRelay and checks what the relay receives and which error
 * each kind of failure yields. Most tests go through one blocking helper that runs
 * connect::connect on a runtime and returns either the connection or a RelayError. The relay
 * records the upgrades that reach it, and a policy installed before an opening decides how it
 * answers. Two tests look at the TLS configuration itself, whose built-in roots join its store
 * only when a connection needs them. The last test goes below connect::connect and steps two
 * io_contexts by hand to fix the order of events.
 */
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <set>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "harness.hpp"
#include "transport/ws_connection.hpp"
#include "util/encoding.hpp"

namespace vantor::relay_client::testing {
namespace {

using test_relay::TestRelay;
using test_relay::UpgradeAnswer;
using test_relay::UpgradeRequest;

// Blocks the calling thread until the opening has a result. The parameters live in this frame for
// all that time, so the coroutine can use them throughout.
Result<RelayConnection, RelayError> open(rt::Runtime& rt, const RelayTls& tls, const RelayTarget& target,
                                         std::vector<std::string> protocols, SendToken send = SendToken::yes,
                                         connect::Clock::duration deadline = connect::OPEN_DEADLINE) {
  return rt::block_on(rt, connect::connect(tls, target, protocols, send, deadline));
}

TEST(RelayConnect, OpensWithTokenAndOfferedProtocols) {
  rt::Runtime rt;
  TestRelay relay;
  auto tls = trusting(relay);
  auto conn = open(rt, tls, target_of(relay, token_of(7)), {"vantor.v2", "vantor.v1"});
  ASSERT_TRUE(conn) << conn.error().fmt();
  EXPECT_EQ(conn->selected, "vantor.v2");
  auto seen = relay.upgrades();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/relay/v1");
  // The header keeps the caller's order, and the relay's choice above is the first one offered.
  EXPECT_EQ(seen[0].protocol_header, "vantor.v2, vantor.v1");
  ASSERT_TRUE(seen[0].authorization);
  const std::string want = "Bearer " + base64url_encode(Bytes(32, 7));
  EXPECT_EQ(*seen[0].authorization, want);
  // 32 bytes are 256 bits, and at 6 bits a character they need 43 characters without padding.
  // "Bearer " adds the other 7.
  EXPECT_EQ(want.size(), 7u + 43u);
}

TEST(RelayConnect, SendsNoTokenUnlessAskedAndKnown) {
  rt::Runtime rt;
  TestRelay relay;
  auto tls = trusting(relay);
  // Two separate reasons for leaving the token out: here the target has one but the caller says
  // no, below the caller says yes but the target has none.
  ASSERT_TRUE(open(rt, tls, target_of(relay, token_of(1)), {"vantor.v1"}, SendToken::no));
  ASSERT_TRUE(open(rt, tls, target_of(relay), {"vantor.v1"}, SendToken::yes));
  for (const auto& up : relay.upgrades()) EXPECT_FALSE(up.authorization);
}

// Every upgrade carries a key of its own, however many one io thread makes in a row.
TEST(RelayConnect, EveryUpgradeSendsAFreshKey) {
  rt::Runtime rt;
  test_relay::Options opts;
  opts.tls = false;
  TestRelay relay(opts);
  auto tls = tls::client_config({});
  ASSERT_TRUE(tls);
  constexpr std::size_t UPGRADES = 300;
  // The openings run one after another on the same runtime, which is where a repeated key would
  // show.
  for (std::size_t i = 0; i < UPGRADES; ++i) ASSERT_TRUE(open(rt, *tls, target_of(relay), {"vantor.v1"})) << i;
  const auto sent = relay.upgrade_keys();
  ASSERT_EQ(sent.size(), UPGRADES);
  const std::set<std::string> keys(sent.begin(), sent.end());
  // The set folds equal keys together, so it keeps all 300 entries only if no key occurred twice.
  EXPECT_EQ(keys.size(), UPGRADES);
}

TEST(RelayConnect, PlainWebSocketToLoopback) {
  rt::Runtime rt;
  test_relay::Options opts;
  opts.tls = false;
  TestRelay relay(opts);
  auto tls = tls::client_config({});
  ASSERT_TRUE(tls);
  auto conn = open(rt, *tls, target_of(relay), {"vantor.v1"});
  ASSERT_TRUE(conn) << conn.error().fmt();
  EXPECT_EQ(conn->selected, "vantor.v1");
}

TEST(RelayConnect, CertificateMustChainToAKnownRoot) {
  rt::Runtime rt;
  TestRelay relay;
  // Without an extra root the store has only the built-in ones, and the test relay's own CA is not
  // among them.
  auto builtin_only = tls::client_config({});
  ASSERT_TRUE(builtin_only);
  auto conn = open(rt, *builtin_only, target_of(relay), {"vantor.v1"});
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error(), RelayError::Tls());
  EXPECT_EQ(conn.error().fmt(), "the TLS handshake with the relay failed");

  // A root made for another relay does not help either.
  TestRelay other;
  auto wrong = tls::client_config({other.ca().root_der});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(open(rt, *wrong, target_of(relay), {"vantor.v1"}).error(), RelayError::Tls());
}

TEST(RelayTlsConfig, BuiltInRootsAndRefusedExtraRoot) {
  // A lower bound rather than an exact count, so the root list can change without touching this
  // test.
  EXPECT_GT(tls::builtin_root_count(), 100u);
  // These bytes do not parse as a certificate. The configuration itself is refused before any
  // connection exists, and the error is of kind Unreachable with a text, not Tls.
  auto bad = tls::client_config({Bytes{0x30, 0x03, 0x02, 0x01}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, RelayError::Kind::Unreachable);
  EXPECT_FALSE(bad.error().text.empty());
}

// Both OpenSSL calls return pointers that the context still owns, so nothing is freed here.
std::size_t roots_in_store(const RelayTls& t) {
  X509_STORE* store = SSL_CTX_get_cert_store(t.connector->native_handle());
  return static_cast<std::size_t>(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)));
}

TEST(RelayTlsConfig, BuiltInRootsJoinOnceAtTheFirstConnection) {
  rt::Runtime rt;
  TestRelay relay;
  auto tls = trusting(relay);
  EXPECT_EQ(roots_in_store(tls), 1u);  // the extra root only, until a connection needs the rest
  ASSERT_TRUE(open(rt, tls, target_of(relay), {"vantor.v1"}));
  const std::size_t all = roots_in_store(tls);
  EXPECT_EQ(all, 1u + tls::builtin_root_count());

  // Later and concurrent callers add nothing twice.
  std::vector<std::thread> callers;
  // The connection above has already brought the roots in, so these threads all find the work
  // done. They borrow tls by reference and are joined before the store is counted again.
  for (int i = 0; i < 4; ++i) callers.emplace_back([&tls] { tls::ensure_builtin_roots(tls); });
  for (auto& c : callers) c.join();
  EXPECT_EQ(roots_in_store(tls), all);
  ASSERT_TRUE(open(rt, tls, target_of(relay), {"vantor.v1"}));
  EXPECT_EQ(roots_in_store(tls), all);
}

// An upgrade answer with the error expected for it, checked both as a value and as the text shown
// to users. The deadline comes last so that a case can leave it out.
struct UpgradeCase {
  const char* name;
  UpgradeAnswer answer;
  RelayError want;
  std::string text;
  // Short only where the deadline is the answer awaited: an answer that comes gets all
  // the time a busy machine takes to deliver it.
  connect::Clock::duration deadline = connect::OPEN_DEADLINE;
};

UpgradeAnswer answer_status(unsigned status) { return {UpgradeAnswer::Kind::status, status, {}}; }
// Changes only the subprotocol and leaves the other fields at their defaults; nullopt gives an
// answer that selects none.
UpgradeAnswer answer_protocol(std::optional<std::string> protocol) {
  UpgradeAnswer a;
  a.protocol = std::move(protocol);
  return a;
}

TEST(RelayConnect, UpgradeFailures) {
  const std::string not_offered = "the relay selected a subprotocol that was not offered";
  std::vector<UpgradeCase> cases;
  cases.push_back({"401", answer_status(401), RelayError::HttpStatus(401),
                   "the relay refused the connection with HTTP 401"});
  cases.push_back({"503", answer_status(503), RelayError::HttpStatus(503),
                   "the relay refused the connection with HTTP 503"});
  // Subprotocol names are compared exactly: "Vantor.V1" does not match the offered "vantor.v1",
  // and selecting nothing is refused with the same error.
  cases.push_back({"other letter case", answer_protocol("Vantor.V1"), RelayError::Protocol(not_offered),
                   "relay protocol violation: " + not_offered});
  cases.push_back({"no subprotocol", answer_protocol(std::nullopt), RelayError::Protocol(not_offered),
                   "relay protocol violation: " + not_offered});
  cases.push_back({"never answers", UpgradeAnswer{UpgradeAnswer::Kind::silent, 0, {}}, RelayError::Timeout(),
                   "the relay did not answer in time", 300ms});
  rt::Runtime rt;
  TestRelay relay;
  auto tls = trusting(relay);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The policy keeps its own copy of the answer, because it stays installed in the relay after
    // this round of the loop. It must be set before the opening it is meant for.
    relay.set_upgrade_policy([a = c.answer](const UpgradeRequest&) { return a; });
    auto conn = open(rt, tls, target_of(relay), {"vantor.v1"}, SendToken::yes, c.deadline);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error(), c.want);
    EXPECT_EQ(conn.error().fmt(), c.text);
  }
}

// A token the relay rejects surfaces as the plain HTTP status, 401, just like a status answered by
// a policy.
TEST(RelayConnect, RelayRequiringATokenRefusesAWrongOne) {
  rt::Runtime rt;
  test_relay::Options opts;
  opts.required_token = Bytes(32, 9);
  TestRelay relay(opts);
  auto tls = trusting(relay);
  EXPECT_EQ(open(rt, tls, target_of(relay, token_of(8)), {"vantor.v1"}).error(), RelayError::HttpStatus(401));
  EXPECT_TRUE(open(rt, tls, target_of(relay, token_of(9)), {"vantor.v1"}));
}

TEST(RelayConnect, RefusedBeforeAnyConnection) {
  rt::Runtime rt;
  auto tls = tls::client_config({});
  ASSERT_TRUE(tls);
  struct Case {
    std::string url;
    std::vector<std::string> protocols;
    RelayError want;
  };
  // The addresses are well formed up to the part under test, and the error is InvalidUrl rather
  // than Unreachable, so the check comes before any connecting. The last case has a good URL: a
  // line break in a subprotocol would end the header line that carries it, and it is reported
  // under the same kind.
  const Case cases[] = {
      {"https://127.0.0.1:1/", {"vantor.v1"}, RelayError::InvalidUrl("the scheme must be wss://")},
      {"wss://127.0.0.1:1/?q", {"vantor.v1"}, RelayError::InvalidUrl("a query is not allowed")},
      {"wss://127.0.0.1:1", {"vantor.v1\n"}, RelayError::InvalidUrl("bad subprotocol")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = open(rt, *tls, RelayTarget{c.url, std::nullopt}, c.protocols);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want);
  }
}

TEST(RelayConnect, ClosedPortIsUnreachable) {
  rt::Runtime rt;
  auto tls = tls::client_config({});
  ASSERT_TRUE(tls);
  std::uint16_t port;
  {
    TestRelay gone;  // a port that was just in use and is now closed
    port = gone.port();
  }
  auto got = open(rt, *tls, RelayTarget{"ws://127.0.0.1:" + std::to_string(port), std::nullopt}, {"vantor.v1"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, RelayError::Kind::Unreachable);
  // Only the prefix is compared, since the rest of the text depends on the system's own error.
  EXPECT_TRUE(got.error().fmt().starts_with("cannot reach the relay: ")) << got.error().fmt();
}


// An opening runs on a strand of its own and goes on when its caller gives up; the
// caller then lets go of its TLS configuration while the opening has yet to build its
// TLS stream from it. Two io_contexts run by hand hold the opening back until then.
TEST(RelayConnect, AnOpeningItsCallerLeftStillHasItsTlsConfiguration) {
  namespace asio = boost::asio;
  namespace ws = transport::ws;
  TestRelay relay;
  // Neither context has a thread, so each side advances only when the test polls or runs it.
  asio::io_context caller, opening;
  ws::ClientOptions opts;
  opts.host = "127.0.0.1";
  opts.port = relay.port();
  opts.host_header = "127.0.0.1:" + std::to_string(relay.port());
  opts.target = "/relay/v1";
  opts.headers.emplace_back("Sec-WebSocket-Protocol", "vantor.v1");
  opts.deadline = ws::Clock::now() + 30s;
  opts.tls = trusting(relay).connector;  // the only share outside the opening

  // Empty means the call has not finished; once set, it holds either an opened connection or an
  // error.
  std::optional<Result<ws::Opened, ws::WsError>> got;
  asio::cancellation_signal give_up;
  // The coroutine reaches got and opening through this closure's captures, so the closure must
  // outlive it. It does, as a local that stays until the test ends.
  auto call = [&](ws::ClientOptions o) -> asio::awaitable<void> {
    auto r = co_await ws::open_client(opening.get_executor(), std::move(o));
    got.emplace(std::move(r));
  };
  asio::co_spawn(caller, call(std::move(opts)), asio::bind_cancellation_slot(give_up.slot(), [](std::exception_ptr) {}));
  // Runs the caller until it waits for the opening. The opening's work is queued on a context
  // nobody has run yet, so no result can be there.
  caller.poll();
  ASSERT_FALSE(got);
  give_up.emit(asio::cancellation_type::terminal);
  caller.run();  // the caller ends, and with it its share of the configuration
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().kind, ws::WsError::Kind::cancelled);

  // Now the opening connects, shakes hands and upgrades on what it owns.
  opening.run_for(30s);
  // The caller was told cancelled long before, yet exactly one upgrade still reaches the relay.
  // That takes a completed TLS handshake, so the configuration was alive when the stream was
  // built.
  EXPECT_EQ(relay.upgrades().size(), 1u);
}

}  // namespace
}  // namespace vantor::relay_client::testing
