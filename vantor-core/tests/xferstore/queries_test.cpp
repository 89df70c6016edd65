// The transfer queries against a real state.db.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "engine/api/transfer_methods.hpp"
#include "util/encoding.hpp"
#include "util/log.hpp"
#include "xferstore/xfer_fixture.hpp"

namespace vantor::testing {
namespace {

using namespace transfer::store;

// The fixture fills all 16 bytes of an id with one number, so the first byte is enough to name a
// row. Page tests compare these short lists, which checks both which rows came back and their
// order.
std::vector<std::uint8_t> first_bytes(const std::vector<IncomingTransferRow>& rows) {
  std::vector<std::uint8_t> out;
  for (const auto& r : rows) out.push_back(r.transfer_id[0]);
  return out;
}

TEST(PeerPolicy, ReadsLimitsAndRefusesUnknownModes) {
  XferDb x;
  auto p = peer_transfer_policy(x.c(), x.a);
  // The read has two layers: the outer result tells whether the query and the decode worked, the
  // inner optional whether the peer exists. Both must hold before `(*p)->` is used.
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->accept_mode, store::AcceptMode::ask);
  EXPECT_EQ((*p)->max_file_size, std::nullopt);
  EXPECT_EQ((*p)->max_pending_transfers, 8u);
  // The limits have no upload through the API here; they are written straight into the row, so the
  // decode alone decides how an odd number reads.
  x.exec("UPDATE peers SET max_file_size = -3, max_incomplete_bytes = 77, accept_mode = 'auto' WHERE peer_id = '" +
         x.a + "'");
  p = peer_transfer_policy(x.c(), x.a);
  // A negative stored limit reads as 0, the smallest limit, and not as nullopt, which is what a
  // peer without a limit gives above. Cast to unsigned instead, -3 would become a huge limit.
  EXPECT_EQ((*p)->max_file_size, 0u);
  EXPECT_EQ((*p)->max_incomplete_bytes, 77u);
  EXPECT_EQ((*p)->accept_mode, store::AcceptMode::auto_accept);
  // A peer id with no row is a successful read that holds nothing, not an error.
  EXPECT_EQ(*peer_transfer_policy(x.c(), std::string(32, 'z')), std::nullopt);
  // The table's CHECK would refuse 'Auto', so checks are turned off on this connection to get the
  // value stored. The decode must then refuse it by itself, since modes match by exact case.
  x.exec("PRAGMA ignore_check_constraints = ON");
  x.exec("UPDATE peers SET accept_mode = 'Auto' WHERE peer_id = '" + x.a + "'");
  auto bad = peer_transfer_policy(x.c(), x.a);
  ASSERT_FALSE(bad);
  // The error text is the name of the column that did not decode.
  EXPECT_EQ(bad.error().text(), "accept_mode");
}

// Listing order is creation time, then rank, then transfer id, with a time below zero counted as
// 0. Row 6 at -50 therefore ties with row 7 at 0 and comes first by its id; rows 5 and 8 follow at
// times 1 and 3.
TEST(Paging, KeysetOrderClampsNegativeTimesAndHonoursOrderBytes) {
  XferDb x;
  x.put(x.incoming(x.a, 5, IncomingState::receiving, 1));
  x.put(x.incoming(x.a, 6, IncomingState::receiving, -50));
  x.put(x.incoming(x.a, 7, IncomingState::completed, 0));
  x.put(x.incoming(x.b, 8, IncomingState::receiving, 3));

  PageQuery q;
  // This count is above the signed 64-bit maximum that SQLite can bind, so the query has to cap
  // it. Turned into -1 or refused, it would not be a plain "everything".
  q.fetch = UINT64_MAX;
  q.rank = 1;
  q.include_final = true;
  EXPECT_EQ(first_bytes(*page_incoming(x.c(), q)), (std::vector<std::uint8_t>{6, 7, 5, 8}));
  // Row 7 is the only finished one, so it alone drops out and the others keep their order.
  q.include_final = false;
  EXPECT_EQ(first_bytes(*page_incoming(x.c(), q)), (std::vector<std::uint8_t>{6, 5, 8}));
  q.peer_id = x.b;
  EXPECT_EQ(first_bytes(*page_incoming(x.c(), q)), (std::vector<std::uint8_t>{8}));
  q.peer_id.reset();
  q.include_final = true;

  // Rows at the cursor's time: equal order bytes continue after the id, a greater one
  // takes all of them, a smaller one none.
  struct Case {
    std::uint8_t cursor_order;
    std::vector<std::uint8_t> want;
  };
  // The filter's rank is 1 and the cursor stands at time 0 on id 6. Order 1 ties, so only ids
  // above 6 remain at that time: 7, then 5 and 8. Order 0 lies before the rows' rank, so 6 and 7
  // are both taken; row 6, stored at -50, shows up only because its time counts as 0. Order 2 lies
  // after the rank, so both are passed over.
  const Case cases[] = {{1, {7, 5, 8}}, {0, {6, 7, 5, 8}}, {2, {5, 8}}};
  for (const auto& c : cases) {
    q.after = PageCursor{0, c.cursor_order, tid(6)};
    EXPECT_EQ(first_bytes(*page_incoming(x.c(), q)), c.want) << int(c.cursor_order);
  }
  // 2^63 is one more than a stored time can be, so no row can come after this cursor. Wrapped to a
  // signed number it would be the lowest time of all and let every row in.
  q.after = PageCursor{std::uint64_t{1} << 63, 1, tid(0)};
  EXPECT_TRUE(page_incoming(x.c(), q)->empty());
  q.after.reset();
  q.fetch = 2;
  EXPECT_EQ(first_bytes(*page_incoming(x.c(), q)), (std::vector<std::uint8_t>{6, 7}));
}

// The listing's record for the incoming table; the outgoing one differs only in rank.
TEST(Paging, TransferFilterCopiesTheListingsValues) {
  auto bare = engine::api::transfer_filter(std::nullopt, false, std::nullopt, 101);
  EXPECT_FALSE(bare.after);
  EXPECT_FALSE(bare.peer_id);
  EXPECT_FALSE(bare.include_final);
  EXPECT_EQ(bare.fetch, 101u);
  // Rank 1 is that of incoming rows and is set even when no cursor is given.
  EXPECT_EQ(bare.rank, 1u);
  const std::optional<std::string> peer = std::string(32, 'p');
  const std::optional<PageCursor> at = PageCursor{5, 2, tid(9)};
  auto full = engine::api::transfer_filter(peer, true, at, 7);
  EXPECT_EQ(full.peer_id, peer);
  EXPECT_TRUE(full.include_final);
  ASSERT_TRUE(full.after);
  EXPECT_EQ(full.after->created_at, 5u);
  EXPECT_EQ(full.after->rank, 2u);
  EXPECT_EQ(full.after->transfer_id, tid(9));
  // The cursor's rank 2 travels inside `after` and must not leak into the filter's own rank. The
  // two are compared with each other to settle rows of equal time.
  EXPECT_EQ(full.rank, 1u);
}

// At one creation time every incoming row comes before every outgoing one: a cursor at
// an incoming row still admits the outgoing row; one at the outgoing row keeps the
// incoming row out.
TEST(Paging, RankOrdersTheTwoTablesAtOneTime) {
  XferDb x;
  x.put(x.incoming(x.a, 5, IncomingState::receiving, 40));
  PageQuery in;
  in.fetch = 101;
  in.rank = 1;
  in.after = PageCursor{40, 2, tid(0)};  // a cursor taken from an outgoing row at time 40
  // Row 5 has the cursor's time but rank 1, which sorts before the cursor's 2, so it counts as
  // already listed. Its id is not looked at, though 5 is above 0.
  EXPECT_TRUE(page_incoming(x.c(), in)->empty());
  // With time and rank equal the id decides: 5 comes after 4, so the row is on the page.
  in.after = PageCursor{40, 1, tid(4)};
  EXPECT_EQ(first_bytes(*page_incoming(x.c(), in)), (std::vector<std::uint8_t>{5}));
}

TEST(Progress, RecordsOnlyWhileReceivingAndKeepsThePartPath) {
  XferDb x;
  auto r = x.incoming(x.a, 1);
  r.part_path = "/in/.p";
  x.put(r);
  // The two times are the moment of the write, which lands in both updated_at and
  // last_activity_at, and the new expiry. An absent part path means "leave the stored one", and
  // true means a row was changed.
  auto ok = record_received_offset(x.c(), x.a, tid(1), 500, std::nullopt, 7000, 8000);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
  auto got = **get_incoming(x.c(), x.a, tid(1));
  EXPECT_EQ(got.received_offset, 500u);
  EXPECT_EQ(got.part_path, "/in/.p");
  EXPECT_EQ(got.updated_at, 7000);
  EXPECT_EQ(got.last_activity_at, 7000);
  EXPECT_EQ(got.expires_at, 8000);
  // The placement's intent goes with the last offset, and stays when a later one names none.
  ASSERT_TRUE(*record_received_offset(x.c(), x.a, tid(1), 700, std::nullopt, 7000, 8000, std::string("/in/f.bin")));
  ASSERT_TRUE(*record_received_offset(x.c(), x.a, tid(1), 700, std::nullopt, 7000, 8000));
  got = **get_incoming(x.c(), x.a, tid(1));
  EXPECT_EQ(got.final_path, "/in/f.bin");
  EXPECT_EQ(got.part_path, "/in/.p");

  // Once the row is paused, a late offset must change nothing: the call succeeds with false, and
  // offset 700 and the final path stay as they were.
  got.state = IncomingState::paused;
  ASSERT_TRUE(update_incoming(x.c(), got));
  EXPECT_FALSE(*record_received_offset(x.c(), x.a, tid(1), 600, std::string("/x"), 9000, 9000, std::string("/y")));
  EXPECT_EQ((**get_incoming(x.c(), x.a, tid(1))).received_offset, 700u);
  EXPECT_EQ((**get_incoming(x.c(), x.a, tid(1))).final_path, "/in/f.bin");
  // An incoming row is found by peer and transfer id together, so a's transfer cannot be moved on
  // in b's name.
  EXPECT_FALSE(*record_received_offset(x.c(), x.b, tid(1), 600, std::nullopt, 9000, 9000));
}

// An UPDATE that matches no row is not an error to SQLite. Both update functions turn it into
// TransferNotFound, so a caller cannot take a vanished row for a saved one.
TEST(Update, MissingRowIsTransferNotFound) {
  XferDb x;
  auto r = x.incoming(x.a, 1);
  auto in = update_incoming(x.c(), r);
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().kind(), engine::EngineError::Kind::TransferNotFound);
  auto out = update_outgoing(x.c(), x.outgoing(x.a, 1));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), engine::EngineError::Kind::TransferNotFound);
}

