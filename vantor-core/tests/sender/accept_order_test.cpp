// Both halves of one transfer under "ask", wired message by message, so that a test
// chooses the order in which the sender meets the receiver's messages: the answer
// "waiting for the user" travels on the offer's stream, the user's RESUME on another
// one (or another session), and either may be handled first.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <set>
#include <string_view>

#include "receiver/receiver_fixture.hpp"
#include "sender_fixture.hpp"

namespace vantor::transfer::sender::testing {
namespace {

namespace rx = transfer::receiver;
using transfer::store::IncomingState;

constexpr std::uint64_t TX_SESSION = 7, RX_SESSION = 9;

// What the sender has been sent and not yet handled, in the order it was sent.
struct ToSender {
  enum class Kind { answer, resume, cancel, pause } kind;
  std::uint32_t stream = 0;  // 0: not on a data stream
  ps::TransferAccept answer;
  std::uint32_t code = 0;
};

// An order in which the sender meets what the engine and the receiver did, one letter a
// step: b, the engine binds the offer's stream; a, p, r, the sender handles the
// receiver's answer, PAUSE or RESUME.
struct Order {
  const char* name;
  std::string_view steps;
};

// The receiver's PAUSE and its later RESUME, reaching the sender in either order.
const Order PAUSE_OR_RESUME_FIRST[] = {{"PAUSE first", "pr"}, {"RESUME first", "rp"}};

struct Wired {
  SenderFixture tx;               // knows the receiver as tx.a
  ::vantor::testing::ReceiverFixture rxf;  // knows the sender as rxf.peer
  TransferId id{};
  std::uint32_t next_stream = 1;
  std::deque<OfferEntry> offers;  // made by the sender, not yet opened
  // Offers opened and delivered, waiting for the engine's bind of their stream.
  std::deque<std::pair<std::uint64_t, std::uint32_t>> binds;
  std::deque<ToSender> to_sender;
  std::uint64_t offers_made = 0;
  // The data streams open at the sender's end, as its session layer keeps them: opened
  // with the offer, closed by a message that ends the stream or by a control-stream
  // PAUSE or TRANSFER_CANCEL about the transfer. Only settle() looks at them.
  std::set<std::uint32_t> open_streams;

  Wired() {
    rxf.set_mode("ask");
    id = tx.queued(tx.a, tx.source("f.bin", 3 * 4096 + 5));
    tx.connect(tx.a, TX_SESSION);
    Effects fx;
    EXPECT_TRUE(pump_queue(tx.s, tx.a, tx.t0, false, fx));
    take_sender(std::move(fx));
  }

  void take_sender(Effects fx) {
    for (auto& o : fx.stream_offers) {
      offers.push_back(std::move(o));
      ++offers_made;
    }
    for (auto& out : fx.outbox) {
      if (const auto* sk = std::get_if<StreamKey>(&out.target); sk && out.end_stream) open_streams.erase(sk->stream_id);
      if (std::holds_alternative<StreamKey>(out.target)) continue;
      if (std::holds_alternative<ps::TransferPause>(out.message) || std::holds_alternative<ps::TransferCancel>(out.message))
        open_streams.clear();
    }
    for (auto& out : fx.outbox)
      if (auto* c = std::get_if<ps::TransferCancel>(&out.message)) {
        auto* sk = std::get_if<StreamKey>(&out.target);
        rx_cancel(sk ? std::optional<StreamKey>(StreamKey{RX_SESSION, sk->stream_id}) : std::nullopt, c->code);
      }
  }
  void take_receiver(const Effects& fx) {
    for (const auto& out : fx.outbox) {
      const auto* sk = std::get_if<StreamKey>(&out.target);
      const std::uint32_t stream = sk ? sk->stream_id : 0;
      if (stream && out.end_stream) ends.insert(stream);
      if (auto* a = std::get_if<ps::TransferAccept>(&out.message))
        to_sender.push_back(ToSender{ToSender::Kind::answer, stream, *a, 0});
      if (std::holds_alternative<ps::TransferResume>(out.message))
        to_sender.push_back(ToSender{ToSender::Kind::resume, stream, {}, 0});
      if (auto* c = std::get_if<ps::TransferCancel>(&out.message))
        to_sender.push_back(ToSender{ToSender::Kind::cancel, stream, {}, c->code});
      if (std::holds_alternative<ps::TransferPause>(out.message))
        to_sender.push_back(ToSender{ToSender::Kind::pause, stream, {}, 0});
    }
  }

