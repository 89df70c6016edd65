// The orders in which the two sides used to stop agreeing, each on the half where it
// went wrong, and the explorer's seeds that found the rest.
#include <gtest/gtest.h>

#include "schedule_explorer.hpp"

namespace vantor::transfer::sender::testing {
namespace {

using ::vantor::testing::bytes_of;
using ::vantor::testing::id16;
using ::vantor::testing::sent_of;
using ::vantor::testing::ReceiverFixture;
using protocol::ErrorCode;

template <class M>
const M* find_msg(const Effects& fx) {
  for (const auto& out : fx.outbox)
    if (const auto* m = std::get_if<M>(&out.message)) return m;
  return nullptr;
}

// Offered, the user pauses and resumes before the first offer's stream is bound: the
// receiver's answer to that first offer must not take the second offer's entry.
TEST(Agreement, ALateAnswerOnAnEarlierOffersStreamDoesNotBindTheNewOffer) {
  SenderFixture f;
  const auto id = f.queued(f.a, f.source("late.bin", 3 * 65504));
  f.connect(f.a, 1, 65536);
  Effects first;
  ASSERT_TRUE(pump_queue(f.s, f.a, f.t0, false, first));
  ASSERT_EQ(first.stream_offers.size(), 1u);
  ASSERT_TRUE(pause(f.s, f.a, id));
  auto again = resume(f.s, f.t0, f.a, id);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->stream_offers.size(), 1u);
  const auto second = again->stream_offers[0].generation;
  // The first offer went out on stream 1 and the receiver took it there.
  ASSERT_TRUE(bind_offer(f.s, id, first.stream_offers[0].generation, StreamKey{1, 1}));
  ASSERT_TRUE(on_answer(f.s, f.t0, f.a, StreamKey{1, 1}, f.accept(id, 0)));
  EXPECT_FALSE(f.s.in_flight.find(id)->stream) << "bound to the stream the receiver left";
  auto idle = read_chunk(f.s, id);
  ASSERT_TRUE(idle);
  EXPECT_TRUE(std::holds_alternative<Idle>(*idle));
  // The second offer's own stream, and its answer there (before or after the binding).
  ASSERT_TRUE(on_answer(f.s, f.t0, f.a, StreamKey{1, 3}, f.accept(id, 0)));
  auto bound = bind_offer(f.s, id, second, StreamKey{1, 3});
  ASSERT_TRUE(bound);
  EXPECT_TRUE(f.s.in_flight.bound(StreamKey{1, 3}, id));
  EXPECT_EQ(f.row(id).state, OutgoingState::sending);
  auto plan = read_chunk(f.s, id);
  ASSERT_TRUE(plan);
  ASSERT_TRUE(std::holds_alternative<ReadRequest>(*plan));
  EXPECT_EQ(std::get<ReadRequest>(*plan).key, (StreamKey{1, 3}));
}

// A stream task's job was refused: the transfer leaves its stream with PAUSE. An
// acknowledgement already on its way on that stream does not take it up again.
TEST(Agreement, AnAcknowledgementAfterTheStreamWasAbandonedDoesNotAdoptIt) {
  SenderFixture f;
  const std::uint64_t chunk = 65504;
  const auto id = f.queued(f.a, f.source("gone.bin", 4 * chunk));
  f.connect(f.a, 1, 65536);
  Effects fx;
  ASSERT_TRUE(pump_queue(f.s, f.a, f.t0, false, fx));
  const StreamKey key{1, 1};
  f.bind(id, key);
  ASSERT_TRUE(on_answer(f.s, f.t0, f.a, key, f.accept(id, 0)));
  f.s.in_flight.find(id)->sent_offset = chunk;  // one chunk went out
  auto left = abandon_stream(f.s, id, f.s.in_flight.find(id)->generation);
  ASSERT_TRUE(left);
  ASSERT_NE(find_msg<ps::TransferPause>(*left), nullptr);
  ASSERT_EQ(f.row(id).state, OutgoingState::paused);
  ASSERT_TRUE(on_answer(f.s, f.t0, f.a, key, f.accept(id, chunk)));
  EXPECT_FALSE(f.s.in_flight.contains(id)) << "the ended stream was taken up again";
  EXPECT_EQ(f.row(id).state, OutgoingState::paused);
}

// In "ask" mode the RESUME of the user's acceptance marks the offer it brings; once the
// data flows, a PAUSE of the receiver's user is its own and is not taken as stale.
TEST(Agreement, TheReceiversPauseAfterTheDataStartedIsHeardAfterAnAcceptance) {
  SenderFixture f;
  const auto id = f.queued(f.a, f.source("ask.bin", 4 * 65504));
  f.connect(f.a, 1, 65536);
  Effects fx;
  ASSERT_TRUE(pump_queue(f.s, f.a, f.t0, false, fx));
  f.bind(id, StreamKey{1, 1});
  ASSERT_TRUE(on_answer(f.s, f.t0, f.a, StreamKey{1, 1}, f.accept(id, std::nullopt)));
  auto offered = on_receiver_resume(f.s, f.t0, f.a, id);
  ASSERT_TRUE(offered);
  ASSERT_EQ(offered->stream_offers.size(), 1u);
  f.bind(id, StreamKey{1, 3});
  ASSERT_TRUE(on_answer(f.s, f.t0, f.a, StreamKey{1, 3}, f.accept(id, 0)));
  ASSERT_EQ(f.row(id).state, OutgoingState::sending);
  auto paused = on_receiver_pause(f.s, f.a, StreamKey{1, 3}, id);
  ASSERT_TRUE(paused);
  EXPECT_TRUE(paused->stream_offers.empty()) << "the pause was taken as out of date and offered again";
  EXPECT_EQ(f.row(id).state, OutgoingState::paused);
  EXPECT_TRUE(f.row(id).receiver_paused);
}

// The sender's state.db refuses writes when its user pauses: the pause holds (the
// receiver is told, the stream ends), and the row is the user's pause once writes work.
TEST(Agreement, ASendersPauseHoldsThoughItsStateDiskRefusesTheRecord) {
  SenderFixture f;
  const auto id = f.queued(f.a, f.source("sp.bin", 4 * 65504));
  f.connect(f.a, 1, 65536);
  Effects fx;
  ASSERT_TRUE(pump_queue(f.s, f.a, f.t0, false, fx));
  f.bind(id, StreamKey{1, 1});
  ASSERT_TRUE(on_answer(f.s, f.t0, f.a, StreamKey{1, 1}, f.accept(id, 0)));
  auto query_only = [&](bool on) {
    auto held = f.s.db.lock();
    ::vantor::testing::exec((**held).connection, std::string("PRAGMA query_only = ") + (on ? "ON" : "OFF"));
  };
  query_only(true);
  auto paused = pause(f.s, f.a, id);
  query_only(false);
  ASSERT_TRUE(paused) << paused.error().fmt();
  EXPECT_TRUE(paused->write_refused);
  ASSERT_NE(find_msg<ps::TransferPause>(*paused), nullptr);
  EXPECT_TRUE(paused->outbox[0].end_stream);
  EXPECT_FALSE(f.s.in_flight.contains(id));
  ASSERT_TRUE(settle_undriven(f.s, f.t0));
  EXPECT_EQ(f.row(id).state, OutgoingState::paused);
  EXPECT_TRUE(f.row(id).sender_paused) << "held as an interruption, to be offered again";
  ASSERT_TRUE(resume(f.s, f.t0, f.a, id));
}

// Its pause's record refused, the sender is asked what it holds by a receiver that
// still receives: the pause is said again, and no offer goes (an offer would tell the
// receiver the sender's pause is over).
TEST(Agreement, AReceivingAnswerMeetsAPauseWhoseRecordWasRefused) {
  SenderFixture f;
  const auto id = f.queued(f.a, f.source("sr.bin", 4 * 65504));
  f.connect(f.a, 1, 65536);
  Effects fx;
  ASSERT_TRUE(pump_queue(f.s, f.a, f.t0, false, fx));
  f.bind(id, StreamKey{1, 1});
  ASSERT_TRUE(on_answer(f.s, f.t0, f.a, StreamKey{1, 1}, f.accept(id, 0)));
  {
    auto held = f.s.db.lock();
    ::vantor::testing::exec((**held).connection, "PRAGMA query_only = ON");
  }
  auto paused = pause(f.s, f.a, id);
  {
    auto held = f.s.db.lock();
    ::vantor::testing::exec((**held).connection, "PRAGMA query_only = OFF");
  }
  ASSERT_TRUE(paused && paused->write_refused);
  auto answered = on_status(f.s, f.t0 + REDRIVE_STALL, f.a, id, 2);
  ASSERT_TRUE(answered) << answered.error().fmt();
  EXPECT_TRUE(answered->stream_offers.empty()) << "offered again against the person's pause";
  EXPECT_NE(find_msg<ps::TransferPause>(*answered), nullptr);
  EXPECT_FALSE(f.s.in_flight.contains(id));
}

// The receiver's words met a refused record here, the last of them a PAUSE it sent
// after it had ended the transfer: the end is what the settling pass hears, since the
// receiver's row ends all the same.
TEST(Agreement, AnEndWhoseRecordWasRefusedIsNotDisplacedByALaterWord) {
  struct Case {
    const char* name;
    std::uint32_t code;
    OutgoingState want;
  };
  const Case cases[] = {
      {"failed there, then paused by its person", 302, OutgoingState::failed},
      {"cancelled there, then paused by its person", 205, OutgoingState::cancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SenderFixture f;
    const auto id = f.queued(f.a, f.source("ew.bin", 4 * 65504));
    f.connect(f.a, 1, 65536);
    Effects fx;
    ASSERT_TRUE(pump_queue(f.s, f.a, f.t0, false, fx));
    f.bind(id, StreamKey{1, 1});
    ASSERT_TRUE(on_answer(f.s, f.t0, f.a, StreamKey{1, 1}, f.accept(id, 0)));
    auto query_only = [&](bool on) {
      auto held = f.s.db.lock();
      ::vantor::testing::exec((**held).connection, std::string("PRAGMA query_only = ") + (on ? "ON" : "OFF"));
    };
    query_only(true);
    ps::TransferCancel end;
    end.transfer_id = id;
    end.code = c.code;
    EXPECT_FALSE(on_peer_cancel(f.s, f.t0, f.a, StreamKey{1, 1}, end));
    EXPECT_FALSE(on_receiver_pause(f.s, f.a, std::nullopt, id));
    query_only(false);
    ASSERT_TRUE(settle_undriven(f.s, f.t0));
    EXPECT_EQ(f.row(id).state, c.want);
    EXPECT_EQ(f.row(id).reason_code, c.code);
  }
}

// The receiver failed an offer it could not record (302), and that end's record was
// refused here too; a later offer then hears that the receiver holds no row of it, and
// the offer after that waits for the receiver's person. The held end says nothing of
// the transfer there any more: heard again once writes work, it would fail the row here
// while the receiver asks its person.
TEST(Agreement, AHeldEndGoesWhenTheReceiverSaysItHoldsNoRow) {
  SenderFixture f;
  const auto id = f.queued(f.a, f.source("nr.bin", 4 * 65504));
  f.connect(f.a, 1, 65536);
  Effects fx;
  ASSERT_TRUE(pump_queue(f.s, f.a, f.t0, false, fx));
  f.bind(id, StreamKey{1, 1});
  auto query_only = [&](bool on) {
    auto held = f.s.db.lock();
    ::vantor::testing::exec((**held).connection, std::string("PRAGMA query_only = ") + (on ? "ON" : "OFF"));
  };
  query_only(true);
  EXPECT_FALSE(on_peer_cancel(f.s, f.t0, f.a, StreamKey{1, 1}, ps::TransferCancel{id, 302, std::nullopt}));
  query_only(false);

  ASSERT_TRUE(pause(f.s, f.a, id));
  ASSERT_TRUE(resume(f.s, f.t0, f.a, id));
  f.bind(id, StreamKey{1, 3});
  ASSERT_TRUE(on_peer_cancel(f.s, f.t0, f.a, StreamKey{1, 3}, ps::TransferCancel{id, 200, std::nullopt}));
  f.bind(id, StreamKey{1, 5});
  ASSERT_TRUE(on_answer(f.s, f.t0, f.a, StreamKey{1, 5}, f.accept(id, std::nullopt)));
  ASSERT_EQ(f.row(id).state, OutgoingState::pending_accept);

  auto settled = settle_undriven(f.s, f.t0);
  ASSERT_TRUE(settled) << settled.error().fmt();
  EXPECT_EQ(f.row(id).state, OutgoingState::pending_accept) << "an end of an earlier offer displaced the later answer";
}

// A row at rest here (the receiver's pause) is asked about after a lost session, and the
// answer that it goes on or ended there meets a refused record of the offer it calls
// for: nothing would ask again, so the settling pass hears the answer again.
TEST(Agreement, AStatusAnswerWhoseOfferWasRefusedIsHeardAgainOnceWritesWork) {
  struct Case {
    const char* name;
    std::uint8_t code;
  };
  const Case cases[] = {
      {"receiving there", 2},
      {"cancelled there", 6},
      {"failed there", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SenderFixture f;
    const auto id = f.queued(f.a, f.source("sa.bin", 4 * 65504));
    f.connect(f.a, 1, 65536);
    Effects fx;
    ASSERT_TRUE(pump_queue(f.s, f.a, f.t0, false, fx));
    f.bind(id, StreamKey{1, 1});
    ASSERT_TRUE(on_answer(f.s, f.t0, f.a, StreamKey{1, 1}, f.accept(id, 0)));
    ASSERT_TRUE(on_receiver_pause(f.s, f.a, StreamKey{1, 1}, id));
    ASSERT_TRUE(f.row(id).receiver_paused);
    auto query_only = [&](bool on) {
      auto held = f.s.db.lock();
      ::vantor::testing::exec((**held).connection, std::string("PRAGMA query_only = ") + (on ? "ON" : "OFF"));
    };
    query_only(true);
    EXPECT_FALSE(on_status(f.s, f.t0, f.a, id, c.code));
    query_only(false);
    auto settled = settle_undriven(f.s, f.t0);
    ASSERT_TRUE(settled) << settled.error().fmt();
    ASSERT_EQ(settled->stream_offers.size(), 1u) << "the answer was lost with its refused offer";
    EXPECT_EQ(settled->stream_offers[0].transfer_id, id);
  }
}

// The session that carried the person's PAUSE goes: the receiver may never have heard
// it, and with both rows at rest nothing asks, so the next session hears it once. A
// pause whose session stays, or that was resumed, is not said again.
TEST(Agreement, APauseLostWithItsSessionIsSaidOnTheNextOne) {
  struct Case {
    const char* name;
    bool session_lost;
    bool resumed;
    int want;  // PAUSEs the next passes say
  };
  const Case cases[] = {
      {"its session went", true, false, 1},
      {"its session stays", false, false, 0},
      {"its session went, then the person resumed", true, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SenderFixture f;
    const auto id = f.queued(f.a, f.source("sl.bin", 4 * 65504));
    f.connect(f.a, 1, 65536);
    Effects fx;
    ASSERT_TRUE(pump_queue(f.s, f.a, f.t0, false, fx));
    f.bind(id, StreamKey{1, 1});
    ASSERT_TRUE(on_answer(f.s, f.t0, f.a, StreamKey{1, 1}, f.accept(id, 0)));
    auto paused = pause(f.s, f.a, id);
    ASSERT_TRUE(paused);
    ASSERT_NE(find_msg<ps::TransferPause>(*paused), nullptr);
    if (c.session_lost) ASSERT_TRUE(session_lost(f.s, f.a, 1, {id}));
    if (c.resumed) ASSERT_TRUE(resume(f.s, f.t0, f.a, id));
    f.connect(f.a, 2, 65536);
    int said = 0;
    for (int pass = 0; pass < 3; ++pass) {
      auto driven = redrive(f.s, f.t0 + std::chrono::minutes(pass));
      ASSERT_TRUE(driven) << driven.error().fmt();
      for (const auto& out : driven->outbox) said += std::holds_alternative<ps::TransferPause>(out.message);
      if (!c.resumed) EXPECT_TRUE(driven->stream_offers.empty());
    }
    EXPECT_EQ(said, c.want);
  }
}

// A session of the peer is lost: the receiver's word that ended a transfer at rest here
// (its cancel, its completion) may have gone with it, and so may its answer to our
// cancel. Once, on the next session, the row at rest asks and our cancel is said again.
TEST(Agreement, WordsLostWithASessionAreAskedForOnceOnTheNext) {
  struct Case {
    const char* name;
    bool cancel;  // our person cancels, else pauses
    bool session_lost;
    int want_status, want_cancels;
  };
  const Case cases[] = {
      {"paused here, session lost", false, true, 1, 0},
      {"paused here, session stays", false, false, 0, 0},
      {"cancelled here, session lost", true, true, 0, 1},
      {"cancelled here, session stays", true, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SenderFixture f;
    const auto id = f.queued(f.a, f.source("wl.bin", 4 * 65504));
    f.connect(f.a, 1, 65536);
    Effects fx;
    ASSERT_TRUE(pump_queue(f.s, f.a, f.t0, false, fx));
    f.bind(id, StreamKey{1, 1});
    ASSERT_TRUE(on_answer(f.s, f.t0, f.a, StreamKey{1, 1}, f.accept(id, 0)));
    f.connect(f.a, 2, 65536);  // a second session, which stays
    ASSERT_TRUE(c.cancel ? cancel(f.s, f.t0, f.a, id) : pause(f.s, f.a, id));
    if (c.session_lost) ASSERT_TRUE(session_lost(f.s, f.a, 2, {}));
    int status = 0, cancels = 0;
    for (int pass = 0; pass < 3; ++pass) {
      auto driven = redrive(f.s, f.t0 + std::chrono::minutes(pass));
      ASSERT_TRUE(driven) << driven.error().fmt();
      for (const auto& out : driven->outbox) {
        const auto* st = std::get_if<ps::TransferStatus>(&out.message);
        status += st && !st->known;
        cancels += std::holds_alternative<ps::TransferCancel>(out.message);
      }
      EXPECT_TRUE(driven->stream_offers.empty());
    }
    EXPECT_EQ(status, c.want_status);
    EXPECT_EQ(cancels, c.want_cancels);
  }
}

// The sender cancels as the file is put in place: the receiver, completed, says so on
// the control stream, and the sender's row follows the file.
TEST(Agreement, ACancelThatCrossesTheCompletionEndsBothSidesCompleted) {
  ReceiverFixture r;
  r.set_mode("auto");
  const StreamKey key{1, 1};
  r.rs.streams.insert(key.session_id, transfer::PeerLimits{});
  const auto content = bytes_of(5000);
  r.offer(key, ReceiverFixture::offer_of(1, content));
  r.data(key, 0, std::string_view(content).substr(0, 4096));
  r.data(key, 4096, std::string_view(content).substr(4096));
  auto fin = r.fin(key, 1);
  r.run_verifications(fin);
  ASSERT_EQ(r.row(1).state, IncomingState::completed);
  ps::TransferCancel c{id16(1), ErrorCode::Cancelled, std::nullopt};
  auto told = rx::on_cancel(r.rs, r.peer, key, c);
  ASSERT_TRUE(told);
  const auto* st = find_msg<ps::TransferStatus>(*told);
  ASSERT_NE(st, nullptr) << "the sender is not told the file is in place";
  ASSERT_TRUE(st->known);
  EXPECT_EQ(st->known->state, 5);

  SenderFixture f;
  const auto id = f.queued(f.a, f.source("x.bin", 5000));
  f.connect(f.a, 1);
  Effects fx;
  ASSERT_TRUE(pump_queue(f.s, f.a, f.t0, false, fx));
  ASSERT_TRUE(cancel(f.s, f.t0, f.a, id));
  ASSERT_TRUE(on_status(f.s, f.t0, f.a, id, st->known->state));
  EXPECT_EQ(f.row(id).state, OutgoingState::completed);
}

// The file was verified while the sender was away: the FIN had no stream to go on. The
// sender, waiting on a stream that says nothing, asks, and the answer completes it.
// A row still hashing was never offered: a word that the file is in place, as a FIN or
// as a status answer, cannot be true of it and leaves it to its hash.
TEST(Agreement, AFileNeverOfferedDoesNotCompleteOnAWordThatItIsInPlace) {
  SenderFixture f;
  const auto path = f.source("a.bin", 5000);  // hashed by the hash job, which has not run
  f.connect(f.a, 1, 65536);
  auto made = create(f.s, f.a, path);
  ASSERT_TRUE(made);
  const auto id = made->first;
  ASSERT_EQ(f.row(id).state, OutgoingState::hashing);
  ASSERT_TRUE(on_status(f.s, f.t0, f.a, id, 5));
  ASSERT_TRUE(on_fin(f.s, f.t0, f.a, id));
  EXPECT_EQ(f.row(id).state, OutgoingState::hashing);
  EXPECT_EQ(f.row(id).acked_offset, 0u);
}

TEST(Agreement, AResultThatFoundNoStreamReachesTheSenderWhenItAsks) {
  SenderFixture f;
  const auto id = f.queued(f.a, f.source("v.bin", 65504));
  f.connect(f.a, 1, 65536);
  Effects fx;
  ASSERT_TRUE(pump_queue(f.s, f.a, f.t0, false, fx));
  f.bind(id, StreamKey{1, 1});
  ASSERT_TRUE(on_answer(f.s, f.t0, f.a, StreamKey{1, 1}, f.accept(id, 65504)));
  ASSERT_EQ(f.row(id).state, OutgoingState::awaiting_verify);
  auto early = redrive(f.s, f.t0 + std::chrono::seconds(5));
  ASSERT_TRUE(early);
  EXPECT_EQ(find_msg<ps::TransferStatus>(*early), nullptr) << "asked while its stream may still speak";
  auto asked = redrive(f.s, f.t0 + REDRIVE_STALL);
  ASSERT_TRUE(asked);
  const auto* q = find_msg<ps::TransferStatus>(*asked);
  ASSERT_NE(q, nullptr) << "the sender never asks";
  EXPECT_FALSE(q->known);
  ASSERT_TRUE(on_status(f.s, f.t0 + REDRIVE_STALL, f.a, id, 5));
  EXPECT_EQ(f.row(id).state, OutgoingState::completed);
}

// The receiver's state.db refuses writes when the sender's PAUSE comes: once it takes
// writes again, the row is the sender's pause at its durable offset, part file kept,
// and the sender's resume (a repeated offer) goes on from there.
TEST(Agreement, ASenderPauseWhileTheReceiversStateDiskIsFullIsParkedAndResumes) {
  ReceiverFixture r;
  r.set_mode("auto");
  const StreamKey key{1, 1};
  r.rs.streams.insert(key.session_id, transfer::PeerLimits{});
  const auto content = bytes_of(40'000);
  const auto offer = ReceiverFixture::offer_of(1, content);
  r.offer(key, offer);
  r.data(key, 0, std::string_view(content).substr(0, 4096));
  r.data(key, 4096, std::string_view(content).substr(4096, 4096));
  auto idle = rx::start_due_work(r.rs, r.t0 + std::chrono::seconds(3));
  ASSERT_TRUE(idle);
  r.run_checkpoints_of(*idle);
  const auto durable = r.row(1).received_offset;
  ASSERT_EQ(durable, 8192u);
  r.exec("PRAGMA query_only = ON");
  auto paused = rx::on_sender_pause(r.rs, r.peer, key, id16(1));
  r.exec("PRAGMA query_only = OFF");
  ASSERT_TRUE(paused) << paused.error().fmt();
  EXPECT_TRUE(paused->write_refused);
  auto settled = rx::settle_undriven(r.rs);
  ASSERT_TRUE(settled) << settled.error().fmt();
  const auto row = r.row(1);
  EXPECT_EQ(row.state, IncomingState::paused);
  EXPECT_TRUE(row.sender_paused);
  EXPECT_FALSE(row.receiver_pause_reason) << "held as the receiver's own pause";
  EXPECT_EQ(row.received_offset, durable);
  ASSERT_TRUE(row.part_path && std::filesystem::exists(*row.part_path)) << "the part file was deleted";
  // The sender resumes: its repeated offer goes on from the durable offset.
  auto resumed = r.offer(StreamKey{1, 3}, offer);
  const auto s = sent_of(resumed);
  ASSERT_EQ(s.acks.size(), 1u);
  EXPECT_EQ(*s.acks[0].second.offset, durable);
  EXPECT_EQ(r.row(1).state, IncomingState::receiving);
}

// The state disk fills while data flows: the offset cannot be recorded, and the stream
// stops at what is durable, as a pause, instead of failing the transfer.
TEST(Agreement, AnOffsetTheStateDiskCannotTakeStopsTheStreamInsteadOfFailingIt) {
  ReceiverFixture r;
  r.set_mode("auto");
  const StreamKey key{1, 1};
  r.rs.streams.insert(key.session_id, transfer::PeerLimits{});
  const auto content = bytes_of(40'000);
  r.offer(key, ReceiverFixture::offer_of(1, content));
  auto fx = r.data(key, 0, std::string_view(content).substr(0, 4096), false);
  fx.merge(r.data(key, 4096, std::string_view(content).substr(4096, 4096), false));
  auto due = rx::start_due_work(r.rs, r.t0 + std::chrono::seconds(3));
  ASSERT_TRUE(due);
  ASSERT_EQ(due->receive_progress.size(), 1u);
  auto item = std::move(due->receive_progress[0]);
  auto outcome = transfer::engine::sync_part_file(item);
  r.exec("PRAGMA query_only = ON");
  auto got = rx::checkpoint(r.rs, std::move(item), outcome);
  r.exec("PRAGMA query_only = OFF");
  ASSERT_TRUE(got) << got.error().fmt();
  EXPECT_TRUE(got->write_refused);
  const auto s = sent_of(*got);
  EXPECT_TRUE(s.cancels.empty()) << "the transfer was failed";
  EXPECT_EQ(s.pauses.size(), 1u);
  auto settled = rx::settle_undriven(r.rs);
  ASSERT_TRUE(settled);
  // Parked where it was last durable (nothing recorded yet: the start), not failed.
  EXPECT_EQ(r.row(1).state, IncomingState::paused);
  EXPECT_EQ(r.row(1).reason_code, std::nullopt);
  EXPECT_EQ(r.row(1).received_offset, 0u);
}

// The receiver paused, then our person paused and resumed: the offer that carries the
// resume is lost, and the receiver still holds our pause. The row is not at rest here
// (that would leave each side waiting on the other): it is offered again, and an answer
// that the receiver's person holds it brings it to rest.
TEST(Agreement, AResumeWhoseOfferIsLostIsOfferedAgainThoughTheReceiverHadPaused) {
  struct Case {
    const char* name;
    bool session_lost;  // else the offer goes unanswered on a session that stays
  };
  const Case cases[] = {
      {"its session went", true},
      {"never answered", false},
  };
  constexpr std::uint8_t RX_PAUSED = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SenderFixture f;
    const auto id = f.queued(f.a, f.source("rl.bin", 4 * 65504));
    f.connect(f.a, 1, 65536);
    f.connect(f.a, 2, 65536);  // stays
    Effects fx;
    ASSERT_TRUE(pump_queue(f.s, f.a, f.t0, false, fx));
    f.bind(id, StreamKey{1, 1});
    ASSERT_TRUE(on_answer(f.s, f.t0, f.a, StreamKey{1, 1}, f.accept(id, 0)));
    ASSERT_TRUE(on_receiver_pause(f.s, f.a, StreamKey{1, 1}, id));
    ASSERT_TRUE(pause(f.s, f.a, id));
    auto resumed = resume(f.s, f.t0, f.a, id);
    ASSERT_TRUE(resumed) << resumed.error().fmt();
    ASSERT_EQ(resumed->stream_offers.size(), 1u);
    f.bind(id, StreamKey{1, 3});
    const Instant at = f.t0 + (c.session_lost ? 0s : std::chrono::seconds(OFFER_ANSWER_TIMEOUT_WHOLE_SECONDS + 1));
    auto lost = c.session_lost ? session_lost(f.s, f.a, 1, {id}) : sweep_offers(f.s, at);
    ASSERT_TRUE(lost) << lost.error().fmt();
    // The passes that follow, each status question answered as the receiver holds it.
    auto offers_of_passes = [&](int passes) {
      std::size_t offers = 0;
      for (int pass = 0; pass < passes; ++pass) {
        auto driven = redrive(f.s, at + std::chrono::seconds(pass));
        EXPECT_TRUE(driven) << driven.error().fmt();
        if (!driven) return offers;
        offers += driven->stream_offers.size();
        for (const auto& out : driven->outbox) {
          const auto* st = std::get_if<ps::TransferStatus>(&out.message);
          if (!st || st->known) continue;
          auto answered = on_status(f.s, at + std::chrono::seconds(pass), f.a, id, RX_PAUSED);
          EXPECT_TRUE(answered) << answered.error().fmt();
          if (answered) offers += answered->stream_offers.size();
        }
      }
      return offers;
    };
    ASSERT_EQ(lost->stream_offers.size() + offers_of_passes(3), 1u) << "each side waits on the other";
    // The receiver's person still holds it: its PAUSE answers the offer, and the row rests.
    f.bind(id, StreamKey{2, 1});
    ASSERT_TRUE(on_receiver_pause(f.s, f.a, StreamKey{2, 1}, id));
    EXPECT_TRUE(f.row(id).receiver_paused);
    EXPECT_EQ(offers_of_passes(3), 0u) << "offered again against the receiver's person";
  }
}

// Schedules the explorer found going apart, each on a fresh pair of stores: kept as they are.
TEST(Agreement, TheExplorersSeedsThatWentApartAgreeNow) {
  struct Seed {
    std::uint64_t seed;
    const char* found;
  };
  const Seed seeds[] = {
      {6658, "a pause on each side crossed, each dropped on the stream the other closed"},
      {6969, "the receiver's word that the file is in place met a refused write on a cancelled row"},
      {4123, "the sender's end never reached a receiver waiting for data on a live stream"},
      {2087, "an offer made again let go of its entry before its refused record, leaving its stream open"},
      {122155, "each side held the other's pause, with neither person holding it"},
  };
  const std::string base = ::vantor::testing::temp_base();
  if (std::filesystem::is_directory("/dev/shm")) ::vantor::testing::temp_base() = "/dev/shm";
  for (const auto& s : seeds) {
    SCOPED_TRACE(s.found);
    ExplorerWorld world;
    auto out = ScheduleExplorer(world, s.seed).run();
    EXPECT_TRUE(out.ok) << out.why << "\nlast steps:\n" << out.trace;
  }
  ::vantor::testing::temp_base() = base;
}

}  // namespace
}  // namespace vantor::transfer::sender::testing
