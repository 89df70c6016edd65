// The user's operations, session changes and the sender's control messages.
#include <gtest/gtest.h>

#include "receiver/receiver_fixture.hpp"

namespace vantor::testing {
namespace {

namespace rx = transfer::receiver;
// The first number is the session, the one detach_session takes, and the second tells the streams
// of that session apart.
const StreamKey S1{1, 3};

TEST(Accept, CreatesTheDestinationAndAsksTheSenderToResume) {
  ReceiverFixture f;
  // No set_mode here, so the offer stays pending_accept and waits for the user's answer.
  f.offer(S1, ReceiverFixture::offer_of(1, bytes_of(10'000)));
  const std::string dest = (f.dir.path / "a" / "b").string();
  // Moves the clock off the offer's time, so the expiry check below shows that the deadline is
  // counted from the accept.
  f.clock->now += 5;
  auto fx = rx::accept(f.rs, f.peer, id16(1), dest);
  ASSERT_TRUE(fx) << fx.error().fmt();
  EXPECT_EQ(sent_of(*fx).resumes_to_peer, std::vector<std::string>{f.peer});
  auto r = f.row(1);
  EXPECT_EQ(r.state, IncomingState::paused);
  EXPECT_EQ(r.destination_dir, dest);
  EXPECT_EQ(r.receiver_pause_reason, std::nullopt);
  // 604,800,000 ms is seven days of 86,400,000 ms.
  EXPECT_EQ(r.expires_at, f.clock->now + 604'800'000);
  EXPECT_TRUE(std::filesystem::is_directory(dest));
  // The first accept took the row out of pending_accept, so a second one is refused even with the
  // same directory.
  auto again = rx::accept(f.rs, f.peer, id16(1), dest);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "not pending");

  // Accepts that fail must leave the row pending_accept, so the user can still choose another
  // directory.
  ReceiverFixture g;
  g.offer(S1, ReceiverFixture::offer_of(1, bytes_of(10)));
  // A plain file stands where a parent directory is needed, so creating file/sub fails with an I/O
  // error.
  write_file(g.dir.path / "file", "x");
  auto bad = rx::accept(g.rs, g.peer, id16(1), (g.dir.path / "file" / "sub").string());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), engine::EngineError::Kind::Io);
  EXPECT_EQ(g.row(1).state, IncomingState::pending_accept);
  // The byte 0xff never occurs in valid UTF-8, so this path has no exact UTF-8 text form and
  // accept refuses it.
  auto lossy = rx::accept(g.rs, g.peer, id16(1), (g.dir.path / "bad\xff").string());
  ASSERT_FALSE(lossy);
  EXPECT_EQ(g.row(1).state, IncomingState::pending_accept);
  EXPECT_EQ(rx::accept(g.rs, g.peer, id16(9), std::nullopt).error().kind(),
            engine::EngineError::Kind::TransferNotFound);
}

TEST(PauseResume, PauseOnTheBoundStreamThenResumeByMeasuredSpace) {
  ReceiverFixture f;
  f.set_mode("auto");
  const auto content = bytes_of(20'000);
  f.offer(S1, ReceiverFixture::offer_of(1, content));
  // Writes at offsets 0, 4,096 and 8,192 give 12,288 of the 20,000 bytes, which leaves the
  // transfer in progress.
  for (std::uint64_t off = 0; off < 12'288; off += 4096) f.data(S1, off, std::string_view(content).substr(off, 4096));
  auto p = rx::pause(f.rs, f.peer, id16(1));
  ASSERT_TRUE(p);
  // One message both tells the sender and ends the data stream. The live entry goes with it, so
  // the later resume has to work from the row and the part file.
  ASSERT_EQ(p->outbox.size(), 1u);
  EXPECT_EQ(std::get<StreamKey>(p->outbox[0].target), S1);
  EXPECT_TRUE(p->outbox[0].end_stream);
  EXPECT_EQ(f.rs.streams.live().size(), 0u);
  EXPECT_EQ(f.row(1).receiver_pause_reason, transfer::store::ReceiverPauseReason::user);

  // 12,000 stored with a 10,000-byte part file: 8,192 held, 11,808 + margin needed.
  f.exec("UPDATE incoming_transfers SET received_offset = 12000");
  // Both 12,000 and 10,000 round down to 8,192, two whole chunks of 4,096, and 20,000 - 8,192
  // leaves 11,808 to fetch.
  std::filesystem::resize_file(*f.row(1).part_path, 10'000);
  // One byte short: the fixture's margin is 1,000, so 12,808 bytes are needed and 12,807 are free.
  f.space->free = 11'808 + 1000 - 1;
  auto short_ = rx::resume(f.rs, f.peer, id16(1));
  // Lack of space is not an error to the caller. The resume succeeds but sends nothing, raises a
  // notice, and changes the pause reason from user to space.
  ASSERT_TRUE(short_);
  EXPECT_TRUE(short_->outbox.empty());
  EXPECT_EQ(short_->notices.at(0).kind, 1);
  EXPECT_EQ(f.row(1).receiver_pause_reason, transfer::store::ReceiverPauseReason::space);
  // Exactly 12,808 bytes is enough. The RESUME goes to the peer rather than to a stream, because
  // the pause ended the old one.
  f.space->free = 11'808 + 1000;
  auto ok = rx::resume(f.rs, f.peer, id16(1));
  ASSERT_TRUE(ok);
  EXPECT_EQ(sent_of(*ok).resumes_to_peer.size(), 1u);
  EXPECT_EQ(f.row(1).receiver_pause_reason, std::nullopt);
  EXPECT_EQ(f.row(1).state, IncomingState::paused);
  // Now waiting for the sender's offer: another resume asks for it again, and nothing
  // else changes.
  auto again = rx::resume(f.rs, f.peer, id16(1));
  ASSERT_TRUE(again);
  EXPECT_EQ(sent_of(*again).resumes_to_peer.size(), 1u);
  EXPECT_EQ(f.row(1).receiver_pause_reason, std::nullopt);
  EXPECT_EQ(f.row(1).state, IncomingState::paused);
}

// Both states give the same refusal. Verifying is set directly by SQL, which spares the test the
// data and the FIN.
TEST(Pause, RefusedForPendingAndVerifyingRows) {
  ReceiverFixture f;
  f.offer(S1, ReceiverFixture::offer_of(1, bytes_of(10)));
  EXPECT_EQ(rx::pause(f.rs, f.peer, id16(1)).error().text(), "not receiving");
  f.exec("UPDATE incoming_transfers SET state = 'verifying'");
  EXPECT_EQ(rx::pause(f.rs, f.peer, id16(1)).error().text(), "not receiving");
}

TEST(Cancel, DuringVerificationTheCancelWinsAndAPlacedFileIsRemoved) {
  ReceiverFixture f;
  f.set_mode("auto");
  const auto content = bytes_of(10'000);
  f.offer(S1, ReceiverFixture::offer_of(1, content));
  for (std::uint64_t off = 0; off < 10'000; off += 4096) f.data(S1, off, std::string_view(content).substr(off, 4096));
  // fin hands back the verification request without running it, which lets the test put the cancel
  // between the FIN and the promotion.
  auto fx = f.fin(S1, 1);
  ASSERT_EQ(fx.verifications.size(), 1u);
  auto c = rx::cancel(f.rs, f.peer, id16(1));
  ASSERT_TRUE(c);
  // The sender hears of the cancel at once, but the row stays verifying until finish_verification
  // reports what became of the file.
  EXPECT_EQ(sent_of(*c).cancels.at(0).second.code, 205u);
  EXPECT_EQ(f.row(1).state, IncomingState::verifying);
  EXPECT_FALSE(rx::load_for_promotion(f.rs, f.peer, id16(1)));
  // The engine had already placed the file when the cancel came.
  auto req = std::move(fx.verifications[0]);
  // Runs the request held since the FIN, so the file is placed although the cancel is already
  // recorded.
  auto outcome = transfer::fs::promote(req);
  ASSERT_EQ(outcome.kind, transfer::fs::PromotionOutcome::Kind::Promoted);
  // The outcome says Promoted, yet the row must end cancelled and the placed file must go, or a
  // cancelled transfer would leave a whole file in the user's folder.
  auto done = rx::finish_verification(f.rs, std::move(req), outcome);
  ASSERT_TRUE(done);
  EXPECT_EQ(f.row(1).state, IncomingState::cancelled);
  EXPECT_EQ(f.row(1).reason_code, 205u);
  EXPECT_FALSE(std::filesystem::exists(outcome.final_path));
  EXPECT_EQ(done->notices.at(0).kind, 4);
  EXPECT_EQ(rx::cancel(f.rs, f.peer, id16(1)).error().text(), "already finished");
}

TEST(Cancel, AVerifyingRowWithoutALiveEntryStillEndsCancelled) {
  ReceiverFixture f;
  f.set_mode("auto");
  const auto content = bytes_of(5000);
  f.offer(S1, ReceiverFixture::offer_of(1, content));
  for (std::uint64_t off = 0; off < 5000; off += 4096) f.data(S1, off, std::string_view(content).substr(off, 4096));
  auto fx = f.fin(S1, 1);
  // With the live entry gone, the cancel has to leave its mark where finish_verification can still
  // find it, because the request from the FIN is outstanding.
  f.rs.streams.erase({f.peer, id16(1)});  // as after a restart
  ASSERT_TRUE(rx::cancel(f.rs, f.peer, id16(1)));
  f.run_verifications(fx);
  EXPECT_EQ(f.row(1).state, IncomingState::cancelled);
  // An empty directory shows that neither the part file nor a placed file is left behind.
  EXPECT_TRUE(std::filesystem::is_empty(f.incoming()));
}

TEST(Verification, NameTakenRetriesUpToTheLimitThenFails) {
  ReceiverFixture f;
  f.set_mode("auto");
  const auto content = bytes_of(5000);
  std::filesystem::create_directories(f.incoming());
  // Both files exist before the offer, so file.bin and file (1).bin are taken and the third
  // candidate, file (2).bin, is used. The user's own file must keep its content.
  write_file(std::filesystem::path(f.incoming()) / "file.bin", "user's");
  write_file(std::filesystem::path(f.incoming()) / "file (1).bin", "user's too");
  f.offer(S1, ReceiverFixture::offer_of(1, content));
  auto fx = f.send_all(S1, 1, content);
  EXPECT_EQ(f.row(1).final_path, f.incoming() + "/file (2).bin");
  EXPECT_EQ(read_file(std::filesystem::path(f.incoming()) / "file.bin"), "user's");
  EXPECT_EQ(read_file(*f.row(1).final_path), content);

  ReceiverFixture g;
  g.set_mode("auto");
  g.offer(S1, ReceiverFixture::offer_of(1, content));
  for (std::uint64_t off = 0; off < 5000; off += 4096) g.data(S1, off, std::string_view(content).substr(off, 4096));
  auto v = g.fin(S1, 1);
  auto req = std::move(v.verifications.at(0));
  // Starts near the limit and feeds in made-up outcomes instead of creating thousands of files. A
  // name taken at attempt 9,999 gives one more request, for 10,000; taken again there, the
  // transfer fails with 302.
  req.name_attempt = 9999;
  auto r1 = rx::finish_verification(g.rs, std::move(req), transfer::fs::PromotionOutcome::name_taken());
  ASSERT_TRUE(r1);
  ASSERT_EQ(r1->verifications.size(), 1u);
  EXPECT_EQ(r1->verifications[0].name_attempt, 10'000u);
  // The row already carries the new name while the new request is still waiting to be run.
  EXPECT_EQ(g.row(1).final_path, g.incoming() + "/file (10000).bin");
  auto r2 = rx::finish_verification(g.rs, std::move(r1->verifications[0]), transfer::fs::PromotionOutcome::name_taken());
  ASSERT_TRUE(r2);
  EXPECT_EQ(g.row(1).state, IncomingState::failed);
  EXPECT_EQ(g.row(1).reason_code, 302u);
  EXPECT_EQ(sent_of(*r2).cancels.at(0).second.code, 302u);
}

TEST(Verification, HashMismatchFailsWith203) {
  ReceiverFixture f;
  f.set_mode("auto");
  const auto content = bytes_of(5000);
  auto o = ReceiverFixture::offer_of(1, content);
  // One flipped bit in the expected hash. The data and the FIN still go through, and the transfer
  // fails when the file is verified.
  o.hash[0] ^= 1;
  f.offer(S1, o);
  auto fx = f.send_all(S1, 1, content);
  EXPECT_EQ(f.row(1).state, IncomingState::failed);
  EXPECT_EQ(f.row(1).reason_code, 203u);
  // send_all merges the effects of each step in order, so the failure's cancel is the last one.
  EXPECT_EQ(sent_of(fx).cancels.back().second.code, 203u);
  EXPECT_TRUE(std::filesystem::is_empty(f.incoming()));
}

TEST(Sessions, DetachParksReceivingRowsAndKeepsClosingOnes) {
  ReceiverFixture f;
  f.set_mode("auto");
  const auto content = bytes_of(10'000);
  for (std::uint8_t id : {1, 2, 3}) f.offer(StreamKey{1, id}, ReceiverFixture::offer_of(id, content));
  for (std::uint8_t id : {1, 2, 3}) f.data(StreamKey{1, id}, 0, std::string_view(content).substr(0, 4096));
  // Only transfer 3 gets the rest of its bytes and a FIN, so it is verifying when the session
  // goes, while 1 and 2 hold one chunk each.
  for (std::uint64_t off = 4096; off < 10'000; off += 4096)
    f.data(StreamKey{1, 3}, off, std::string_view(content).substr(off, 4096));
  auto v = f.fin(StreamKey{1, 3}, 3);
  ASSERT_EQ(v.verifications.size(), 1u);
  auto fx = rx::detach_session(f.rs, 1);
  ASSERT_TRUE(fx);
  EXPECT_TRUE(fx->empty());
  for (std::uint8_t id : {1, 2}) {
    EXPECT_EQ(f.row(id).state, IncomingState::paused);
    // Neither side is marked as having paused these rows, so they count as waiting for a
    // connection, the kind list_for_peer returns.
    EXPECT_FALSE(f.row(id).sender_paused);
    EXPECT_EQ(f.row(id).receiver_pause_reason, std::nullopt);
    EXPECT_EQ(f.rs.streams.find({f.peer, id16(id)}), nullptr);
  }
  // The entry must outlive the session because its verification is outstanding. Its stream and
  // owner are cleared, and the lookup by stream key no longer finds it.
  auto* closing = f.rs.streams.find({f.peer, id16(3)});
  ASSERT_NE(closing, nullptr);
  EXPECT_EQ(closing->data_stream, std::nullopt);
  EXPECT_EQ(closing->owner_session, std::nullopt);
  EXPECT_EQ(f.rs.streams.key_of(StreamKey{1, 3}), nullptr);
  // Verification still finishes, without a FIN to send.
  f.run_verifications(v);
  EXPECT_EQ(f.row(3).state, IncomingState::completed);
  EXPECT_TRUE(sent_of(v).fins.empty());
}

TEST(Sessions, ListForPeerNamesOnlyTransfersWaitingForAConnection) {
  ReceiverFixture f;
  const auto content = bytes_of(10);
  for (std::uint8_t id = 1; id <= 6; ++id) {
    // Each offer gets its own millisecond, so the rows do not share a timestamp.
    f.clock->now += 1;
    f.offer(StreamKey{1, id}, ReceiverFixture::offer_of(id, content));
  }
  // id16 repeats one byte, so the hex of transfer 3 starts with 03 and the pattern 03% picks that
  // row alone.
  auto set = [&](std::uint8_t id, const std::string& cols) {
    f.exec("UPDATE incoming_transfers SET " + cols + " WHERE hex(transfer_id) LIKE '0" + std::to_string(id) + "%'");
  };
  set(1, "state = 'paused', receiver_paused = 1, receiver_pause_reason = 'user'");
  set(2, "state = 'paused', receiver_paused = 1, receiver_pause_reason = 'space'");
  set(3, "state = 'paused'");
  set(4, "state = 'paused', sender_paused = 1");
  set(5, "state = 'receiving'");
  set(6, "state = 'paused'");
  // The last argument leaves transfers out: 6 is in the same state as 3 but is not returned. A
  // pause by the sender does not keep 4 off the list, while a pause on this side keeps 1 and 2 off
  // it.
  auto ids = rx::list_for_peer(f.rs, f.peer, {id16(6)});
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<transfer::store::Id16>{id16(3), id16(4)}));
}

TEST(SenderControl, PauseAndCancelConcernTheStreamsTransfer) {
  ReceiverFixture f;
  f.set_mode("auto");
  const auto content = bytes_of(10'000);
  f.offer(StreamKey{1, 1}, ReceiverFixture::offer_of(1, content));
  f.offer(StreamKey{1, 2}, ReceiverFixture::offer_of(2, content));
  // The message comes on the stream of transfer 1 but names transfer 2. The stream decides, so 1
  // is paused and 2 goes on receiving.
  ASSERT_TRUE(rx::on_sender_pause(f.rs, f.peer, StreamKey{1, 1}, id16(2)));
  EXPECT_EQ(f.row(1).state, IncomingState::paused);
  EXPECT_TRUE(f.row(1).sender_paused);
  EXPECT_EQ(f.row(2).state, IncomingState::receiving);

  // Another peer naming our transfer id reaches nothing.
  ps::TransferCancel c;
  c.transfer_id = id16(2);
  c.code = 204;
  // Without a stream the transfer is looked up by peer and id. The other peer has no such row, and
  // the call still succeeds.
  ASSERT_TRUE(rx::on_cancel(f.rs, f.other_peer, std::nullopt, c));
  EXPECT_EQ(f.row(2).state, IncomingState::receiving);
  // Cancels with these codes are taken without error but do not end the transfer; 204 below does.
  for (std::uint32_t code : {200u, 301u}) {
    c.code = code;
    ASSERT_TRUE(rx::on_cancel(f.rs, f.peer, std::nullopt, c));
    EXPECT_EQ(f.row(2).state, IncomingState::receiving) << code;
  }
  c.code = 204;
  auto fx = rx::on_cancel(f.rs, f.peer, std::nullopt, c);
  ASSERT_TRUE(fx);
  EXPECT_EQ(f.row(2).state, IncomingState::cancelled);
  EXPECT_EQ(f.row(2).reason_code, 204u);
  EXPECT_EQ(fx->notices.at(0).kind, 4);
  // The sender ended the transfer itself, so nothing is sent back and just the user gets a notice.
  EXPECT_TRUE(fx->outbox.empty());
}

}  // namespace
}  // namespace vantor::testing