  // Streams the receiver ended, closed at the sender once it meets that message.
  std::set<std::uint32_t> ends;

  // The engine opens the offer's stream and the receiver runs it.
  void deliver_offer() {
    ASSERT_FALSE(offers.empty()) << "the sender made no offer";
    const OfferEntry o = offers.front();
    offers.pop_front();
    const std::uint32_t stream = next_stream;
    next_stream += 2;
    binds.emplace_back(o.generation, stream);
    open_streams.insert(stream);
    take_receiver(rxf.offer(StreamKey{RX_SESSION, stream}, transfer::engine::offer_message(o)));
  }
  void bind() {
    ASSERT_FALSE(binds.empty());
    const auto [generation, stream] = binds.front();
    binds.pop_front();
    auto fx = bind_offer(tx.s, id, generation, StreamKey{TX_SESSION, stream});
    ASSERT_TRUE(fx) << fx.error().fmt();
    take_sender(std::move(*fx));
  }
  void user_accepts() {
    auto fx = rx::accept(rxf.rs, rxf.peer, id, (rxf.dir.path / "received").string());
    ASSERT_TRUE(fx) << fx.error().fmt();
    take_receiver(*fx);
  }
  // The sender handles the first queued message of `kind`.
  void sender_handles(ToSender::Kind kind) {
    auto it = std::find_if(to_sender.begin(), to_sender.end(), [&](const ToSender& m) { return m.kind == kind; });
    ASSERT_NE(it, to_sender.end()) << "nothing of that kind was sent";
    const ToSender m = *it;
    to_sender.erase(it);
    if (m.stream && ends.count(m.stream)) open_streams.erase(m.stream);
    if (!m.stream && (m.kind == ToSender::Kind::pause || m.kind == ToSender::Kind::cancel)) open_streams.clear();
    EResult<Effects> fx = Effects{};
    if (m.kind == ToSender::Kind::answer) {
      fx = on_answer(tx.s, tx.t0, tx.a, StreamKey{TX_SESSION, m.stream}, m.answer);
    } else if (m.kind == ToSender::Kind::resume) {
      fx = on_receiver_resume(tx.s, tx.t0, tx.a, id);
    } else if (m.kind == ToSender::Kind::pause) {
      const auto key = m.stream ? std::optional<StreamKey>(StreamKey{TX_SESSION, m.stream}) : std::nullopt;
      fx = on_receiver_pause(tx.s, tx.a, key, id);
    } else {
      ps::TransferCancel c;
      c.transfer_id = id;
      c.code = m.code;
      const auto key = m.stream ? std::optional<StreamKey>(StreamKey{TX_SESSION, m.stream}) : std::nullopt;
      fx = on_peer_cancel(tx.s, tx.t0, tx.a, key, c);
    }
    ASSERT_TRUE(fx) << fx.error().fmt();
    take_sender(std::move(*fx));
  }
  void sender_meets(std::string_view steps) {
    for (char step : steps) {
      if (step == 'b') bind();
      if (step == 'a') sender_handles(ToSender::Kind::answer);
      if (step == 'p') sender_handles(ToSender::Kind::pause);
      if (step == 'r') sender_handles(ToSender::Kind::resume);
      if (step == 'x') open_refused();
    }
  }
  // The engine's open of the next offer is refused, as the hub refuses it while a
  // stream of the transfer is still open: the answer on that stream is to bind it.
  void open_refused() {
    ASSERT_FALSE(offers.empty());
    const std::uint64_t generation = offers.front().generation;
    offers.pop_front();
    auto fx = offer_met_open_stream(tx.s, id, generation);
    ASSERT_TRUE(fx) << fx.error().fmt();
    take_sender(std::move(*fx));
  }
  // Offers opened and bound, and what the receiver sent handled in the order it was
  // sent, until nothing is left on the way (bounded).
  void settle() {
    for (int round = 0; round < 8 && (!offers.empty() || !to_sender.empty()); ++round) {
      while (!offers.empty()) {
        if (!open_streams.empty()) {
          open_refused();
          continue;
        }
        deliver_offer();
        bind();
      }
      while (!to_sender.empty()) sender_handles(to_sender.front().kind);
    }
    ASSERT_TRUE(offers.empty() && to_sender.empty()) << "the halves never settled";
  }
  // From the first offer, delivered: bound, accepted by the user, and the RESUME that
  // follows the answer offers again, which the receiver accepts.
  void accept_and_start() {
    bind();
    user_accepts();
    sender_handles(ToSender::Kind::answer);
    sender_handles(ToSender::Kind::resume);
    deliver_offer();
    bind();
    sender_handles(ToSender::Kind::answer);
  }
  void rx_cancel(std::optional<StreamKey> key, std::uint32_t code) {
    ps::TransferCancel c;
    c.transfer_id = id;
    c.code = code;
    auto fx = rx::on_cancel(rxf.rs, rxf.peer, key, c);
    ASSERT_TRUE(fx) << fx.error().fmt();
  }

