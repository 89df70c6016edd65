// Hash outcomes recorded together: each row ends as finish_hashing would leave it, the
// offers follow in queue order within the peer's slots, and one failing row leaves the
// whole run as it was.
#include <gtest/gtest.h>

#include <limits>

#include "protocol/error_code.hpp"
#include "sender/sender_fixture.hpp"

namespace vantor::transfer::sender::testing {
namespace {

using protocol::ErrorCode;

struct Made {
  TransferId id{};
  fs::HashOutcome outcome;
};

Made made(SenderFixture& f, const std::string& peer, const std::string& name) {
  const auto path = f.source(name, 5000);
  auto c = create(f.s, peer, path);
  EXPECT_TRUE(c) << (c ? "" : c.error().fmt());
  f.clock->ms += 10;  // the next row is created later
  return Made{c ? c->first : TransferId{}, fs::hash_source(*f.s.file_hook, std::nullopt, path)};
}

TEST(HashedBatch, RowsEndAsOneByOneAndOffersFollowQueueOrder) {
  SenderFixture f;
  auto first = made(f, f.a, "1.bin");
  auto second = made(f, f.a, "2.bin");
  auto third = made(f, f.a, "3.bin");
  auto other_peer = made(f, f.b, "4.bin");  // no session: stays queued
  auto unreadable = made(f, f.a, "5.bin");
  unreadable.outcome = fs::HashFailure{"gone"};
  auto already_queued = made(f, f.a, "6.bin");
  auto once = finish_hashing(f.s, f.t0, already_queued.id, already_queued.outcome);
  ASSERT_TRUE(once);  // no session yet: it waits queued
  f.connect(f.a, 1, 1048576, 2);

  // Handed over out of their creation order, as hashing tasks finish.
  std::vector<HashedSource> done;
  for (auto* m : {&third, &unreadable, &other_peer, &first, &second, &already_queued})
    done.push_back(HashedSource{m->id, m->outcome});
  auto fx = finish_hashing_batch(f.s, f.t0, std::move(done));
  ASSERT_TRUE(fx) << fx.error().fmt();

  // The two oldest of peer a take its two slots (the row queued before the run is
  // newer than both); the rest wait queued.
  ASSERT_EQ(fx->stream_offers.size(), 2u);
  EXPECT_EQ(fx->stream_offers[0].transfer_id, first.id);
  EXPECT_EQ(fx->stream_offers[1].transfer_id, second.id);
  EXPECT_EQ(f.row(first.id).state, OutgoingState::offered);
  EXPECT_EQ(f.row(second.id).state, OutgoingState::offered);
  EXPECT_EQ(f.row(third.id).state, OutgoingState::queued);
  EXPECT_EQ(f.row(other_peer.id).state, OutgoingState::queued);
  EXPECT_EQ(f.row(already_queued.id).state, OutgoingState::queued);
  const auto hashed = f.row(third.id);
  ASSERT_TRUE(hashed.file_hash);
  EXPECT_EQ(*hashed.file_hash, std::get<fs::HashSuccess>(third.outcome).digest);
  EXPECT_EQ(hashed.updated_at, f.clock->ms);

  const auto failed = f.row(unreadable.id);
  EXPECT_EQ(failed.state, OutgoingState::failed);
  EXPECT_EQ(failed.reason_code, ErrorCode::SourceChanged);
  ASSERT_EQ(fx->notices.size(), 1u);
  EXPECT_EQ(fx->notices[0].transfer_id, unreadable.id);
  EXPECT_EQ(fx->notices[0].code, ErrorCode::SourceChanged);
}

TEST(HashedBatch, ARowThatCannotBeStoredLeavesTheWholeRunHashing) {
  SenderFixture f;
  f.connect(f.a, 1);
  auto first = made(f, f.a, "1.bin");
  auto too_big = made(f, f.a, "2.bin");
  auto last = made(f, f.a, "3.bin");
  std::get<fs::HashSuccess>(too_big.outcome).size = std::uint64_t{std::numeric_limits<std::int64_t>::max()} + 1;

  std::vector<HashedSource> done;
  for (auto* m : {&first, &too_big, &last}) done.push_back(HashedSource{m->id, m->outcome});
  auto fx = finish_hashing_batch(f.s, f.t0, std::move(done));
  ASSERT_FALSE(fx);
  EXPECT_EQ(fx.error().text(), "value does not fit SQLite INTEGER");
  for (auto* m : {&first, &too_big, &last}) {
    EXPECT_EQ(f.row(m->id).state, OutgoingState::hashing);
    EXPECT_FALSE(f.s.in_flight.contains(m->id));
  }
}

}  // namespace
}  // namespace vantor::transfer::sender::testing