TEST(Insert, RefusesDuplicatePartIdsAndUnknownPeers) {
  XferDb x;
  x.put(x.incoming(x.a, 1));
  auto dup = x.incoming(x.a, 2);
  // The builder gives each id its own part id, so the clash has to be made by hand. Transfer id 2
  // is still new, which leaves the part id as the one thing that can be refused.
  dup.part_id = x.incoming(x.a, 1).part_id;
  auto r = insert_incoming(x.c(), dup);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), engine::EngineError::Kind::Database);
  // No peer with this id was paired, so the row would belong to nobody.
  auto stranger = x.incoming(std::string(32, 'q'), 3);
  EXPECT_FALSE(insert_incoming(x.c(), stranger));
  // Neither refused insert left a row behind; only the first one is there.
  EXPECT_EQ(x.count("SELECT count(*) FROM incoming_transfers"), 1);
}

// With a keep of 1000 the prune leaves at most 999 ended rows, so one more brings the peer to 1000
// and not past it. Hence 999 rows lose none, 1000 lose 1, and 1005 lose 6.
TEST(Prune, KeepsAtMostKeepMinusOneEndedRowsOfThePeer) {
  struct Case {
    int ended;
    int deleted;
  };
  for (const Case c : {Case{999, 0}, Case{1000, 1}, Case{1005, 6}}) {
    XferDb x;
    // The numbers 1 to `ended` go into a temporary table, so that each INSERT ... SELECT below
    // writes its rows in one statement and not in a thousand calls.
    x.exec("CREATE TEMP TABLE n(i INTEGER)");
    x.exec("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " + std::to_string(c.ended) +
           ") INSERT INTO n SELECT i FROM s");
    // Ended rows of peer a (updated_at = i), plus completed rows and another peer's.
    const std::string insert =
        "INSERT INTO incoming_transfers (peer_id, transfer_id, file_name, file_size, hash_alg, expected_hash, "
        "chunk_size, part_id, state, created_at, updated_at, last_activity_at, expires_at) SELECT ";
    // Even numbers become failed and odd ones cancelled, so both states must be counted together
    // to reach the expected totals. The random blobs keep transfer ids and part ids distinct.
    x.exec(insert + "'" + x.a + "', randomblob(16), 'f', 1, 1, zeroblob(32), 1, randomblob(16), "
           "CASE i % 2 WHEN 0 THEN 'failed' ELSE 'cancelled' END, 0, i, 0, 0 FROM n");
    // These completed rows have updated_at 0, older than any ended row. A prune that forgot the
    // state filter would take them first, and the count of 5 below would fail.
    x.exec(insert + "'" + x.a + "', randomblob(16), 'f', 1, 1, zeroblob(32), 1, randomblob(16), 'completed', 0, 0, "
           "0, 0 FROM n WHERE i <= 5");
    // Peer b's failed rows are just as old, so they would be the first to go if the prune were not
    // limited to one peer.
    x.exec(insert + "'" + x.b + "', randomblob(16), 'f', 1, 1, zeroblob(32), 1, randomblob(16), 'failed', 0, 0, 0, "
           "0 FROM n WHERE i <= 5");
    // The result has one entry for each row deleted, so its size is the number pruned.
    auto n = prune_failed_incoming_for_peer(x.c(), x.a, 1000);
    ASSERT_TRUE(n) << n.error().fmt();
    EXPECT_EQ(n->size(), static_cast<std::size_t>(c.deleted)) << c.ended;
    EXPECT_EQ(x.count("SELECT count(*) FROM incoming_transfers WHERE state = 'completed'"), 5);
    EXPECT_EQ(x.count("SELECT count(*) FROM incoming_transfers WHERE peer_id = '" + x.b + "'"), 5);
    if (c.deleted > 0) {
      // The oldest rows go first. With 6 deleted, those updated at 1 to 6 are gone and the oldest
      // survivor is 7, that is, deleted + 1.
      EXPECT_EQ(x.count("SELECT min(updated_at) FROM incoming_transfers WHERE state != 'completed' AND peer_id = '" +
                        x.a + "'"),
                c.deleted + 1);
    }
  }
}