  OutgoingState out_state() { return tx.row(id).state; }
};

// The offer is accepted and its data flows.
void data_flows(Wired& w) {
  w.deliver_offer();
  w.accept_and_start();
  ASSERT_EQ(w.out_state(), OutgoingState::sending);
}

// The receiver's user accepts the first offer: its answer and its RESUME reach the
// sender, which offers again.
void accepted_and_offered_again(Wired& w) {
  using K = ToSender::Kind;
  w.deliver_offer();
  w.bind();
  w.user_accepts();
  w.sender_handles(K::answer);
  w.sender_handles(K::resume);
  ASSERT_EQ(w.offers_made, 2u);
}

// The receiver's fixture reads rows by a one-byte id; ours are random.
IncomingState incoming_state(Wired& w) {
  auto r = rx::load(w.rxf.db, w.rxf.peer, w.id);
  EXPECT_TRUE(r && *r);
  return r && *r ? (*r)->state : IncomingState::failed;
}

// The next offer, delivered, bound and answered, carries data on both sides.
void expect_next_offer_flows(Wired& w) {
  w.deliver_offer();
  w.bind();
  w.sender_handles(ToSender::Kind::answer);
  EXPECT_EQ(incoming_state(w), IncomingState::receiving);
  EXPECT_EQ(w.out_state(), OutgoingState::sending);
}

// Whatever the order, the acceptance starts the data: one more offer, answered by the
// receiver with its start offset, and the sender plans the first chunks.
TEST(AcceptOrder, TheUsersAcceptanceStartsTheDataWhicheverMessageTheSenderHandlesFirst) {
  using K = ToSender::Kind;
  const Order cases[] = {
      {"answer, then RESUME", "bar"},
      {"RESUME overtakes the answer", "bra"},
      {"RESUME before the stream is even bound", "rba"},
      {"RESUME, then the answer, then the late bind", "rab"},
      {"the answer before the bind, then RESUME", "abr"},
      {"the answer, RESUME, then the late bind", "arb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wired w;
    w.deliver_offer();
    ASSERT_EQ(incoming_state(w), IncomingState::pending_accept);
    w.user_accepts();
    ASSERT_EQ(incoming_state(w), IncomingState::paused);
    w.sender_meets(c.steps);
    ASSERT_EQ(w.offers_made, 2u) << "the acceptance was lost: the sender waits as " << int(w.out_state());
    EXPECT_EQ(w.out_state(), OutgoingState::offered);
    EXPECT_TRUE(w.offers.front().resume);
    w.deliver_offer();
    w.bind();
    EXPECT_EQ(incoming_state(w), IncomingState::receiving);
    ASSERT_EQ(w.to_sender.size(), 1u);
    ASSERT_TRUE(w.to_sender.front().answer.accepted());
    EXPECT_EQ(*w.to_sender.front().answer.offset, 0u);
    w.sender_handles(K::answer);
    EXPECT_EQ(w.out_state(), OutgoingState::sending);
    auto plan = read_chunk(w.tx.s, w.id);
    ASSERT_TRUE(plan);
    EXPECT_TRUE(plans_data(*plan)) << "no data planned";
    EXPECT_EQ(w.offers_made, 2u);
  }
}

// A RESUME that came before an answer that accepts, or while data flows, adds no offer.
TEST(AcceptOrder, AResumeForAnOfferThatIsAcceptedOrSendingAddsNoOffer) {
  using K = ToSender::Kind;
  Wired w;
  accepted_and_offered_again(w);
  if (::testing::Test::HasFatalFailure()) return;
  // The receiver's user presses resume as well, and that RESUME overtakes the answer
  // to the second offer, which accepts.
  auto again = rx::resume(w.rxf.rs, w.rxf.peer, w.id);
  ASSERT_TRUE(again) << again.error().fmt();
  w.take_receiver(*again);
  w.deliver_offer();
  w.bind();
  w.sender_handles(K::resume);
  w.sender_handles(K::answer);
  EXPECT_EQ(w.out_state(), OutgoingState::sending);
  auto late = on_receiver_resume(w.tx.s, w.tx.t0, w.tx.a, w.id);
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->stream_offers.empty() && late->outbox.empty());
  EXPECT_EQ(w.out_state(), OutgoingState::sending);
  EXPECT_EQ(w.offers_made, 2u);
  EXPECT_TRUE(w.to_sender.empty());
}

// The receiver's user paused, then resumed while the sender offered again: the offer's
// answer is a PAUSE, and the RESUME that came after it at the receiver reaches the
// sender first. The resume wins, as it would have coming second.
TEST(AcceptOrder, AResumeThatOvertakesAPausingAnswerOffersAgain) {
  using K = ToSender::Kind;
  for (const auto& c : PAUSE_OR_RESUME_FIRST) {
    SCOPED_TRACE(c.name);
    Wired w;
    data_flows(w);
    if (::testing::Test::HasFatalFailure()) return;
    // Both users pause.
    auto paused = pause(w.tx.s, w.tx.a, w.id);
    ASSERT_TRUE(paused);
    ASSERT_TRUE(rx::on_sender_pause(w.rxf.rs, w.rxf.peer, StreamKey{RX_SESSION, 3}, w.id));
    auto theirs = rx::pause(w.rxf.rs, w.rxf.peer, w.id);
    ASSERT_TRUE(theirs) << theirs.error().fmt();
    w.take_receiver(*theirs);
    w.sender_handles(K::pause);
    // The sender's user resumes: offered again, and the receiver, still paused by its
    // user, answers with PAUSE.
    auto again = resume(w.tx.s, w.tx.t0, w.tx.a, w.id);
    ASSERT_TRUE(again) << again.error().fmt();
    w.take_sender(std::move(*again));
    ASSERT_EQ(w.offers_made, 3u);
    w.deliver_offer();
    w.bind();
    ASSERT_EQ(w.to_sender.size(), 1u);
    ASSERT_EQ(w.to_sender.front().kind, K::pause);
    // Now the receiver's user resumes.
    auto go = rx::resume(w.rxf.rs, w.rxf.peer, w.id);
    ASSERT_TRUE(go) << go.error().fmt();
    w.take_receiver(*go);
    w.sender_meets(c.steps);
    ASSERT_EQ(w.offers_made, 4u) << "the resume was lost: the sender waits as " << int(w.out_state());
    expect_next_offer_flows(w);
  }
}

// The sender waits for an answer while the receiver waits for an offer (the RESUME is
// lost on the way): either person can start it again or end it, and both rows follow.
TEST(AcceptOrder, ATransferThatWaitsOnBothSidesCanBeResumedOrCancelledFromEitherSide) {
  using K = ToSender::Kind;
  enum class Who { sender, receiver };
  struct Case {
    const char* name;
    Who who;
    bool cancel;
  };
  const Case cases[] = {
      {"the receiver's user resumes", Who::receiver, false},
      {"the sender's user resumes", Who::sender, false},
      {"the receiver's user cancels", Who::receiver, true},
      {"the sender's user cancels", Who::sender, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wired w;
    w.deliver_offer();
    w.bind();
    w.user_accepts();
    w.sender_handles(K::answer);
    // The RESUME never arrives.
    ASSERT_EQ(w.to_sender.size(), 1u);
    w.to_sender.clear();
    ASSERT_EQ(w.out_state(), OutgoingState::pending_accept);
    ASSERT_EQ(incoming_state(w), IncomingState::paused);

    if (c.who == Who::receiver) {
      auto fx = c.cancel ? rx::cancel(w.rxf.rs, w.rxf.peer, w.id) : rx::resume(w.rxf.rs, w.rxf.peer, w.id);
      ASSERT_TRUE(fx) << fx.error().fmt();
      w.take_receiver(*fx);
      ASSERT_EQ(w.to_sender.size(), 1u);
      w.sender_handles(c.cancel ? K::cancel : K::resume);
    } else {
      auto fx = c.cancel ? cancel(w.tx.s, w.tx.t0, w.tx.a, w.id) : resume(w.tx.s, w.tx.t0, w.tx.a, w.id);
      ASSERT_TRUE(fx) << fx.error().fmt();
      w.take_sender(std::move(*fx));
    }
    if (c.cancel) {
      EXPECT_EQ(w.out_state(), OutgoingState::cancelled);
      EXPECT_EQ(incoming_state(w), IncomingState::cancelled);
      continue;
    }
    ASSERT_EQ(w.offers_made, 2u);
    expect_next_offer_flows(w);
  }
}

// Data moves: the receiver receives on the stream the sender is bound to, and the
// sender plans the next chunks.
void expect_data_moves(Wired& w) {
  EXPECT_EQ(incoming_state(w), IncomingState::receiving);
  ASSERT_EQ(w.out_state(), OutgoingState::sending) << "the sender waits as " << int(w.out_state());
  const auto* live = w.rxf.rs.streams.find(rx::TransferKey{w.rxf.peer, w.id});
  const auto* entry = w.tx.s.in_flight.find(w.id);
  ASSERT_TRUE(live && live->data_stream && entry && entry->stream);
  EXPECT_EQ(live->data_stream->stream_id, entry->stream->stream_id);
  auto plan = read_chunk(w.tx.s, w.id);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plans_data(*plan)) << "no data planned";
}

// After the user's acceptance and its RESUME, which the sender answers with an offer,
// the receiver's user pauses at once (no stream yet: the PAUSE goes on the control
// stream) and the sender handles that PAUSE before the engine has opened the offer.
// The offer still goes out, for an entry that is gone.
void offer_outlives_its_entry(Wired& w) {
  using K = ToSender::Kind;
  accepted_and_offered_again(w);
  if (::testing::Test::HasFatalFailure()) return;
  auto paused = rx::pause(w.rxf.rs, w.rxf.peer, w.id);
  ASSERT_TRUE(paused) << paused.error().fmt();
  w.take_receiver(*paused);
  w.sender_handles(K::pause);
  ASSERT_FALSE(w.tx.s.in_flight.contains(w.id));
}

void user_resumes(Wired& w) {
  auto go = rx::resume(w.rxf.rs, w.rxf.peer, w.id);
  ASSERT_TRUE(go) << go.error().fmt();
  w.take_receiver(*go);
}

// The receiver resumed before the orphan offer reached it, so it takes it and waits for
// data on its stream; its RESUME comes before or after that answer.
TEST(AcceptOrder, AnOfferWhoseEntryWentIsTakenByTheReceiverAndItsDataFlows) {
  const Order cases[] = {
      {"the accepting answer, then the RESUME", "ar"},
      {"the RESUME, its offer refused while the orphan's stream is open, then the answer", "rxa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wired w;
    offer_outlives_its_entry(w);
    user_resumes(w);
    w.deliver_offer();  // the orphan
    w.bind();
    ASSERT_EQ(w.to_sender.size(), 2u);
    w.sender_meets(c.steps);
    w.settle();
    expect_data_moves(w);
  }
}

// The orphan offer reaches the receiver while its user still pauses: the answer is a
// PAUSE, and the RESUME that the user gives next reaches the sender first (the answer
// left after it). Whatever the sender meets in between, the data flows in the end.
TEST(AcceptOrder, APausingAnswerToAnOfferWhoseEntryWentDoesNotHoldTheTransfer) {
  struct Case {
    const char* name;
    bool resume_first;
    bool next_offer_flows_first;  // the RESUME's offer is answered before the late PAUSE
  };
  const Case cases[] = {
      {"the PAUSE, then the RESUME", false, false},
      {"the RESUME, then the PAUSE", true, false},
      {"the RESUME and its offer's data, then the PAUSE", true, true},
  };
  using K = ToSender::Kind;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wired w;
    offer_outlives_its_entry(w);
    w.deliver_offer();  // the orphan, answered with PAUSE
    w.bind();
    ASSERT_EQ(w.to_sender.size(), 1u);
    ASSERT_EQ(w.to_sender.front().kind, K::pause);
    user_resumes(w);
    if (c.resume_first) w.sender_handles(K::resume);
    if (c.next_offer_flows_first) {
      w.deliver_offer();
      w.bind();
      w.sender_handles(K::answer);
      ASSERT_EQ(w.out_state(), OutgoingState::sending);
    }
    w.settle();
    expect_data_moves(w);
  }
}

// While data flows, the receiver's user pauses (PAUSE on the data stream) and resumes
// (RESUME on the control stream, which may travel on another session and come first).
TEST(AcceptOrder, AResumeThatOvertakesThePauseOfFlowingDataOffersAgain) {
  for (const auto& c : PAUSE_OR_RESUME_FIRST) {
    SCOPED_TRACE(c.name);
    Wired w;
    data_flows(w);
    if (::testing::Test::HasFatalFailure()) return;
    auto paused = rx::pause(w.rxf.rs, w.rxf.peer, w.id);
    ASSERT_TRUE(paused) << paused.error().fmt();
    w.take_receiver(*paused);
    ASSERT_EQ(w.to_sender.size(), 1u);
    ASSERT_NE(w.to_sender.front().stream, 0u) << "the PAUSE goes on the data stream";
    user_resumes(w);
    w.sender_meets(c.steps);
    w.settle();
    expect_data_moves(w);
    EXPECT_FALSE(w.tx.row(w.id).receiver_paused);
  }
}

// What stays refused: a transfer the sender's user paused is not lifted by the
// receiver's resume, and the sender's resume does not re-ask an offer still out.
TEST(AcceptOrder, ResumeStillRefusesWhatTheOtherSideHolds) {
  Wired w;
  w.deliver_offer();
  auto offered = resume(w.tx.s, w.tx.t0, w.tx.a, w.id);
  ASSERT_FALSE(offered);
  EXPECT_EQ(offered.error().text(), "not paused by the sender");
  w.accept_and_start();
  ASSERT_EQ(w.out_state(), OutgoingState::sending);
  auto paused = pause(w.tx.s, w.tx.a, w.id);
  ASSERT_TRUE(paused);
  for (const auto& out : paused->outbox)
    if (std::holds_alternative<ps::TransferPause>(out.message)) {
      auto fx = rx::on_sender_pause(w.rxf.rs, w.rxf.peer, StreamKey{RX_SESSION, 3}, w.id);
      ASSERT_TRUE(fx);
    }
  auto refused = rx::resume(w.rxf.rs, w.rxf.peer, w.id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "not paused by the receiver");
}

}  // namespace
}  // namespace vantor::transfer::sender::testing
