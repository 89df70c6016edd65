// Files of one chunk received whole: the note a fresh stream leaves, the write outside
// the half's lock, and the job that takes it in.
#include <gtest/gtest.h>

#include <fstream>

#include "receiver/receiver_fixture.hpp"
#include "transfer/whole_file.hpp"

namespace vantor::testing {
namespace {

namespace rx = transfer::receiver;
const StreamKey S1{1, 3};
const StreamKey S2{1, 5};

struct Whole : ReceiverFixture {
  std::string content;
  explicit Whole(std::size_t size = 3000, std::uint32_t chunk = 4096) : content(bytes_of(size)) {
    rs.whole_files = std::make_shared<rx::WholeFiles>();
    set_mode("auto");
    offer(S1, offer_of(1, content, chunk));
  }
  std::optional<rx::WholeFileHint> take(StreamKey s, std::uint64_t offset, std::uint64_t length) {
    return rs.whole_files->take(s, offset, length);
  }
  static ps::TransferData data_of(std::string_view bytes) {
    ps::TransferData d;
    d.data.assign(bytes.begin(), bytes.end());
    return d;
  }
  // The engine's task: the write on the pool, then the job under the half's lock.
  rx::R<Effects> arrive(const rx::WholeFileHint& hint, std::string_view bytes) {
    const auto d = data_of(bytes);
    auto w = rx::write_whole_file(hint, d.data);
    auto fx = rx::on_whole_file(rs, t0, hint, std::move(w), d);
    if (fx) run_checkpoints_of(*fx);  // when it went the data path's way
    return fx;
  }
  std::size_t files_in_incoming() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(incoming())) ++n;
    return n;
  }
};

TEST(WholeFile, AFileOfOneChunkIsAcknowledgedOnceItsRowClaimsItAndThenPlaced) {
  Whole f;
  auto hint = f.take(S1, 0, f.content.size());
  ASSERT_TRUE(hint);
  EXPECT_FALSE(f.take(S1, 0, f.content.size())) << "a note is taken once";
  auto fx = f.arrive(*hint, f.content);
  ASSERT_TRUE(fx) << fx.error().fmt();
  auto s = sent_of(*fx);
  ASSERT_EQ(s.acks.size(), 1u);
  EXPECT_EQ(s.acks[0].second.offset, f.content.size());
  // The row claims the whole file and names where it goes, before anything is placed.
  auto r = f.row(1);
  EXPECT_EQ(r.state, IncomingState::receiving);
  EXPECT_EQ(r.received_offset, f.content.size());
  EXPECT_EQ(r.final_path, f.incoming() + "/file.bin");
  EXPECT_EQ(r.part_path, std::nullopt);  // a file received whole is found by its staging name
  auto fin = f.fin(S1, 1);
  f.run_verifications(fin);
  r = f.row(1);
  EXPECT_EQ(r.state, IncomingState::completed);
  EXPECT_EQ(read_file(f.incoming() + "/file.bin"), f.content);
  EXPECT_EQ(f.files_in_incoming(), 1u);
  EXPECT_EQ(sent_of(fin).fins.size(), 1u);
}

