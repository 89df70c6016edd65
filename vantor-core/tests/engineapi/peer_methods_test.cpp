// Peer methods over a running engine's state.db, and the revocation's follow-up
// against a recording effects sink.
#include <mutex>

#include "engine/api/peer_methods.hpp"
#include "engine/api/run_to_end.hpp"
#include "engine/api_params.hpp"
#include "engine/engine_parts.hpp"
#include "engineapi/api_fixture.hpp"

namespace vantor::testing {
namespace {

using protocol::ErrorCode;

// Covers listing, reading, revoking, renaming and setting the policy of peers, mostly by calling
// the dispatcher and then reading the rows back with SQL. Peers are inserted directly into the
// database, so no pairing is needed. The revocation is tested twice: once for what it stores, and
// once with recorded effects for the order of its follow-up. A separate test shows that work
// started through run_to_end outlives the caller that was waiting for it.
constexpr std::uint16_t LIST = 10, GET = 11, REVOKE = 12, POLICY = 13, RENAME = 14;

std::string pid(char c) { return peer_id_of(c); }

// Adds bulk peers with predictable ids and a reader for one page of the list to the common
// fixture.
struct PeerApi : ApiFixture {
  // A peer id made of a number, 32 characters, and a key derived from it.
  static std::string numbered(int n) {
    char buf[40];
    // One letter and 31 digits make the 32 characters of a peer id. The zero padding makes text
    // order equal number order, which the paging test relies on for peers with the same time.
    std::snprintf(buf, sizeof buf, "p%031d", n);
    return buf;
  }
  void add_numbered(int n, std::int64_t paired_at) {
    char key[65];
    // 64 hex digits are a 32-byte key, and the buffer has one more place for the terminator. Each
    // number gives a different key.
    std::snprintf(key, sizeof key, "%064x", n + 1);
    sql("INSERT INTO peers(peer_id, static_public, display_name, status, paired_at) VALUES ('" + numbered(n) +
        "', x'" + key + "', 'n', 'trusted', " + std::to_string(paired_at) + ")");
  }
  std::pair<std::vector<std::string>, std::optional<Bytes>> page(Map p) {
    auto v = answer(LIST, std::move(p));
    std::vector<std::string> ids;
    for (const auto& rec : *field(v, 1)->if_array()) ids.push_back(*field(rec, 1)->if_text());
    std::optional<Bytes> cursor;
    // A missing key 2 means that this was the last page, so the cursor stays empty.
    if (const auto* c = field(v, 2)) cursor = *c->if_bytes();
    return {ids, cursor};
  }
  Value get(char c) { return answer(GET, params(kv(1, text(pid(c))))); }
};

TEST(PeersList, ParameterRefusals) {
  PeerApi f;
  const auto range = api::ApiError::invalid_params("limit must be 1..=500");
  const auto bad = api::ApiError::invalid_params("invalid cursor");
  struct Case {
    const char* name;
    Map p;
    api::ApiError want;
  };
  // Values of a wrong type or beyond the schema's bounds give a schema error, and so do cursors of
  // 0 or 65 bytes. Limits and cursors that pass the schema but make no sense get a text of their
  // own, such as 501 or a cursor of 7 bytes.
  Case cases[] = {
      {"limit 0", params(kv(10, u(0))), range},
      {"limit 501", params(kv(10, u(501))), range},
      {"limit 2^32", params(kv(10, u(1ull << 32))), SCHEMA},
      {"limit as text", params(kv(10, text("1"))), SCHEMA},
      {"1-byte cursor", params(kv(11, bytes(Bytes(1, 0)))), bad},
      {"7-byte cursor", params(kv(11, bytes(Bytes(7, 0)))), bad},
      {"empty cursor", params(kv(11, bytes({}))), SCHEMA},
      {"65-byte cursor", params(kv(11, bytes(Bytes(65, 0)))), SCHEMA},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f.refusal(LIST, std::move(c.p)), c.want);
  }
  auto empty = f.answer(LIST);
  EXPECT_TRUE(field(empty, 1)->if_array()->empty());
  EXPECT_FALSE(field(empty, 2));
}

TEST(PeersList, PagesThroughEveryPeerOnceInOrder) {
  PeerApi f;
  // The times run against the numbers: peers 249 and 248 get 1000, 247 and 246 get 1001, and 1 and
  // 0 get 1124. Because of the shared times the order needs the id as a second key, and a cursor
  // made of the time alone could skip or repeat a peer.
  for (int i = 0; i < 250; ++i) f.add_numbered(i, 1000 + (249 - i) / 2);  // pairs share a paired_at
  // A revoked peer stays in the list, so the expected order below still includes number 7.
  f.sql("UPDATE peers SET status = 'revoked' WHERE peer_id = '" + PeerApi::numbered(7) + "'");
  std::vector<std::string> all;
  std::vector<std::size_t> sizes;
  std::optional<Bytes> cursor;
  // Three rounds are enough for 250 peers. The bound of five makes a cursor that never ends fail
  // the test instead of hanging it.
  for (int round = 0; round < 5; ++round) {
    Map p = params(kv(10, u(100)));
    if (cursor) protocol::api::put(p, 11, bytes(*cursor));
    auto [ids, next] = f.page(std::move(p));
    sizes.push_back(ids.size());
    all.insert(all.end(), ids.begin(), ids.end());
    if (next) {
      // 8 bytes of time and the 32 characters of the last id.
      EXPECT_EQ(next->size(), 40u);
    }
    cursor = next;
    if (!cursor) break;
  }
  // The third page holds the remaining 50 and returns no cursor, which ends the loop.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
  std::vector<std::string> want;
  // (paired_at, peer id): the highest numbers were paired first.
  for (int t = 0; t < 125; ++t) {
    // For t = 0 this is the pair 248 and 249, for t = 124 the pair 0 and 1. Within a pair the
    // lower id comes first.
    const int hi = 249 - 2 * t, lo = hi - 1;
    want.push_back(PeerApi::numbered(lo));
    want.push_back(PeerApi::numbered(hi));
  }
  EXPECT_EQ(all, want);

  // An 8-byte cursor: every peer paired at that time or later.
  auto [from, n] = f.page(params(kv(10, u(500)), kv(11, bytes(api::cursor_encode(1120, {})))));
  // The times from 1120 to 1124 belong to two peers each, the numbers 0 to 9, which makes 10.
  EXPECT_EQ(from.size(), 10u);
}

TEST(PeersList, RecordsOmitNewerKeysBeforeHello) {
  PeerApi f;
  f.add_peer('a', 1);
  f.sql("UPDATE peers SET alias = 'mine', platform = 1 WHERE peer_id = '" + pid('a') + "'");
  auto before = f.answer(LIST);
  const Value& rec = field(before, 1)->if_array()->at(0);
  // Key 2 is the name to show, here the alias. From minor 1 the peer's own name and the alias also
  // come separately under keys 9 and 10.
  EXPECT_EQ(*field(rec, 2)->if_text(), "mine");
  EXPECT_FALSE(field(rec, 9));
  EXPECT_FALSE(field(rec, 10));
  EXPECT_FALSE(field(rec, 11));
  f.hello(1);
  auto after = f.answer(LIST);
  const Value& rec1 = field(after, 1)->if_array()->at(0);
  EXPECT_EQ(*field(rec1, 9)->if_text(), "peer a");
  EXPECT_EQ(*field(rec1, 10)->if_text(), "mine");
  EXPECT_EQ(*field(rec1, 11)->if_unsigned(), 1u);
}

TEST(PeersGet, LooksUpByExactId) {
  PeerApi f;
  f.add_peer('r', 3, "revoked");
  EXPECT_EQ(f.refusal(GET, params(kv(1, text(std::string(31, 'r'))))), SCHEMA);
  EXPECT_EQ(f.refusal(GET, params(kv(1, text(std::string(33, 'r'))))), SCHEMA);
  // 32 characters have the right form, so this id is looked up and not found; 31 and 33 fail
  // before any lookup.
  EXPECT_EQ(f.refusal(GET, params(kv(1, text(pid('z'))))), NOT_FOUND);
  EXPECT_EQ(*field(f.get('r'), 3)->if_unsigned(), 2u);
}

TEST(PeersRevoke, RevokesCancelsTransfersAndRotatesTheSecret) {
  PeerApi f;
  f.add_peer('a', 1);
  f.add_peer('b', 2);
  f.add_incoming('a', 0x11, "pending_accept", f.now_ms());
  f.add_outgoing('a', 0x12, "queued", 10);
  // A transfer of another peer, which must still be queued after the revocation of the first.
  f.add_outgoing('b', 0x13, "queued", 10);
  const std::string secret_before = f.sql_text("SELECT hex(value) FROM meta WHERE key = 'discovery_secret_enc'");

  EXPECT_EQ(f.refusal(REVOKE, params(kv(1, text(pid('z'))))), NOT_FOUND);
  // The status, both cancelled transfers and the new secret are read back right after the call, so
  // they must be stored before it answers.
  ASSERT_TRUE(f.call(REVOKE, params(kv(1, text(pid('a'))))));
  EXPECT_EQ(*field(f.get('a'), 3)->if_unsigned(), 2u);
  EXPECT_EQ(f.sql_text("SELECT state FROM incoming_transfers WHERE peer_id = '" + pid('a') + "'"), "cancelled");
  EXPECT_EQ(f.sql_text("SELECT state FROM outgoing_transfers WHERE peer_id = '" + pid('a') + "'"), "cancelled");
  EXPECT_EQ(f.sql_text("SELECT state FROM outgoing_transfers WHERE peer_id = '" + pid('b') + "'"), "queued");
  const std::string secret_after = f.sql_text("SELECT hex(value) FROM meta WHERE key = 'discovery_secret_enc'");
  EXPECT_NE(secret_after, secret_before);

  // Again: success, and nothing changes.
  const auto seq = f.sql_int("SELECT value FROM meta WHERE key = 'secrets_update_seq'");
  // Revoking a revoked peer must not rotate the secret again. Otherwise the remaining peers would
  // need yet another update, which the unchanged sequence number rules out.
  ASSERT_TRUE(f.call(REVOKE, params(kv(1, text(pid('a'))))));
  EXPECT_EQ(f.sql_text("SELECT hex(value) FROM meta WHERE key = 'discovery_secret_enc'"), secret_after);
  EXPECT_EQ(f.sql_int("SELECT value FROM meta WHERE key = 'secrets_update_seq'"), seq);
}

// Writes each effect down as a short line instead of carrying it out, so a test can compare the
// whole sequence at once. The mutex is there because effects may be called from the runtime's
// threads.
struct Recording : api::PeerEffects {
  std::mutex m;
  std::vector<std::string> calls;
  void note(std::string s) {
    std::lock_guard l(m);
    calls.push_back(std::move(s));
  }
  void close_peer(const std::string& p, std::uint32_t code) override { note("close " + p.substr(0, 1) + " " + std::to_string(code)); }
  void offer_secrets_update(const std::string& p) override { note("offer " + p.substr(0, 1)); }
  void wake_relays() override { note("wake relays"); }
  boost::asio::awaitable<void> set_own_secret(SecretArray<32>) override {
    note("own secret");
    co_return;
  }
  boost::asio::awaitable<void> refresh_discovery_keys() override {
    note("discovery keys");
    co_return;
  }
  boost::asio::awaitable<void> reload_peer(std::string p) override {
    note("reload " + p.substr(0, 1));
    co_return;
  }
};

TEST(PeersRevoke, FollowUpRunsInOrderAndTellsTheRemainingTrustedPeers) {
  PeerApi f;
  f.add_peer('a', 1);
  f.add_peer('b', 2);
  f.add_peer('c', 3);
  f.add_peer('d', 4, "revoked");
  auto rec = std::make_shared<Recording>();
  auto& parts = *f.engine->parts;
  // The database, presence and transfers are the engine's real parts; just the effects are
  // replaced by the recording.
  api::PeerDeps d{&f.rt, parts.db, parts.presence, parts.transfers, rec, api::MINOR_UNSET};
  auto out = rt::block_on(f.rt, [](api::PeerDeps d, Map p) -> boost::asio::awaitable<api::Outcome> {
    co_return co_await api::peers_revoke(std::move(d), p);
  }(d, params(kv(1, text(pid('b'))))));
  ASSERT_TRUE(out);
  // The revoked peer's connection is closed first, with code 101. The own secret is set before it
  // is offered to others, and the offers go to a and c: b has just been revoked and d was already.
  // Reloading the revoked peer comes last.
  EXPECT_EQ(rec->calls, (std::vector<std::string>{"close b 101", "wake relays", "own secret", "discovery keys",
                                                   "offer a", "offer c", "reload b"}));
}

TEST(RunToEnd, WorkFinishesAfterTheCallerIsAborted) {
  rt::Runtime rt{2, 1};
  // Holds the work back until the test sends a number, so it cannot finish before the caller has
  // been aborted.
  auto gate = rt::Inbox<int>::bounded(rt.executor(), 1);
  // The work reports through this reply because the caller, which would have received its return
  // value, is gone by then.
  auto [reply, finished] = rt::oneshot<int>(rt.executor());
  auto work = [](std::shared_ptr<rt::Inbox<int>> gate, rt::Reply<int> reply) -> boost::asio::awaitable<int> {
    auto v = co_await gate->receive();
    // A closed gate would give 0, which the test can tell from the 7 it sends.
    reply.send(v.value_or(0));
    co_return 0;
  };
  auto caller = rt::spawn(rt.executor(),
                          [](rt::Runtime& rt, boost::asio::awaitable<int> w) -> boost::asio::awaitable<void> {
                            (void)co_await api::run_to_end(rt, std::move(w), "test work");
                          }(rt, work(gate, std::move(reply))),
                          "caller");
  caller.abort();
  // Waits until the caller has really ended. A 7 that arrives after this can come just from work
  // that runs on independently.
  EXPECT_TRUE(rt::block_on(rt, caller.finished()));
  ASSERT_TRUE(gate->try_send(7));
  EXPECT_EQ(rt::block_on(rt, finished.get()), std::optional<int>(7));  // the work went on alone
}

TEST(PeersSetPolicy, DecodesRefusesAndStores) {
  PeerApi f;
  f.add_peer('a', 1);
  f.add_peer('r', 3, "revoked");
  auto policy = [](char c, Map m) { return params(kv(1, text(pid(c))), kv(2, Value::from_map(std::move(m)))); };
  struct Case {
    const char* name;
    Map p;
    api::ApiError want;
  };
  // Modes 0 and 4 lie just outside the accepted range. In the 2^63 case a valid mode 3 travels
  // with a limit that a signed 64-bit SQLite integer cannot hold, and the accept mode must remain
  // "ask" afterwards: one bad value stops the whole change.
  Case cases[] = {
      {"accept mode 0", policy('a', params(kv(1, u(0)))), SCHEMA},
      {"accept mode 4", policy('a', params(kv(1, u(4)))), SCHEMA},
      {"pending 2^32", policy('a', params(kv(4, u(1ull << 32)))), SCHEMA},
      {"clip_send as number", policy('a', params(kv(5, u(1)))), SCHEMA},
      {"policy not a map", params(kv(1, text(pid('a'))), kv(2, u(1))), SCHEMA},
      {"policy missing", params(kv(1, text(pid('a')))), SCHEMA},
      {"byte limit 2^63", policy('a', params(kv(1, u(3)), kv(2, u(1ull << 63)))), SCHEMA},
      {"unknown peer", policy('z', {}), NOT_FOUND},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f.refusal(POLICY, std::move(c.p)), c.want);
  }
  // The refused 2^63 changed nothing, and raised no storage condition.
  EXPECT_EQ(f.sql_text("SELECT accept_mode FROM peers WHERE peer_id = '" + pid('a') + "'"), "ask");
  EXPECT_FALSE(f.engine->conditions->contains(engine::Condition::storage_failure));