// Both directions answer alike: a peer is over when either count passes its cap.
TEST(Retention, PeersOverACapInPeerIdOrder) {
  XferDb x;
  // Peer a: 3 completed, 1 failed, 2 queued; peer b: 2 completed, 1 cancelled, 1 failed.
  const std::vector<std::pair<std::string, OutgoingState>> out{
      {x.a, OutgoingState::completed}, {x.a, OutgoingState::completed}, {x.a, OutgoingState::completed},
      {x.a, OutgoingState::failed},    {x.a, OutgoingState::queued},    {x.a, OutgoingState::queued},
      {x.b, OutgoingState::completed}, {x.b, OutgoingState::completed}, {x.b, OutgoingState::cancelled},
      {x.b, OutgoingState::failed}};
  // Entry i belongs to the same peer as entry i of `out`, with receiving in place of queued. Keep
  // the two lists in step, or the shared expectations no longer hold for both tables.
  const std::vector<IncomingState> in_states{IncomingState::completed, IncomingState::completed,
                                             IncomingState::completed, IncomingState::failed,
                                             IncomingState::receiving, IncomingState::receiving,
                                             IncomingState::completed, IncomingState::completed,
                                             IncomingState::cancelled, IncomingState::failed};
  for (std::size_t i = 0; i < out.size(); ++i) {
    x.put(x.outgoing(out[i].first, static_cast<std::uint8_t>(i + 1), out[i].second));
    x.put(x.incoming(out[i].first, static_cast<std::uint8_t>(i + 1), in_states[i]));
  }
  std::vector<std::string> both{x.a, x.b};
  // The peer ids come from pairing, so which of a and b sorts first is not known here. The queries
  // answer in peer id order, and the expected list is sorted to match.
  std::sort(both.begin(), both.end());
  struct Case {
    std::int64_t completed, ended;
    std::vector<std::string> want;
  };
  // Ended means failed or cancelled, so a counts 3 completed and 1 ended, b 2 completed and 2
  // ended. The queued and receiving rows count towards neither cap. A count has to exceed its cap:
  // with caps 2 and 1, a is over by 3 > 2 and b by 2 > 1.
  const std::vector<Case> cases{
      {2, 1, both},     // a over on completed, b on ended
      {3, 2, {}},       // exactly at the caps is not over
      {2, 2, {x.a}},    // only a's three completed
      {3, 1, {x.b}},    // only b's two ended
      {0, 0, both},
  };
  for (const auto& c : cases) {
    auto outgoing = outgoing_peers_over(x.c(), c.completed, c.ended);
    ASSERT_TRUE(outgoing) << outgoing.error().fmt();
    EXPECT_EQ(*outgoing, c.want) << c.completed << "/" << c.ended;
    auto incoming = incoming_peers_over(x.c(), c.completed, c.ended);
    ASSERT_TRUE(incoming) << incoming.error().fmt();
    EXPECT_EQ(*incoming, c.want) << c.completed << "/" << c.ended;
  }
}

