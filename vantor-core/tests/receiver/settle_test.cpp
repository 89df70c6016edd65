// Settling after state.db refused writes: a download whose stream ended while the
// write that recorded it was lost comes back paused at its durable offset with its
// part file, as a restart would leave it.
#include <gtest/gtest.h>

#include <filesystem>

#include "receiver/receiver_fixture.hpp"

namespace vantor::testing {
namespace {

namespace rx = transfer::receiver;
const StreamKey S1{1, 3};

TEST(SettleUndriven, ADownloadWhoseEndWasNotRecordedIsParkedWithItsPartFile) {
  struct Case {
    const char* name;
    bool person_paused;  // the person's pause, whose record is refused, ends the stream
    bool session_up;     // else the session ends too (the sender quits)
    bool want_reason;    // held as the receiver's pause
    bool want_pause_sent;
  };
  const Case cases[] = {
      {"stream ended here, session still up", false, true, true, true},
      {"session gone (the sender quit)", false, false, false, false},
      {"the person paused it, then the session went", true, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiverFixture f;
    f.set_mode("auto");
    f.rs.streams.insert(S1.session_id, transfer::PeerLimits{});
    const auto content = bytes_of(40'000);
    f.offer(S1, ReceiverFixture::offer_of(1, content));
    f.data(S1, 0, std::string_view(content).substr(0, 4096));
    f.data(S1, 4096, std::string_view(content).substr(4096, 4096));
    // Idle long enough: the received bytes are made durable.
    auto idle = rx::start_due_work(f.rs, f.t0 + std::chrono::seconds(3));
    ASSERT_TRUE(idle);
    f.run_checkpoints_of(*idle);
    // Written but never made durable.
    f.data(S1, 8192, std::string_view(content).substr(8192, 4096), false);
    const std::uint64_t durable = f.row(1).received_offset;
    ASSERT_GT(durable, 0u);
    ASSERT_LT(durable, 12'288u);
    const auto part = *f.row(1).part_path;
    // The stream ends and the entry goes; the write of the row after it is lost.
    if (c.person_paused) {
      f.exec("PRAGMA query_only = ON");
      // The pause holds though its record is refused: the sender is told at once.
      auto paused = rx::pause(f.rs, f.peer, id16(1));
      f.exec("PRAGMA query_only = OFF");
      ASSERT_TRUE(paused) << paused.error().fmt();
      EXPECT_TRUE(paused->write_refused);
      EXPECT_EQ(sent_of(*paused).pauses.size(), 1u);
    } else {
      f.rs.streams.erase(rx::TransferKey{f.peer, id16(1)});
    }
    if (!c.session_up) f.rs.streams.remove_session(S1.session_id);
    ASSERT_EQ(f.row(1).state, IncomingState::receiving);

    auto fx = rx::settle_undriven(f.rs);
    ASSERT_TRUE(fx) << fx.error().fmt();
    const auto r = f.row(1);
    EXPECT_EQ(r.state, IncomingState::paused);
    EXPECT_EQ(r.reason_code, std::nullopt);
    EXPECT_EQ(r.received_offset, durable);
    EXPECT_EQ(r.part_path, part);
    ASSERT_TRUE(std::filesystem::exists(part)) << "the part file was deleted";
    EXPECT_EQ(std::filesystem::file_size(part), durable);
    EXPECT_EQ(r.receiver_pause_reason.has_value(), c.want_reason);
    for (const auto& n : fx->notices) EXPECT_NE(n.kind, 5) << "a failed notice";
    const auto s = sent_of(*fx);
    EXPECT_TRUE(s.cancels.empty() && s.peer_cancels.empty());
    EXPECT_EQ(s.pauses.size(), c.want_pause_sent ? 1u : 0u);
    if (c.want_pause_sent && !s.pauses.empty()) EXPECT_EQ(s.pauses[0], S1);

    // Resumed, it goes on from the durable offset and ends with the sent bytes.
    if (c.want_reason) {
      auto resumed = rx::resume(f.rs, f.peer, id16(1));
      ASSERT_TRUE(resumed) << resumed.error().fmt();
      EXPECT_EQ(sent_of(*resumed).resumes_to_peer.size(), 1u);
    }
    const StreamKey S2{2, 5};
    f.rs.streams.insert(S2.session_id, transfer::PeerLimits{});
    auto again = ReceiverFixture::offer_of(1, content);
    again.resume_only = true;
    auto offered = f.offer(S2, again);
    ASSERT_EQ(sent_of(offered).acks.size(), 1u);
    EXPECT_EQ(sent_of(offered).acks[0].second.offset, durable);
    f.send_all(S2, 1, content, 4096, durable);
    ASSERT_EQ(f.row(1).state, IncomingState::completed);
    EXPECT_EQ(read_file(*f.row(1).final_path), content);
  }
}

// A moving stream whose job ran and then lost its result with a batch state.db refused
// (its DATA, or a checkpoint whose offset went with the batch): the stream is parked,
// not failed. The sender hears a pause on it, and the settling pass keeps the row at
// its last recorded offset with its part file, from where it goes on.
TEST(SettleUndriven, AStreamWhoseBatchWasLostIsParkedAtItsDurableOffset) {
  for (const bool lost_checkpoint : {false, true}) {
    SCOPED_TRACE(lost_checkpoint ? "a lost checkpoint" : "lost DATA");
    ReceiverFixture f;
    f.set_mode("auto");
    f.rs.streams.insert(S1.session_id, transfer::PeerLimits{});
    const auto content = bytes_of(40'000);
    f.offer(S1, ReceiverFixture::offer_of(1, content));
    f.data(S1, 0, std::string_view(content).substr(0, 4096));
    f.data(S1, 4096, std::string_view(content).substr(4096, 4096));
    auto idle = rx::start_due_work(f.rs, f.t0 + std::chrono::seconds(3));
    ASSERT_TRUE(idle);
    f.run_checkpoints_of(*idle);
    const std::uint64_t durable = f.row(1).received_offset;
    ASSERT_EQ(durable, 8192u);
    // Written; what the job handed on is gone with its batch.
    f.data(S1, 8192, std::string_view(content).substr(8192, 4096), false);
    std::optional<std::uint64_t> generation;
    if (lost_checkpoint) {
      auto due = rx::start_due_work(f.rs, f.t0 + std::chrono::seconds(6));
      ASSERT_TRUE(due);
      ASSERT_EQ(due->receive_progress.size(), 1u);
      auto item = std::move(due->receive_progress[0]);
      generation = item.generation;
      auto outcome = transfer::engine::sync_part_file(item);
      f.exec("BEGIN");
      auto ran = rx::checkpoint(f.rs, std::move(item), outcome);
      f.exec("ROLLBACK");
      ASSERT_TRUE(ran) << ran.error().fmt();
      ASSERT_EQ(sent_of(*ran).acks.size(), 1u) << "the checkpoint did not run";
    }
    auto parked = rx::park_lost_stream(f.rs, S1, generation);
    EXPECT_TRUE(parked.write_refused) << "no settling falls due";
    const auto s = sent_of(parked);
    EXPECT_TRUE(s.cancels.empty()) << "the transfer was failed";
    ASSERT_EQ(s.pauses.size(), 1u);
    EXPECT_EQ(s.pauses[0], S1);
    EXPECT_FALSE(f.rs.streams.contains(rx::TransferKey{f.peer, id16(1)}));

    auto settled = rx::settle_undriven(f.rs);
    ASSERT_TRUE(settled) << settled.error().fmt();
    const auto r = f.row(1);
    EXPECT_EQ(r.state, IncomingState::paused);
    EXPECT_EQ(r.reason_code, std::nullopt);
    EXPECT_EQ(r.received_offset, durable);
    ASSERT_TRUE(r.part_path && std::filesystem::exists(*r.part_path)) << "the part file was deleted";
    EXPECT_EQ(read_file(*r.part_path), content.substr(0, durable));
    ASSERT_TRUE(rx::resume(f.rs, f.peer, id16(1)));
    const StreamKey S2{2, 5};
    f.rs.streams.insert(S2.session_id, transfer::PeerLimits{});
    auto again = ReceiverFixture::offer_of(1, content);
    again.resume_only = true;
    auto offered = f.offer(S2, again);
    ASSERT_EQ(sent_of(offered).acks.size(), 1u);
    EXPECT_EQ(sent_of(offered).acks[0].second.offset, durable);
    f.send_all(S2, 1, content, 4096, durable);
    ASSERT_EQ(f.row(1).state, IncomingState::completed);
    EXPECT_EQ(read_file(*f.row(1).final_path), content);
  }
}

// Another stream of the same transfer (a later entry) is not parked by a lost checkpoint
// of the one before.
TEST(SettleUndriven, ALostCheckpointOfAnEarlierEntryLeavesTheNewOneAlone) {
  ReceiverFixture f;
  f.set_mode("auto");
  f.rs.streams.insert(S1.session_id, transfer::PeerLimits{});
  const auto content = bytes_of(40'000);
  f.offer(S1, ReceiverFixture::offer_of(1, content));
  const auto* ls = f.rs.streams.find(rx::TransferKey{f.peer, id16(1)});
  ASSERT_NE(ls, nullptr);
  auto parked = rx::park_lost_stream(f.rs, S1, ls->serial - 1);
  EXPECT_TRUE(sent_of(parked).pauses.empty());
  EXPECT_TRUE(f.rs.streams.contains(rx::TransferKey{f.peer, id16(1)}));
}

// A stream this side failed (a storage error) told the sender 302 with it: when the
// record of that end is lost, the settling pass ends the row the same way.
TEST(SettleUndriven, AStreamFailedHereWhoseRecordWasLostEndsAsItWasTold) {
  ReceiverFixture f;
  f.set_mode("auto");
  f.rs.streams.insert(S1.session_id, transfer::PeerLimits{});
  const auto content = bytes_of(40'000);
  f.offer(S1, ReceiverFixture::offer_of(1, content));
  f.data(S1, 0, std::string_view(content).substr(0, 4096));
  f.exec("PRAGMA query_only = ON");
  auto told = rx::fail_stream(f.rs, S1, id16(1));
  f.exec("PRAGMA query_only = OFF");
  ASSERT_EQ(sent_of(told).cancels.size(), 1u);
  ASSERT_EQ(f.row(1).state, IncomingState::receiving);

  auto fx = rx::settle_undriven(f.rs);
  ASSERT_TRUE(fx) << fx.error().fmt();
  EXPECT_EQ(f.row(1).state, IncomingState::failed);
  EXPECT_EQ(f.row(1).reason_code, 302u);
  EXPECT_TRUE(sent_of(*fx).pauses.empty());
  // What told the sender may have been lost with the record: it is told again.
  ASSERT_EQ(sent_of(*fx).cancels.size(), 1u);
  EXPECT_EQ(sent_of(*fx).cancels[0].first, S1);
  EXPECT_EQ(sent_of(*fx).cancels[0].second.code, 302u);
  ASSERT_EQ(fx->notices.size(), 1u);
  EXPECT_EQ(fx->notices[0].kind, 5);
}

// The same, with the session of that stream gone before the settling pass: the end is
// told on the peer's current session, since the old stream carries nothing.
TEST(SettleUndriven, AStreamFailedHereWhoseSessionWentIsToldOnThePeersSession) {
  ReceiverFixture f;
  f.set_mode("auto");
  f.rs.streams.insert(S1.session_id, transfer::PeerLimits{});
  const auto content = bytes_of(40'000);
  f.offer(S1, ReceiverFixture::offer_of(1, content));
  f.data(S1, 0, std::string_view(content).substr(0, 4096));
  f.exec("PRAGMA query_only = ON");
  auto told = rx::fail_stream(f.rs, S1, id16(1));
  f.exec("PRAGMA query_only = OFF");
  ASSERT_EQ(sent_of(told).cancels.size(), 1u);
  ASSERT_TRUE(rx::detach_session(f.rs, S1.session_id));

  auto fx = rx::settle_undriven(f.rs);
  ASSERT_TRUE(fx) << fx.error().fmt();
  EXPECT_EQ(f.row(1).state, IncomingState::failed);
  EXPECT_TRUE(sent_of(*fx).cancels.empty()) << "told on a stream whose session is gone";
  EXPECT_EQ(sent_of(*fx).peer_cancels, std::vector<std::uint32_t>{302});
}

// Our person's cancel whose record was refused, its stream's session still held here:
// that session may be one the sender has lost already (ours has not timed out yet), and
// a sender whose person paused it asks nothing more. The end closes the stream and is
// told on the peer's current session as well.
TEST(SettleUndriven, AnEndToldAgainOnAHeldStreamAlsoGoesOnThePeersSession) {
  ReceiverFixture f;
  f.set_mode("auto");
  f.rs.streams.insert(S1.session_id, transfer::PeerLimits{});
  const auto content = bytes_of(40'000);
  f.offer(S1, ReceiverFixture::offer_of(1, content));
  f.data(S1, 0, std::string_view(content).substr(0, 4096));
  f.exec("PRAGMA query_only = ON");
  ASSERT_FALSE(rx::cancel(f.rs, f.peer, id16(1)));
  f.exec("PRAGMA query_only = OFF");
  ASSERT_EQ(f.row(1).state, IncomingState::receiving);

  auto fx = rx::settle_undriven(f.rs);
  ASSERT_TRUE(fx) << fx.error().fmt();
  EXPECT_EQ(f.row(1).state, IncomingState::cancelled);
  EXPECT_EQ(f.row(1).reason_code, 205u);
  ASSERT_EQ(sent_of(*fx).cancels.size(), 1u);
  EXPECT_EQ(sent_of(*fx).cancels[0].first, S1);
  EXPECT_EQ(sent_of(*fx).peer_cancels, std::vector<std::uint32_t>{205}) << "told only on a stream the sender may not hear";
}

// A cancel that met the verification, while state.db refused both its record and the
// end the verification wrote (which removed the file it had placed): the settling pass
// ends the row as cancelled, and does not verify it again, which would find no file and
// start it over, paused, while the sender holds it cancelled.
TEST(SettleUndriven, ACancelThatMetTheVerificationEndsTheRowThoughBothRecordsWereLost) {
  struct Case {
    const char* name;
    bool by_person;  // our person's cancel, else the sender's
  };
  const Case cases[] = {{"the sender's cancel", false}, {"our person's cancel", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiverFixture f;
    f.set_mode("auto");
    f.rs.streams.insert(S1.session_id, transfer::PeerLimits{});
    const auto content = bytes_of(100);
    f.offer(S1, ReceiverFixture::offer_of(1, content));
    f.data(S1, 0, content);
    auto fin = f.fin(S1, 1);
    ASSERT_EQ(fin.verifications.size(), 1u);
    ASSERT_EQ(f.row(1).state, IncomingState::verifying);

    f.exec("PRAGMA query_only = ON");
    if (c.by_person) {
      ASSERT_FALSE(rx::cancel(f.rs, f.peer, id16(1)));
    } else {
      ASSERT_FALSE(rx::on_cancel(f.rs, f.peer, std::nullopt, ps::TransferCancel{id16(1), 205, std::nullopt}));
    }
    auto req = std::move(fin.verifications[0]);
    auto outcome = transfer::fs::promote(req);
    ASSERT_FALSE(rx::finish_verification(f.rs, std::move(req), outcome));
    f.exec("PRAGMA query_only = OFF");
    ASSERT_EQ(f.row(1).state, IncomingState::verifying);

    auto fx = rx::settle_undriven(f.rs);
    ASSERT_TRUE(fx) << fx.error().fmt();
    EXPECT_EQ(f.row(1).state, IncomingState::cancelled);
    EXPECT_EQ(f.row(1).reason_code, 205u);
    EXPECT_TRUE(fx->verifications.empty()) << "verified again";
    EXPECT_EQ(sent_of(*fx).peer_cancels, std::vector<std::uint32_t>{205});
    ASSERT_EQ(fx->notices.size(), 1u);
    EXPECT_EQ(fx->notices[0].kind, transfer::engine::TransferNotice::Cancelled);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(f.incoming()) / "file.bin"));
  }
}

// The sender's PAUSE about a row at rest here (an offer waiting for our person, a row our
// person paused) holds whatever becomes of its record: it is kept through our person's
// accept and pause, and a refused record is written by the settling pass. Only the
// sender's next offer ends it.
TEST(SettleUndriven, TheSendersPauseOfARowAtRestHoldsThroughARefusedRecord) {
  enum class Before { waiting_accept, paused_by_person, receiving };
  struct Case {
    const char* name;
    Before before;
    bool refused;     // state.db refuses the record of the sender's PAUSE
    bool then_pause;  // then our person pauses it (recorded)
  };
  const Case cases[] = {
      {"an offer waiting for our person", Before::waiting_accept, false, false},
      {"an offer waiting for our person, record refused", Before::waiting_accept, true, false},
      {"paused by our person, record refused", Before::paused_by_person, true, false},
      {"receiving, record refused, then our person pauses", Before::receiving, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiverFixture f;
    f.set_mode(c.before == Before::waiting_accept ? "ask" : "auto");
    f.rs.streams.insert(S1.session_id, transfer::PeerLimits{});
    const auto content = bytes_of(10'000);
    f.offer(S1, ReceiverFixture::offer_of(1, content));
    if (c.before == Before::paused_by_person) ASSERT_TRUE(rx::pause(f.rs, f.peer, id16(1)));

    if (c.refused) f.exec("PRAGMA query_only = ON");
    auto paused = rx::on_sender_pause(f.rs, f.peer, std::nullopt, id16(1));
    if (c.refused) f.exec("PRAGMA query_only = OFF");
    ASSERT_TRUE(paused) << paused.error().fmt();
    EXPECT_EQ(paused->write_refused, c.refused);
    if (c.then_pause) ASSERT_TRUE(rx::pause(f.rs, f.peer, id16(1)));
    ASSERT_TRUE(rx::settle_undriven(f.rs));
    if (c.before == Before::waiting_accept) {
      EXPECT_EQ(f.row(1).state, IncomingState::pending_accept);
      auto accepted = rx::accept(f.rs, f.peer, id16(1), std::nullopt);
      ASSERT_TRUE(accepted) << accepted.error().fmt();
    }
    const auto r = f.row(1);
    EXPECT_EQ(r.state, IncomingState::paused);
    EXPECT_TRUE(r.sender_paused) << "held as nobody's pause, or only ours";
    EXPECT_EQ(r.receiver_pause_reason.has_value(), c.before != Before::waiting_accept);

    // The sender resumes: its offer ends its pause here.
    const StreamKey S2{1, 5};
    f.offer(S2, ReceiverFixture::offer_of(1, content));
    EXPECT_FALSE(f.row(1).sender_paused);
    ASSERT_TRUE(rx::settle_undriven(f.rs));
    EXPECT_FALSE(f.row(1).sender_paused) << "the settling pass brought back an ended pause";
  }
}

}  // namespace
}  // namespace vantor::testing