  // 2^63 - 1 is the largest limit that can be stored and is kept exactly. The unknown key 9 is
  // ignored and does not cause a refusal.
  ASSERT_TRUE(f.call(POLICY, policy('a', params(kv(1, u(2)), kv(2, u((1ull << 63) - 1)), kv(9, u(1))))));
  EXPECT_EQ(f.sql_text("SELECT accept_mode FROM peers WHERE peer_id = '" + pid('a') + "'"), "auto");
  EXPECT_EQ(f.sql_int("SELECT max_file_size FROM peers WHERE peer_id = '" + pid('a') + "'"), INT64_MAX);
  // Null clears the limit in the database, which differs from leaving the key out. The empty
  // policy in the next call is accepted too.
  ASSERT_TRUE(f.call(POLICY, policy('a', params(kv(2, Value::null())))));
  EXPECT_EQ(f.sql_int("SELECT max_file_size IS NULL FROM peers WHERE peer_id = '" + pid('a') + "'"), 1);
  ASSERT_TRUE(f.call(POLICY, policy('a', {})));
  // A revoked peer's policy can still be changed; key 6 ends up in clip_receive.
  ASSERT_TRUE(f.call(POLICY, policy('r', params(kv(6, Value::from_bool(true))))));
  EXPECT_EQ(f.sql_int("SELECT clip_receive FROM peers WHERE peer_id = '" + pid('r') + "'"), 1);
}