TEST(Staging, APartIdBelongsToAnUnfinishedRowAFinishedRowOrNone) {
  XferDb x;
  const std::pair<IncomingState, PartOwner> cases[] = {
      {IncomingState::pending_accept, PartOwner::unfinished_row}, {IncomingState::receiving, PartOwner::unfinished_row},
      {IncomingState::paused, PartOwner::unfinished_row},         {IncomingState::verifying, PartOwner::unfinished_row},
      {IncomingState::completed, PartOwner::finished_row},        {IncomingState::cancelled, PartOwner::finished_row},
      {IncomingState::failed, PartOwner::finished_row},
  };
  std::uint8_t id = 1;
  for (const auto& [state, want] : cases) {
    SCOPED_TRACE(std::string(state_text(state)));
    // Odd ids go to peer a and even ones to b, because the lookup takes a part id alone and must
    // find its owner whichever peer the row belongs to.
    auto row = x.incoming(id % 2 ? x.a : x.b, id, state);
    x.put(row);
    auto owner = incoming_part_owner(x.c(), row.part_id);
    ASSERT_TRUE(owner) << owner.error().fmt();
    EXPECT_EQ(*owner, want);
    ++id;
  }
  // The fixture's part ids begin with 0x0a or 0x0b, so an id made of 0x5c bytes matches none of
  // the rows above.
  Id16 unknown{};
  unknown.fill(0x5c);
  EXPECT_EQ(*incoming_part_owner(x.c(), unknown), PartOwner::none);
}

