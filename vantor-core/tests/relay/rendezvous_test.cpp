/*
 * Pins down how rendezvous tokens are derived and shows that two devices arrive at the same one
 * independently. A token comes from the pair's shared key, a direction byte worked out from the
 * two ids, and the hour. The listening side registers tokens for three hours while the dialling
 * side computes one. The tests first fix each ingredient against known values, then bring both
 * sides together through dial_token_at. Other cases cover which relays a dialler tries and when it
 * has no target.
 */
#include "engine/relay/rendezvous.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "config_fixture.hpp"
#include "util/encoding.hpp"

namespace vantor::engine::relay {
namespace {

using namespace relay_testing;
constexpr auto MAX_HOUR = std::numeric_limits<std::uint64_t>::max();

Bytes key_0_to_31() {
  Bytes k(32);
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

std::string hex_of(const RendezvousToken& t) { return hex_encode(t.reveal()); }

// Expected values from an independent keyed BLAKE2s-256 (Python's hashlib.blake2s with
// key=...) over "vantor/relay-rv/v1.00" || direction || hour as 8 bytes big-endian.
TEST(RendezvousToken, MatchesAnIndependentKeyedBlake2s) {
  struct Case { const char* name; Bytes key; std::uint8_t dir; std::uint64_t hour; const char* want; };
  const Case cases[] = {
      {"hour 0, direction 1", key_0_to_31(), 1, 0, "b4f3ddb9820529eba41934f4f6d7a342b185467f3590d52415a1793d07e2ba0a"},
      {"hour 0, direction 0", key_0_to_31(), 0, 0, "be010653e3d2d4a3f113da0d79be508562c462ed4fdcab9aefc7829da8c3fec6"},
      {"hour 1", key_0_to_31(), 1, 1, "82fb3d12cdd01cd3fcd57eaf841c301ccc7f66a851ed2700923f1dadb672a658"},
      {"a 2026 hour", key_0_to_31(), 1, 491000, "24e38a1a1c5a1fa38ff9dcafbf730b7dca992f64a43f6604a426b8ed96dc1386"},
      {"a 2026 hour, direction 0", key_0_to_31(), 0, 491000,
       "f559b36d973c72109ad46d5dedeedd8958ed717c83dde0c43b000a6a79168063"},
      {"largest hour", key_0_to_31(), 1, MAX_HOUR, "0e1e821e56b8d89c9e2a7b09d88d502cd8b4564187a7d6a464bd599db872304d"},
      {"16-byte key", Bytes(16, 0xa5), 1, 491000, "1b515ec0897413dd957e9d1cb24a09303cda6fe3aed0b5297938d1332f2c4eec"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = rendezvous_token(c.key, c.dir, c.hour);
    ASSERT_TRUE(t);
    EXPECT_EQ(hex_of(*t), c.want);
  }
}

// One byte to either side of the accepted range; the table above covers both ends, 16 and 32.
TEST(RendezvousToken, RefusesKeysOutside16To32Bytes) {
  EXPECT_FALSE(rendezvous_token(Bytes(15, 1), 1, 5));
  EXPECT_FALSE(rendezvous_token(Bytes(33, 1), 1, 5));
}

TEST(RendezvousTokens, ListensOnThePreviousCurrentAndNextHour) {
  const auto k = key_0_to_31();
  struct Case { const char* name; std::uint64_t hour; std::array<const char*, 3> want; };
  const Case cases[] = {
      {"middle", 491000,
       {"aed19660b1f81371353929e61aa10b5b24db01ce90d7aea363c99468fc580074",
        "24e38a1a1c5a1fa38ff9dcafbf730b7dca992f64a43f6604a426b8ed96dc1386",
        "343aaab9bf67fd4a8c1532ac4943223b7c19f8096f11137788e4893c79a795fe"}},
      {"hour 0 twice, then hour 1", 0,
       {"b4f3ddb9820529eba41934f4f6d7a342b185467f3590d52415a1793d07e2ba0a",
        "b4f3ddb9820529eba41934f4f6d7a342b185467f3590d52415a1793d07e2ba0a",
        "82fb3d12cdd01cd3fcd57eaf841c301ccc7f66a851ed2700923f1dadb672a658"}},
      {"the last hour saturates", MAX_HOUR,
       {"799e6d5da3098aa514268bb0d93a63883674a50425eeee5ff1ca91b3a72ae21c",
        "0e1e821e56b8d89c9e2a7b09d88d502cd8b4564187a7d6a464bd599db872304d",
        "0e1e821e56b8d89c9e2a7b09d88d502cd8b4564187a7d6a464bd599db872304d"}},
  };
  // Neighbouring hours are clamped instead of wrapping. Hour 0 gives hours 0, 0 and 1, and the
  // largest hour gives max - 1, max and max, so the list keeps three entries at the price of a
  // duplicate.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "b" >= "a": this device listens with direction byte 1.
    auto got = rendezvous_tokens("b", "a", k, c.hour);
    ASSERT_EQ(got.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(hex_of(got[i]), c.want[i]) << i;
  }
  // A key that cannot make a token yields an empty list, not an error, so such a peer adds nothing
  // to a set.
  EXPECT_TRUE(rendezvous_tokens("b", "a", Bytes(8, 1), 7).empty());
}

TEST(RendezvousTokens, DirectionByteComparesIdsAsUnsignedBytes) {
  struct Case { std::string listener, dialer; std::uint8_t want; };
  // The byte is 1 when the listener's id is greater than or equal to the dialler's. The 0xff and
  // 0x01 pairs would come out the other way round if the bytes were compared as signed, and a
  // prefix such as "ab" sorts before "abc".
  const Case cases[] = {
      {"abc", "abc", 1}, {"abd", "abc", 1}, {"abc", "abd", 0},
      {"ab", "abc", 0},  {"abc", "ab", 1},  {"\xff", "\x01", 1}, {"\x01", "\xff", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(direction_byte(c.listener, c.dialer), c.want) << c.listener << " / " << c.dialer;
}

TEST(RendezvousHour, IsUnixSecondsOverThreeThousandSixHundred) {
  // A clock before 1970 is held at hour 0; converting a negative value to unsigned would give a
  // huge hour instead.
  EXPECT_EQ(rendezvous_hour(-1), 0u);
  EXPECT_EQ(rendezvous_hour(3599), 0u);
  EXPECT_EQ(rendezvous_hour(3600), 1u);
  EXPECT_EQ(rendezvous_hour(1767571200), 490992u);
}

// Two devices of a pair: A listens, B dials A through A's relay.
struct Pair {
  std::array<std::uint8_t, 32> a_key = static_key(0x11), b_key = static_key(0x22);
  std::string a = id_of(0x11), b = id_of(0x22);
  Bytes shared = Bytes(32, 0x77);

  store::RelayConfiguration b_config() const {
    store::RelayConfiguration c;
    c.relays.push_back(own_relay("wss://relay.example", 1));
    // Filed under A's id, because B looks the key up by the peer it wants to reach.
    c.rendezvous_keys.push_back(store::PeerRendezvousKey{a, store::SecretKey32(shared)});
    return c;
  }
};

bool listed(const TokenList& list, const RendezvousToken& t) {
  for (const auto& x : list)
    if (ct_equal(x.reveal(), t.reveal())) return true;
  return false;
}

TEST(DialToken, MeetsTheListenerWithinAnHourOfClockSkew) {
  Pair p;
  const std::uint64_t h = 491000;
  // A covers hours 490999 to 491001, and the dialler makes a token for its own hour alone. At h +
  // 1 = 491001 it still hits the last entry; at 491002 it hits none.
  const auto listening = rendezvous_tokens(p.a, p.b, p.shared, h);
  struct Case { const char* name; std::uint64_t dialer_hour; bool meets; };
  const Case cases[] = {
      {"same hour", h, true},          {"dialer an hour ahead", h + 1, true}, {"dialer an hour behind", h - 1, true},
      {"dialer two hours ahead", h + 2, false}, {"dialer two hours behind", h - 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = dial_token_at(p.b_key, p.a, p.b_config(), c.dialer_hour);
    ASSERT_TRUE(target);
    EXPECT_EQ(listed(listening, target->token), c.meets);
  }
}

TEST(DialToken, SwappedRolesGiveOtherTokens) {
  Pair p;
  const auto a_listens = rendezvous_tokens(p.a, p.b, p.shared, 100);
  // Same key and hour, so only the direction byte differs: the two ids are unequal, and swapping
  // them turns 1 into 0 or back. A device's dial token therefore does not match its own listening
  // set.
  const auto b_listens = rendezvous_tokens(p.b, p.a, p.shared, 100);
  ASSERT_EQ(a_listens.size(), 3u);
  for (const auto& t : a_listens) EXPECT_FALSE(listed(b_listens, t));
}

TEST(DialToken, NoTargetWithoutAKeyOrARelay) {
  Pair p;
  auto no_key = p.b_config();
  no_key.rendezvous_keys.clear();
  EXPECT_FALSE(dial_token_at(p.b_key, p.a, no_key, 5));

  auto other_peer = p.b_config();
  other_peer.rendezvous_keys[0].peer_id = id_of(0x33);
  EXPECT_FALSE(dial_token_at(p.b_key, p.a, other_peer, 5));

  auto no_relay = p.b_config();
  no_relay.relays.clear();
  EXPECT_FALSE(dial_token_at(p.b_key, p.a, no_relay, 5));
}

TEST(DialToken, TriesTheTargetsOwnRelayFirstThenOursWithoutDeduplication) {
  Pair p;
  auto c = p.b_config();
  c.relays.push_back(own_relay("wss://second.example", 2));
  c.peer_relays.push_back(supplied_relay(id_of(0x33), "wss://elsewhere.example", 8));  // another peer's
  // Same URL as B's own first relay but another access token. Both entries stay, as merging them
  // by URL would lose one of the two tokens.
  c.peer_relays.push_back(supplied_relay(p.a, "wss://relay.example", 9));
  auto target = dial_token_at(p.b_key, p.a, c, 5);
  ASSERT_TRUE(target);
  ASSERT_EQ(target->relays.size(), 3u);
  struct Want { const char* url; std::uint8_t token_fill; };
  const Want want[] = {{"wss://relay.example", 9}, {"wss://relay.example", 1}, {"wss://second.example", 2}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(target->relays[i].url, want[i].url) << i;
    // The first two URLs are equal, so only the token shows that A's supplied relay comes ahead of
    // B's own.
    EXPECT_EQ(Bytes(target->relays[i].access_token.reveal().begin(), target->relays[i].access_token.reveal().end()),
              Bytes(32, want[i].token_fill))
        << i;
  }
}

TEST(DialToken, EqualIdsGiveDirectionOneOnBothSides) {
  // Both sides compute the byte the same way round, so even equal ids agree.
  const auto k = key_0_to_31();
  auto listening = rendezvous_tokens("same", "same", k, 9);
  auto dialled = rendezvous_token(k, direction_byte("same", "same"), 9);
  ASSERT_TRUE(dialled);
  EXPECT_EQ(direction_byte("same", "same"), 1);
  EXPECT_TRUE(listed(listening, *dialled));
}

}  // namespace
}  // namespace vantor::engine::relay