TEST(PeersRename, StoresTheAliasInNfcOrClearsIt) {
  PeerApi f;
  f.add_peer('a', 1);
  auto rename = [](char c, std::string alias) { return params(kv(1, text(pid(c))), kv(2, text(std::move(alias)))); };
  EXPECT_EQ(f.refusal(RENAME, rename('a', std::string(65, 'x'))), SCHEMA);
  EXPECT_EQ(f.refusal(RENAME, params(kv(1, text(pid('a'))))), SCHEMA);
  EXPECT_EQ(f.refusal(RENAME, rename('z', "x")), NOT_FOUND);
  std::string grows;  // DEVANAGARI QA decomposes under NFC: 3 bytes become 6
  for (int i = 0; i < 21; ++i) grows += "\xe0\xa5\x98";
  // The 63 raw bytes pass the schema, and the 126 after normalising do not fit 64, hence this text
  // instead of a schema error.
  EXPECT_EQ(f.refusal(RENAME, rename('a', grows)), api::ApiError::invalid_params("alias must be at most 64 bytes"));

  // 6 bytes come in and 5 are stored, because e and its accent combine into one character of 2
  // bytes.
  ASSERT_TRUE(f.call(RENAME, rename('a', "Cafe\xcc\x81")));  // e + combining acute
  EXPECT_EQ(f.sql_text("SELECT alias FROM peers WHERE peer_id = '" + pid('a') + "'"), "Caf\xc3\xa9");
  EXPECT_EQ(*field(f.get('a'), 2)->if_text(), "Caf\xc3\xa9");
  // An empty alias is a valid request and is stored as NULL, not as an empty text. The device
  // name, by contrast, refuses an empty value.
  ASSERT_TRUE(f.call(RENAME, rename('a', "")));
  EXPECT_EQ(f.sql_int("SELECT alias IS NULL FROM peers WHERE peer_id = '" + pid('a') + "'"), 1);
}

}  // namespace
}  // namespace vantor::testing