TEST(Counts, UnfinishedPendingBytesAndCompleted) {
  XferDb x;
  x.put(x.incoming(x.a, 1, IncomingState::receiving));
  x.put(x.incoming(x.a, 2, IncomingState::verifying));
  x.put(x.incoming(x.a, 3, IncomingState::failed));
  x.put(x.incoming(x.b, 4, IncomingState::paused));
  // Receiving and verifying both count as unfinished. The failed row does not, and row 4 belongs
  // to the other peer.
  EXPECT_EQ(*count_unfinished_incoming_for_peer(x.c(), x.a), 2u);
  // The two unfinished rows are of 1000 bytes each; the failed row's size is not added.
  EXPECT_EQ(*pending_incoming_bytes_for_peer(x.c(), x.a), 2000u);
  EXPECT_FALSE(*any_completed_incoming(x.c()));
  // Created at 10, before the default 100 of the other rows, so this row leads a list ordered by
  // time although its id is the highest.
  auto done = x.incoming(x.b, 5, IncomingState::completed, 10);
  done.final_path = "/in/a\\b.txt";
  x.put(done);
  EXPECT_TRUE(*any_completed_incoming(x.c()));
  EXPECT_EQ((**oldest_completed_incoming(x.c())).transfer_id, tid(5));
  EXPECT_EQ(first_bytes(*list_incoming_in_states(x.c(), {IncomingState::paused, IncomingState::completed})),
            (std::vector<std::uint8_t>{5, 4}));  // by created_at
  // An empty set of states asks for nothing and gets an empty list, neither an error nor the whole
  // table.
  EXPECT_TRUE(list_incoming_in_states(x.c(), {})->empty());
  EXPECT_EQ(*final_paths_in_states(x.c(), {IncomingState::completed}), std::vector<std::string>{"/in/a\\b.txt"});

  // Paths compare by "/" components; "\" is part of a name.
  EXPECT_TRUE(*completed_final_paths_except(x.c(), x.a, tid(1), "/in//a\\b.txt"));
  // Here "/" splits the name into two components, "a" and "b.txt", so it is another path than the
  // stored one, whose last component is the single name "a\b.txt". The doubled slash above adds no
  // component, so that path matched.
  EXPECT_FALSE(*completed_final_paths_except(x.c(), x.a, tid(1), "/in/a/b.txt"));
  // The peer and id name the row to leave out. It is the one that holds this path, so nothing else
  // claims it.
  EXPECT_FALSE(*completed_final_paths_except(x.c(), x.b, tid(5), "/in/a\\b.txt"));
}