TEST(WholeFile, OnlyAFreshStreamOfOneChunkIsNotedAndOnlyItsWholeDataTakesTheNote) {
  struct Case {
    const char* name;
    std::size_t size;
    std::uint32_t chunk;
    std::uint64_t offset, length;
    bool want;
  };
  const Case cases[] = {
      {"the whole file", 3000, 4096, 0, 3000, true},
      {"exactly one chunk", 4096, 4096, 0, 4096, true},
      {"shorter than the file", 3000, 4096, 0, 2999, false},
      {"not from the start", 3000, 4096, 1, 3000, false},
      {"a file of two chunks", 5000, 4096, 0, 4096, false},
      {"an empty file", 0, 4096, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Whole f(c.size, c.chunk);
    EXPECT_EQ(f.take(S1, c.offset, c.length).has_value(), c.want);
  }
  // A stream that resumes a part file expects the rest of it, not a whole file.
  Whole paused(3000, 4096);
  ASSERT_TRUE(rx::on_sender_pause(paused.rs, paused.peer, S1, id16(1)));
  std::filesystem::create_directories(paused.incoming());
  std::ofstream(paused.incoming() + "/" + transfer::fs::staging_name(paused.row(1).part_id,
                                                                      transfer::fs::StagingKind::part))
      << paused.content.substr(0, 1000);
  paused.exec("UPDATE incoming_transfers SET part_path = destination_dir || '/' || '" +
              transfer::fs::staging_name(paused.row(1).part_id, transfer::fs::StagingKind::part) + "'");
  paused.offer(S2, Whole::offer_of(1, paused.content, 4096));
  EXPECT_FALSE(paused.take(S2, 0, 3000));
}

TEST(WholeFile, NotesAreBoundedOldestFirst) {
  rx::WholeFiles notes;
  for (std::uint32_t i = 0; i <= rx::WholeFiles::KEPT; ++i) {
    rx::WholeFileHint h;
    h.stream = StreamKey{1, i};
    h.file_size = 10;
    notes.expect(std::move(h));
  }
  EXPECT_FALSE(notes.take(StreamKey{1, 0}, 0, 10));
  EXPECT_TRUE(notes.take(StreamKey{1, 1}, 0, 10));
  EXPECT_TRUE(notes.take(StreamKey{1, rx::WholeFiles::KEPT}, 0, 10));
}

// The stream ended while its file was being written: nothing is acknowledged or claimed,
// and no part file is left unless a later stream of the transfer may own it.
TEST(WholeFile, AStreamThatEndedWhileItsFileWasWrittenTakesNothing) {
  struct Case {
    const char* name;
    void (*end)(Whole&);
    IncomingState state;
    std::size_t files_left;
  };
  const Case cases[] = {
      {"cancelled here", [](Whole& f) { ASSERT_TRUE(rx::cancel(f.rs, f.peer, id16(1))); }, IncomingState::cancelled, 0},
      {"paused by the sender",
       [](Whole& f) { ASSERT_TRUE(rx::on_sender_pause(f.rs, f.peer, S1, id16(1))); }, IncomingState::paused, 0},
      {"offered again on a new stream",
       [](Whole& f) {
         ASSERT_TRUE(rx::on_sender_pause(f.rs, f.peer, S1, id16(1)));
         f.offer(S2, Whole::offer_of(1, f.content));
       },
       IncomingState::receiving, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Whole f;
    auto hint = f.take(S1, 0, f.content.size());
    ASSERT_TRUE(hint);
    const auto d = Whole::data_of(f.content);
    auto w = rx::write_whole_file(*hint, d.data);
    ASSERT_TRUE(w);
    c.end(f);
    auto fx = rx::on_whole_file(f.rs, f.t0, *hint, std::move(w), d);
    ASSERT_TRUE(fx) << fx.error().fmt();
    EXPECT_TRUE(sent_of(*fx).acks.empty());
    EXPECT_EQ(f.row(1).state, c.state);
    EXPECT_EQ(f.row(1).received_offset, 0u);
    EXPECT_EQ(f.files_in_incoming(), c.files_left);
  }
}

TEST(WholeFile, TheLaterStreamOfTheTransferStillReceivesItWhole) {
  Whole f;
  auto old = f.take(S1, 0, f.content.size());
  ASSERT_TRUE(old);
  const auto d = Whole::data_of(f.content);
  auto w = rx::write_whole_file(*old, d.data);
  ASSERT_TRUE(rx::on_sender_pause(f.rs, f.peer, S1, id16(1)));
  f.offer(S2, Whole::offer_of(1, f.content));
  ASSERT_TRUE(rx::on_whole_file(f.rs, f.t0, *old, std::move(w), d));
  // The new stream's own data finds the old stream's file in its place and replaces it.
  auto hint = f.take(S2, 0, f.content.size());
  ASSERT_TRUE(hint);
  auto fx = f.arrive(*hint, f.content);
  ASSERT_TRUE(fx) << fx.error().fmt();
  EXPECT_EQ(sent_of(*fx).acks.at(0).second.offset, f.content.size());
  auto fin = f.fin(S2, 1);
  f.run_verifications(fin);
  EXPECT_EQ(f.row(1).state, IncomingState::completed);
  EXPECT_EQ(read_file(f.incoming() + "/file.bin"), f.content);
  EXPECT_EQ(f.files_in_incoming(), 1u);
}

TEST(WholeFile, WhatTheWriteCannotSettleGoesTheDataPathsWay) {
  Whole f;
  auto hint = f.take(S1, 0, f.content.size());
  ASSERT_TRUE(hint);
  // A part file of an earlier attempt is in the way: the write outside leaves it.
  std::filesystem::create_directories(f.incoming());
  std::ofstream(hint->part_path) << "stale";
  const auto d = Whole::data_of(f.content);
  auto w = rx::write_whole_file(*hint, d.data);
  EXPECT_FALSE(w);
  auto fx = rx::on_whole_file(f.rs, f.t0, *hint, std::move(w), d);
  ASSERT_TRUE(fx) << fx.error().fmt();
  f.run_checkpoints_of(*fx);
  EXPECT_EQ(sent_of(*fx).acks.at(0).second.offset, f.content.size());
  auto fin = f.fin(S1, 1);
  f.run_verifications(fin);
  EXPECT_EQ(read_file(f.incoming() + "/file.bin"), f.content);
}

TEST(WholeFile, ACrashPointOnTheWayStopsBeforeAnythingIsClaimed) {
  for (auto point : {engine::CrashPoint::MidChunk, engine::CrashPoint::BeforeAckPersistence}) {
    SCOPED_TRACE(static_cast<int>(point));
    Whole f;
    f.crash->at = point;
    auto hint = f.take(S1, 0, f.content.size());
    ASSERT_TRUE(hint);
    auto fx = f.arrive(*hint, f.content);
    ASSERT_FALSE(fx);
    EXPECT_EQ(fx.error().kind(), engine::EngineError::Kind::InjectedCrash);
    EXPECT_EQ(f.row(1).received_offset, 0u);
  }
}

}  // namespace
}  // namespace vantor::testing
