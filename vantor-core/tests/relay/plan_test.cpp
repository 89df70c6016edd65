/*
 * Checks how a stored relay configuration becomes the plan of relays to listen on, each with an
 * access token and a sorted list of rendezvous tokens. Plan entries are keyed by URL and supplying
 * peer together, so one URL may appear once as our own relay and again as a peer's. The expected
 * token lists are derived here with the same rendezvous function and compared in order. The relay
 * key and the record of confirmed hosts are checked separately at the end.
 */
#include "engine/relay/plan.hpp"

#include <gtest/gtest.h>

#include "config_fixture.hpp"

namespace vantor::engine::relay {
namespace {

using namespace relay_testing;
constexpr std::uint64_t HOUR = 491000;

// Copies the secret out so that it can be compared with a plain byte string.
Bytes bytes_of(const SecretBytes& s) { return Bytes(s.reveal().begin(), s.reveal().end()); }

// Fails only when a token is less than the one before it, so equal neighbours pass. The hour 0
// test relies on that.
bool sorted_ascending(const TokenList& t) {
  for (std::size_t i = 1; i < t.size(); ++i)
    if (token_less(t[i], t[i - 1])) return false;
  return true;
}

// The tokens this device (`own`) registers for one peer, sorted.
TokenList sorted_tokens_for(const std::string& own, const std::string& peer, std::uint8_t key_fill) {
  // The order of the ids matters to the caller: ours comes first, as these are the tokens we
  // register and not those the peer would.
  auto t = rendezvous_tokens(own, peer, Bytes(32, key_fill), HOUR);
  std::sort(t.begin(), t.end(), token_less);
  return t;
}

// Compares position by position, so both lists must already be sorted the same way.
bool same_tokens(const TokenList& a, const TokenList& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!ct_equal(a[i].reveal(), b[i].reveal())) return false;
  return true;
}

// A missing key gives an empty static entry instead of dereferencing the end iterator. An empty
// token list therefore does not prove that the entry exists; the tests also check the access token
// or the plan's size.
const PlanEntry& entry(const ListenPlan& plan, std::string url, std::optional<std::string> by = std::nullopt) {
  static const PlanEntry none;
  auto it = plan.find(RelayKey{std::move(url), std::move(by)});
  return it == plan.end() ? none : it->second;
}

TEST(ListenPlan, ConfiguredRelaysAreListenedOnEvenWithoutPeers) {
  const auto own = id_of(1);
  store::RelayConfiguration c;
  c.relays.push_back(own_relay("wss://a.example", 0xa1));
  c.relays.push_back(own_relay("wss://b.example", 0xb1, true, true));
  c.peer_relays.push_back(supplied_relay(id_of(2), "wss://peer.example", 0xc1));  // no key: not listened on
  auto plan = listen_tokens(own, c, HOUR);
  // Only the two configured relays are planned. Having no rendezvous keys leaves their token lists
  // empty but does not remove them.
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(bytes_of(entry(plan, "wss://a.example").access_token), Bytes(32, 0xa1));
  EXPECT_EQ(bytes_of(entry(plan, "wss://b.example").access_token), Bytes(32, 0xb1));
  EXPECT_TRUE(entry(plan, "wss://a.example").tokens.empty());
  EXPECT_TRUE(entry(plan, "wss://b.example").tokens.empty());
}

TEST(ListenPlan, ConfiguredRelaysGetEveryPeersTokensSortedAndSuppliedOnesOnlyTheSuppliers) {
  const auto own = id_of(1);
  const std::string p2 = id_of(2), p3 = id_of(3), p4 = id_of(4), p5 = id_of(5);
  store::RelayConfiguration c;
  c.relays.push_back(own_relay("wss://a.example", 0xa1));
  c.relays.push_back(own_relay("wss://b.example", 0xb1));
  c.rendezvous_keys.push_back(key_of(p2, 0x22));
  c.rendezvous_keys.push_back(key_of(p3, 0x33));
  c.rendezvous_keys.push_back(key_of(p4, 0x44));
  // p3 supplies our own URL; p5 supplies one but holds no key.
  c.peer_relays.push_back(supplied_relay(p3, "wss://a.example", 0xc3));
  c.peer_relays.push_back(supplied_relay(p5, "wss://p5.example", 0xc5));
  auto plan = listen_tokens(own, c, HOUR);
  // Two entries are our own relays and the third is p3's. The relay from p5 drops out because no
  // rendezvous key is held for p5.
  ASSERT_EQ(plan.size(), 3u);

  TokenList all;
  // Builds the expected list for our own relays: three tokens for each of three peers, nine in
  // all, sorted again as one list because sorting per peer is not enough.
  for (auto [p, fill] : {std::pair{p2, 0x22}, std::pair{p3, 0x33}, std::pair{p4, 0x44}}) {
    for (auto& t : sorted_tokens_for(own, p, static_cast<std::uint8_t>(fill))) all.push_back(t);
  }
  std::sort(all.begin(), all.end(), token_less);
  for (const char* url : {"wss://a.example", "wss://b.example"}) {
    SCOPED_TRACE(url);
    const auto& e = entry(plan, url);
    ASSERT_EQ(e.tokens.size(), 9u);
    EXPECT_TRUE(sorted_ascending(e.tokens));
    EXPECT_TRUE(same_tokens(e.tokens, all));
  }
  // Same URL as our own relay, but the supplier in the key keeps this entry apart. It carries p3's
  // access token and p3's three tokens only.
  const auto& supplied = entry(plan, "wss://a.example", p3);
  EXPECT_EQ(bytes_of(supplied.access_token), Bytes(32, 0xc3));
  EXPECT_TRUE(same_tokens(supplied.tokens, sorted_tokens_for(own, p3, 0x33)));
  // The supplied relay at the same URL must not have replaced our own access token.
  EXPECT_EQ(bytes_of(entry(plan, "wss://a.example").access_token), Bytes(32, 0xa1));
}

TEST(ListenPlan, TokensAreNotDeduplicated) {
  // At hour 0 each peer's list holds hour 0 twice; the plan keeps both copies.
  const auto own = id_of(1);
  store::RelayConfiguration c;
  c.relays.push_back(own_relay("wss://a.example", 0xa1));
  c.rendezvous_keys.push_back(key_of(id_of(2), 0x22));
  auto plan = listen_tokens(own, c, 0);
  const auto& tokens = entry(plan, "wss://a.example").tokens;
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_TRUE(sorted_ascending(tokens));
  // Sorting puts the two copies of hour 0 side by side, so among three tokens exactly one
  // neighbouring pair is equal.
  int equal_neighbours = 0;
  for (std::size_t i = 1; i < tokens.size(); ++i) equal_neighbours += ct_equal(tokens[i].reveal(), tokens[i - 1].reveal());
  EXPECT_EQ(equal_neighbours, 1);
}

TEST(ListenPlan, ALaterInsertUnderTheSameKeyReplacesTheEntry) {
  const auto own = id_of(1);
  store::RelayConfiguration c;
  c.relays.push_back(own_relay("wss://a.example", 0xa1));
  // Same URL and no supplier, so both relays fall on one key and the one later in the list, 0xa2,
  // is kept.
  c.relays.push_back(own_relay("wss://a.example", 0xa2));
  auto plan = listen_tokens(own, c, HOUR);
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(bytes_of(entry(plan, "wss://a.example").access_token), Bytes(32, 0xa2));
}

TEST(RelayKey, EqualOnlyWithTheSameUrlBytesAndSupplier) {
  const RelayKey own{"wss://a.example", std::nullopt};
  EXPECT_EQ(own, (RelayKey{"wss://a.example", std::nullopt}));
  // The key compares bytes and does no normalising, so a host in another letter case is a
  // different relay here.
  EXPECT_NE(own, (RelayKey{"wss://A.example", std::nullopt}));
  EXPECT_NE(own, (RelayKey{"wss://a.example", "p"}));
  EXPECT_NE((RelayKey{"wss://a.example", "p"}), (RelayKey{"wss://a.example", "q"}));
}

TEST(ConfirmedRelays, ReportsAHostOnceAndKnowsItsConfirmedHosts) {
  ConfirmedRelays hosts({"wss://ok.example"});
  EXPECT_TRUE(hosts.contains("wss://ok.example"));
  EXPECT_FALSE(hosts.contains("wss://other.example"));
  // The result tells whether this is the first report of the host, so a caller can raise it once
  // and stay quiet afterwards.
  EXPECT_TRUE(hosts.report("wss://other.example"));
  EXPECT_FALSE(hosts.report("wss://other.example"));
  EXPECT_TRUE(hosts.report("wss://third.example:444"));
  EXPECT_FALSE(hosts.contains("wss://other.example"));  // reporting does not confirm
}

}  // namespace
}  // namespace vantor::engine::relay