// A row that the integrity check passes but that does not decode is left out of its
// page with a warning that names it; the page holds as many readable rows as without
// it, and a failed decode never fails the listing.
TEST(Paging, ARowThatCannotBeReadIsLeftOutOfItsPage) {
  struct Case {
    const char* name;
    const char* damage;  // applied to the row whose id begins with 06, in either table
  };
  const Case cases[] = {
      {"incoming: a hash of the wrong length", "UPDATE incoming_transfers SET expected_hash = x'00'"},
      {"incoming: an unknown state", "UPDATE incoming_transfers SET state = 'Receiving'"},
      {"incoming: a part id of the wrong length", "UPDATE incoming_transfers SET part_id = x'0102'"},
      {"outgoing: a hash of the wrong length", "UPDATE outgoing_transfers SET file_hash = x'00'"},
      {"outgoing: an unknown state", "UPDATE outgoing_transfers SET state = 'Sending'"},
  };
  log::init("info");
  std::mutex mutex;
  std::vector<log::Record> warned;
  // The observer runs for each log record and keeps only the one message of interest. It refers to
  // `mutex` and `warned`, which are declared before it so that they are destroyed after it.
  log::Observer observer([&](const log::Record& r) {
    std::lock_guard l(mutex);
    if (r.message == "a transfer row cannot be read; it is left out of the list") warned.push_back(r);
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool incoming = std::string_view(c.name).starts_with("incoming");
    XferDb x;
    // The creation time equals the id, so the intact page order is 5, 6, 7, 8 and the damaged row
    // sits between readable ones.
    for (std::uint8_t id = 5; id <= 8; ++id) {
      if (incoming)
        x.put(x.incoming(x.a, id, IncomingState::receiving, id));
      else
        x.put(x.outgoing(x.a, id, OutgoingState::sending, id));
    }
    x.exec("PRAGMA ignore_check_constraints = ON");
    x.exec(std::string(c.damage) + " WHERE hex(transfer_id) LIKE '06%'");
    {
      // The observer outlives the single case, so warnings of the previous one are dropped here.
      // The lock has its own block because the observer takes the same mutex during the reads
      // below.
      std::lock_guard l(mutex);
      warned.clear();
    }
    // The failures inside use EXPECT because this lambda returns a value, and gtest's ASSERT can
    // only be used where the function returns void.
    auto ids = [&](std::uint64_t fetch) {
      PageQuery q;
      q.fetch = fetch;
      q.rank = incoming ? 1 : 2;
      q.include_final = true;  // else the state filter alone would keep an unknown state out
      std::vector<std::uint8_t> out;
      if (incoming) {
        auto rows = page_incoming(x.c(), q);
        EXPECT_TRUE(rows) << rows.error().fmt();
        if (rows)
          for (const auto& r : *rows) out.push_back(r.transfer_id[0]);
      } else {
        auto rows = page_outgoing(x.c(), q);
        EXPECT_TRUE(rows) << rows.error().fmt();
        if (rows)
          for (const auto& r : *rows) out.push_back(r.transfer_id[0]);
      }
      return out;
    };
    EXPECT_EQ(ids(UINT64_MAX), (std::vector<std::uint8_t>{5, 7, 8}));
    EXPECT_EQ(ids(2), (std::vector<std::uint8_t>{5, 7}));  // the page is not cut short by it
    // Taken only after both reads: the observer locks this mutex while a page is being read, and
    // holding it earlier would deadlock.
    std::lock_guard l(mutex);
    // Each of the two reads passes over row 6 once. The read of 2 also meets it, since it has to
    // go on past 6 to find 7.
    ASSERT_EQ(warned.size(), 2u);
    const auto& f = warned.front().fields;
    const auto field = [&](std::string_view name) {
      auto it = std::find_if(f.begin(), f.end(), [&](const auto& kv) { return kv.first == name; });
      // A missing field comes back as an empty string, so the comparisons below fail with a
      // message instead of reading past the end.
      return it == f.end() ? std::string() : it->second;
    };
    EXPECT_EQ(warned.front().level, log::Level::warn);
    EXPECT_EQ(field("table"), incoming ? "incoming_transfers" : "outgoing_transfers");
    EXPECT_EQ(field("transfer"), hex_encode(tid(6)));
    EXPECT_FALSE(field("why").empty());
  }
}

TEST(Outgoing, CancelQueueAndSessionReads) {
  XferDb x;
  // The creation times 3, 1, 2 differ from the id order, so a pick by id would show: oldest first
  // gives 2, 3, 1.
  x.put(x.outgoing(x.a, 1, OutgoingState::queued, 3));
  x.put(x.outgoing(x.a, 2, OutgoingState::queued, 1));
  x.put(x.outgoing(x.a, 3, OutgoingState::queued, 2));
  // At time 0 this row would be first in line, but a transfer the sender has paused must not be
  // started. Row 5 is just as old and belongs to b.
  auto mine = x.outgoing(x.a, 4, OutgoingState::queued, 0);
  mine.sender_paused = true;
  x.put(mine);
  x.put(x.outgoing(x.b, 5, OutgoingState::queued, 0));
  auto q = next_queued_outgoing_for_peer(x.c(), x.a, 2);
  ASSERT_TRUE(q);
  ASSERT_EQ(q->size(), 2u);
  EXPECT_EQ((*q)[0].transfer_id, tid(2));
  EXPECT_EQ((*q)[1].transfer_id, tid(3));

  auto paused = x.outgoing(x.a, 6, OutgoingState::paused);
  paused.receiver_paused = true;
  x.put(paused);
  // Paused by the sender itself, so it is not offered for resuming; row 6, held only by the
  // receiver, is.
  auto self_paused = x.outgoing(x.a, 7, OutgoingState::paused);
  self_paused.sender_paused = true;
  x.put(self_paused);
  auto res = resumable_outgoing_for_peer(x.c(), x.a);
  ASSERT_EQ(res->size(), 1u);
  EXPECT_EQ((*res)[0].transfer_id, tid(6));

  EXPECT_TRUE(*cancel_outgoing(x.c(), tid(6), 204, 5000, 6000));
  auto c6 = **get_outgoing(x.c(), tid(6));
  EXPECT_EQ(c6.state, OutgoingState::cancelled);
  EXPECT_EQ(c6.reason_code, 204u);
  // Cancelling changes the state but leaves the pause flag as it was.
  EXPECT_TRUE(c6.receiver_paused);
  EXPECT_EQ(c6.updated_at, 5000);
  // A row that has already ended is not cancelled again: the call returns false, and the first
  // reason, 204, stands.
  EXPECT_FALSE(*cancel_outgoing(x.c(), tid(6), 205, 7000, 7000));
  EXPECT_EQ((**get_outgoing(x.c(), tid(6))).reason_code, 204u);

  x.exec("UPDATE outgoing_transfers SET state = 'cancelled', updated_at = 4999 WHERE transfer_id = zeroblob(0) OR "
         "hex(transfer_id) LIKE '07%'");
  // Queued rows are not part of this read, and a cancelled one is included only if it was updated
  // at or after the given time. Row 6, cancelled at exactly 5000, is in; row 7, at 4999, is out.
  auto live = outgoing_for_peer_session(x.c(), x.a, 5000);
  ASSERT_TRUE(live);
  std::vector<std::uint8_t> ids;
  for (const auto& r : *live) ids.push_back(r.transfer_id[0]);
  EXPECT_EQ(ids, (std::vector<std::uint8_t>{6}));  // 7 was cancelled a millisecond too early

  PageQuery pq;
  pq.fetch = 100;
  pq.rank = 2;
  auto unfinished = page_outgoing(x.c(), pq);
  ASSERT_TRUE(unfinished);
  // No peer is set, so both peers are listed: rows 1 to 4 of a, the sender-paused one included,
  // and row 5 of b.
  EXPECT_EQ(unfinished->size(), 5u);  // the two cancelled rows are left out
  for (const auto& r : *unfinished) EXPECT_FALSE(is_terminal(r.state));
}

}  // namespace
}  // namespace vantor::testing
