// Offers as a peer sends them: the admission order and the answers to repeated offers.
#include <gtest/gtest.h>

#include "receiver/receiver_fixture.hpp"
#include "transfer/dbq_transfer.hpp"

namespace vantor::testing {
namespace {

// The first number is the session, the one streams.insert and detach_session also take, and the
// second is the stream within it. Tests that reconnect therefore offer again under a key starting
// with 2.
const StreamKey S1{1, 3};

// One row of the admission table. The defaults describe an offer that is admitted and left waiting
// for an answer, so a row names only what it changes. The state is compared only when cancel and
// error are both 0.
struct AdmitCase {
  const char* name;
  std::function<void(ReceiverFixture&)> setup;
  std::uint32_t chunk = 4096;
  // The limits in the table sit just around this size: a maximum of 9,999 refuses it. Free space
  // of 10,999 is too little and 11,000 is enough, so 1,000 bytes beyond the file itself must be
  // free.
  std::uint64_t size = 10'000;
  bool resume_only = false;
  // Expected: a cancel code, an ERROR code, or an admission (0 and 0).
  std::uint32_t cancel = 0;
  std::uint32_t error = 0;
  IncomingState state = IncomingState::pending_accept;
};

TEST(Admission, ChecksRunInOrderAndRefusalsLeaveNoRow) {
  auto two_streams = [](ReceiverFixture& f) {
    f.rs.streams.insert(1, transfer::PeerLimits{1'048'576, 1, 67'108'864, true});
    // Auto mode has to be set before the offer below. An offer admitted at once keeps its stream
    // open and so uses up the limit of 1, while one left pending has its stream ended.
    f.set_mode("auto");
    f.offer(StreamKey{1, 9}, ReceiverFixture::offer_of(9, bytes_of(100)));  // holds the only slot
  };
  // The largest chunk is the peer's message limit less 32 bytes: 1,048,576 gives 1,048,544. A
  // message limit of 4127 leaves 4095, which is below the smallest chunk of 4096, so no chunk size
  // can pass.
  const AdmitCase cases[] = {
      {"chunk below 4096", nullptr, 4095, 10'000, false, 2},
      {"smallest chunk", nullptr, 4096},
      {"largest chunk by default", nullptr, 1'048'544},
      {"chunk above the message limit", nullptr, 1'048'545, 10'000, false, 2},
      {"small message limit refuses all",
       [](ReceiverFixture& f) { f.rs.streams.insert(1, transfer::PeerLimits{4127, 4, 1 << 20, true}); }, 4096, 10'000,
       false, 2},
      {"resume-only offer of an unknown transfer", nullptr, 4096, 10'000, true, 200},
      {"deny", [](ReceiverFixture& f) { f.set_mode("deny"); }, 4096, 10'000, false, 303},
      {"above max_file_size", [](ReceiverFixture& f) { f.set_mode("ask", ", max_file_size = 9999"); }, 4096, 10'000,
       false, 303},
      {"above max_incomplete_bytes alone",
       [](ReceiverFixture& f) { f.set_mode("ask", ", max_incomplete_bytes = 9999"); }, 4096, 10'000, false, 303},
      {"with pending bytes above max_incomplete_bytes",
       [](ReceiverFixture& f) {
         // The new offer's 10,000 bytes fit under 15,000 alone, but the 6,000 already waiting
         // bring the sum to 16,000. That gives 301, whereas a file that exceeds the limit by
         // itself gets 303.
         f.set_mode("ask", ", max_incomplete_bytes = 15000");
         f.offer(StreamKey{1, 7}, ReceiverFixture::offer_of(7, bytes_of(6000)));
       },
       4096, 10'000, false, 301},
      {"no pending slots", [](ReceiverFixture& f) { f.set_mode("ask", ", max_pending_transfers = 0"); }, 4096, 10'000,
       false, 301},
      {"no room", [](ReceiverFixture& f) { f.space->free = 10'999; }, 4096, 10'000, false, 300},
      {"room exactly", [](ReceiverFixture& f) { f.space->free = 11'000; }, 4096, 10'000},
      {"probe fails", [](ReceiverFixture& f) { f.space->free.reset(); }, 4096, 10'000, false, 300},
      {"auto over the stream limit", two_streams, 4096, 10'000, false, 0, 6},
      {"auto admitted", [](ReceiverFixture& f) { f.set_mode("auto"); }, 4096, 10'000, false, 0, 0,
       IncomingState::receiving},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps the mode, peer limits and rows of one setup out of the
    // next.
    ReceiverFixture f;
    if (c.setup) c.setup(f);
    auto o = ReceiverFixture::offer_of(1, bytes_of(c.size), c.chunk);
    o.resume_only = c.resume_only;
    auto fx = f.offer(S1, o);
    auto s = sent_of(fx);
    if (c.cancel) {
      ASSERT_EQ(s.cancels.size(), 1u) << c.name;
      EXPECT_EQ(s.cancels[0].second.code, c.cancel) << c.name;
      // The row must be absent because a repeated offer is answered from the stored state; a
      // leftover row would stop the peer's next try from going through admission.
      EXPECT_FALSE(f.has_row(1)) << c.name;
      continue;
    }
    // The stream limit is reported as an ERROR that also ends the stream, not as a cancel. The
    // setup's own transfer has id 9, so its row does not disturb the check for id 1.
    if (c.error) {
      ASSERT_EQ(s.errors.size(), 1u) << c.name;
      EXPECT_EQ(s.errors[0].second, c.error) << c.name;
      EXPECT_TRUE(fx.outbox[0].end_stream) << c.name;
      EXPECT_FALSE(f.has_row(1)) << c.name;
      continue;
    }
    ASSERT_TRUE(f.has_row(1)) << c.name;
    const auto r = f.row(1);
    EXPECT_EQ(r.state, c.state) << c.name;
    ASSERT_EQ(s.acks.size(), 1u) << c.name;
    // A pending offer is acknowledged without acceptance, its stream is closed and one notice is
    // raised. An offer admitted in auto mode gets a start offset instead, and its stream stays
    // open for the data.
    if (c.state == IncomingState::pending_accept) {
      EXPECT_FALSE(s.acks[0].second.accepted()) << c.name;
      EXPECT_TRUE(fx.outbox[0].end_stream);
      ASSERT_EQ(fx.notices.size(), 1u);
      EXPECT_EQ(fx.notices[0].kind, 0);
    } else {
      EXPECT_EQ(s.acks[0].second.offset, 0u) << c.name;
      EXPECT_FALSE(fx.outbox[0].end_stream);
    }
  }
}

TEST(Admission, BadChunkFromAnUnknownPeerIsAnsweredAndAGoodOneFailsTheJob) {
  ReceiverFixture f;
  const std::string stranger(32, 'q');
  auto bad = ReceiverFixture::offer_of(1, bytes_of(10), 100);
  // Called directly because the fixture's offer takes no peer and returns the effects already
  // unwrapped. A chunk of 100 is refused before the peer is looked up, so even an unknown peer
  // gets a normal cancel; the valid offer below gets as far as the lookup and returns an error.
  auto fx = transfer::receiver::on_offer(f.rs, f.t0, stranger, S1, bad);
  ASSERT_TRUE(fx);
  EXPECT_EQ(sent_of(*fx).cancels.at(0).second.code, 2u);
  auto good = transfer::receiver::on_offer(f.rs, f.t0, stranger, S1, ReceiverFixture::offer_of(1, bytes_of(10)));
  ASSERT_FALSE(good);
  EXPECT_EQ(good.error().kind(), engine::EngineError::Kind::PeerNotFound);
}

TEST(Admission, NamesAreSanitisedAndAPrefixedNameStaysClearOfStagingFiles) {
  ReceiverFixture f;
  f.offer(S1, ReceiverFixture::offer_of(1, bytes_of(10), 4096, "../..\\evil:name?.txt"));
  // Slash, backslash, colon and question mark each become an underscore, while dots are kept. With
  // no separator left, the name is a single path component and its dots cannot lead to a parent
  // directory.
  EXPECT_EQ(f.row(1).file_name, ".._.._evil_name_.txt");
}

TEST(RepeatedOffer, AnswersByState) {
  const std::string content = bytes_of(10'000);
  struct Case {
    const char* name;
    // Runs after the first offer has stored its row. The updates have no WHERE clause, which works
    // because that row is the only one in the fixture.
    std::function<void(ReceiverFixture&)> to_state;
    const char* want;  // "ack0", "fin", "cancel205", "accept"
  };
  // A cancelled row repeats its stored reason, here 205, and a failed row that has none falls back
  // to 302. A completed transfer is answered with a fin, so the peer need not send the bytes
  // again.
  const Case cases[] = {
      {"pending", [](ReceiverFixture&) {}, "ack0"},
      {"completed", [](ReceiverFixture& f) { f.exec("UPDATE incoming_transfers SET state = 'completed'"); }, "fin"},
      {"cancelled",
       [](ReceiverFixture& f) { f.exec("UPDATE incoming_transfers SET state = 'cancelled', reason_code = 205"); },
       "cancel205"},
      {"failed without a code", [](ReceiverFixture& f) { f.exec("UPDATE incoming_transfers SET state = 'failed'"); },
       "cancel302"},
      {"paused by the session",
       [](ReceiverFixture& f) {
         // Besides the state, the update gives the row a directory to receive into. The repeated
         // offer is then accepted and moves the row from paused back to receiving.
         f.exec("UPDATE incoming_transfers SET state = 'paused', destination_dir = '" + f.incoming() + "'");
       },
       "accept"},
  };
  for (const auto& c : cases) {
    ReceiverFixture f;
    f.offer(S1, ReceiverFixture::offer_of(1, content));
    c.to_state(f);
    auto fx = f.offer(StreamKey{1, 5}, ReceiverFixture::offer_of(1, content));
    auto s = sent_of(fx);
    const std::string want = c.want;
    if (want == "ack0") {
      ASSERT_EQ(s.acks.size(), 1u) << c.name;
      EXPECT_FALSE(s.acks[0].second.accepted());
    } else if (want == "fin") {
      EXPECT_EQ(s.fins.size(), 1u) << c.name;
    } else if (want.starts_with("cancel")) {
      ASSERT_EQ(s.cancels.size(), 1u) << c.name;
      // The expected code is the text after the six letters of "cancel", so "cancel205" compares
      // "205".
      EXPECT_EQ(std::to_string(s.cancels[0].second.code), want.substr(6)) << c.name;
    } else {
      ASSERT_EQ(s.acks.size(), 1u) << c.name;
      EXPECT_EQ(s.acks[0].second.offset, 0u) << c.name;
      EXPECT_EQ(f.row(1).state, IncomingState::receiving);
    }
  }
}

TEST(RepeatedOffer, ConflictingDetailsAreRefusedAndAnotherMimeTypeIsNot) {
  ReceiverFixture f;
  const auto content = bytes_of(10'000);
  f.offer(S1, ReceiverFixture::offer_of(1, content));
  auto changed = ReceiverFixture::offer_of(1, content, 4096, "other.bin");
  EXPECT_EQ(sent_of(f.offer(S1, changed)).cancels.at(0).second.code, 201u);
  auto bigger = ReceiverFixture::offer_of(1, content + "x");
  // The extra byte changes both size and hash. Restoring the original hash leaves 10,001 against
  // 10,000 bytes as the only conflict, so the refusal is due to the size.
  bigger.hash = ReceiverFixture::offer_of(1, content).hash;
  EXPECT_EQ(sent_of(f.offer(S1, bigger)).cancels.at(0).second.code, 201u);
  auto mime = ReceiverFixture::offer_of(1, content);
  mime.media_type = "text/plain";
  EXPECT_TRUE(sent_of(f.offer(S1, mime)).cancels.empty());
  // The stored name is still the first one, so the refused "other.bin" offer did not overwrite it.
  EXPECT_EQ(f.row(1).file_name, "file.bin");
}

TEST(RepeatedOffer, ResumesAtWholeChunksHeldAndCutsThePartFile) {
  ReceiverFixture f;
  f.set_mode("auto");
  const auto content = bytes_of(100'000);
  f.offer(S1, ReceiverFixture::offer_of(1, content));
  // Sends three full chunks, at 0, 4096 and 8192, for 12,288 bytes in all.
  for (std::uint64_t off = 0; off < 12'288; off += 4096) f.data(S1, off, std::string_view(content).substr(off, 4096));
  // The session ends; the part file holds 10,000 bytes and the row says 9,000.
  ASSERT_TRUE(transfer::receiver::detach_session(f.rs, 1));
  auto r = f.row(1);
  ASSERT_TRUE(r.part_path);
  // Sets the file and the row to different lengths, neither a multiple of 4096. Two whole chunks
  // fit in 9,000 bytes, so the transfer resumes at 8192 and the file must be cut to that length,
  // or the next chunk would not start at its end.
  std::filesystem::resize_file(*r.part_path, 10'000);
  f.exec("UPDATE incoming_transfers SET received_offset = 9000");

  const StreamKey s2{2, 1};
  auto fx = f.offer(s2, ReceiverFixture::offer_of(1, content));
  auto s = sent_of(fx);
  ASSERT_EQ(s.acks.size(), 1u);
  EXPECT_EQ(s.acks[0].first, s2);
  EXPECT_EQ(s.acks[0].second.offset, 8192u);
  EXPECT_EQ(std::filesystem::file_size(*r.part_path), 8192u);

  // The rest arrives on the new stream; the prefix is rehashed on its own thread.
  f.t0 += std::chrono::seconds(11);
  // Starts at the acknowledged offset: the remaining 91,808 bytes are 22 full chunks and a last
  // one of 1,696. Comparing the final file with the content would reveal a gap or overlap where
  // the two sessions meet.
  auto done = f.send_all(s2, 1, content, 4096, 8192);
  EXPECT_EQ(f.row(1).state, IncomingState::completed);
  EXPECT_EQ(read_file(*f.row(1).final_path), content);
}

TEST(RepeatedOffer, WithoutResumeTheTransferRestartsAtZero) {
  ReceiverFixture f;
  f.set_mode("auto");
  const auto content = bytes_of(20'000);
  f.offer(S1, ReceiverFixture::offer_of(1, content));
  f.data(S1, 0, std::string_view(content).substr(0, 4096));
  ASSERT_TRUE(transfer::receiver::detach_session(f.rs, 1));
  // The last field says whether the peer can resume, and it must be set for session 2 before the
  // offer arrives there. The 4096 bytes already held are then ignored, and the acknowledged offset
  // is 0.
  f.rs.streams.insert(2, transfer::PeerLimits{1'048'576, 4, 67'108'864, false});
  auto fx = f.offer(StreamKey{2, 1}, ReceiverFixture::offer_of(1, content));
  EXPECT_EQ(sent_of(fx).acks.at(0).second.offset, 0u);
}

TEST(RepeatedOffer, AnOldStreamIsSupersededFirst) {
  ReceiverFixture f;
  f.set_mode("auto");
  const auto content = bytes_of(20'000);
  f.offer(S1, ReceiverFixture::offer_of(1, content));
  f.data(S1, 0, std::string_view(content).substr(0, 4096));
  const StreamKey s2{1, 7};
  // The session was not detached, so S1 still carries the transfer. The new offer ends S1 with
  // 207, moves the transfer to s2 and goes on from the 4096 bytes held.
  auto fx = f.offer(s2, ReceiverFixture::offer_of(1, content));
  auto s = sent_of(fx);
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_EQ(s.errors[0].first, S1);
  EXPECT_EQ(s.errors[0].second, 207u);
  EXPECT_EQ(s.acks.at(0).first, s2);
  EXPECT_EQ(s.acks.at(0).second.offset, 4096u);
  EXPECT_EQ(f.rs.streams.key_of(S1), nullptr);
  ASSERT_NE(f.rs.streams.key_of(s2), nullptr);
}

TEST(RepeatedOffer, TooLittleSpacePausesOnceWithOneNotice) {
  ReceiverFixture f;
  const auto content = bytes_of(20'000);
  f.offer(S1, ReceiverFixture::offer_of(1, content));
  f.exec("UPDATE incoming_transfers SET state = 'paused'");
  // Space runs out only after the first offer, since a new transfer without room would be refused
  // with 300 and leave no row. A known transfer is paused instead.
  f.space->free = 100;
  auto fx = f.offer(StreamKey{1, 5}, ReceiverFixture::offer_of(1, content));
  EXPECT_EQ(sent_of(fx).pauses.size(), 1u);
  EXPECT_EQ(fx.notices.size(), 1u);
  EXPECT_EQ(f.row(1).receiver_pause_reason, transfer::store::ReceiverPauseReason::space);
  // The row already records the space pause, so the peer is told again but no second notice is
  // raised.
  auto again = f.offer(StreamKey{1, 6}, ReceiverFixture::offer_of(1, content));
  EXPECT_EQ(sent_of(again).pauses.size(), 1u);
  EXPECT_TRUE(again.notices.empty());
}

// The peer's cancelled and failed rows stay within their bound: an offer trims what an
// earlier run left, and from then on each row that ends trims the oldest as it is saved,
// with no prune at each offer.
TEST(EndedRows, StayWithinTheBoundAsRowsEnd) {
  ReceiverFixture f;
  const std::int64_t keep = engine::dbq::FAILED_INCOMING_KEEP;
  f.exec("CREATE TEMP TABLE n(i INTEGER)");
  f.exec("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " + std::to_string(keep + 5) +
         ") INSERT INTO n SELECT i FROM s");
  const std::string fill =
      "INSERT INTO incoming_transfers (peer_id, transfer_id, file_name, file_size, hash_alg, expected_hash, "
      "chunk_size, part_id, state, created_at, updated_at, last_activity_at, expires_at) SELECT '";
  // updated_at is the row's number, so row 1 is the oldest and the later minimum shows exactly how
  // many were trimmed. Failed and cancelled rows alternate because both count towards one bound.
  f.exec(fill + f.peer + "', randomblob(16), 'f', 1, 1, zeroblob(32), 1, randomblob(16), "
         "CASE i % 2 WHEN 0 THEN 'failed' ELSE 'cancelled' END, 0, i, 0, 0 FROM n");
  // These rows have updated_at 0, older than all of the first peer's. A trim that ignored the peer
  // would remove them first.
  f.exec(fill + f.other_peer + "', randomblob(16), 'f', 1, 1, zeroblob(32), 1, randomblob(16), 'failed', 0, 0, 0, "
         "0 FROM n WHERE i <= 5");
  const auto ended = [&](const std::string& peer) {
    return f.count("SELECT count(*) FROM incoming_transfers WHERE state IN ('cancelled','failed') AND peer_id = '" +
                   peer + "'");
  };
  const auto oldest = [&] {
    return f.count("SELECT min(updated_at) FROM incoming_transfers WHERE state IN ('cancelled','failed') AND "
                   "peer_id = '" + f.peer + "'");
  };
  const std::string content = bytes_of(100);
  // The second offer finds nothing more to trim; offers of this peer trim no more.
  for (std::uint8_t id : {1, 2}) {
    f.offer(S1, ReceiverFixture::offer_of(id, content));
    // From keep + 5 rows the first offer removes six, numbers 1 to 6, leaving 7 as the oldest.
    // Stopping at keep - 1 leaves room for one more row to end without a trim.
    EXPECT_EQ(ended(f.peer), keep - 1);
    EXPECT_EQ(oldest(), 7);
  }

  ps::TransferCancel c;
  c.code = 204;
  for (std::uint8_t id : {1, 2, 3}) {
    // The cast makes the trace show a number, as a uint8_t would print as a character.
    SCOPED_TRACE(static_cast<int>(id));
    if (id > 2) f.offer(S1, ReceiverFixture::offer_of(id, content));
    c.transfer_id = id16(id);
    ASSERT_TRUE(transfer::receiver::on_cancel(f.rs, f.peer, std::nullopt, c));
    EXPECT_EQ(f.row(id).state, IncomingState::cancelled);
    EXPECT_EQ(ended(f.peer), keep);
    // The first cancel fills the free place, so 7 stays the oldest. The second removes 7 and
    // leaves 8, and the third removes 8 and leaves 9, which is 6 + id.
    EXPECT_EQ(oldest(), id == 1 ? 7 : 6 + id);
  }
  // The row cancelled first is newer than the oldest filled ones, so the later trims pass it over.
  EXPECT_TRUE(f.has_row(1));
  EXPECT_EQ(ended(f.other_peer), 5);
}

}  // namespace
}  // namespace vantor::testing
