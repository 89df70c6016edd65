// Two engines' session hubs joined by real loopback sockets.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <mutex>

#include "hub_fixture.hpp"
#include "crypto/derive.hpp"
#include "engine/take_and_close.hpp"
#include "protocol/error_code.hpp"
#include "rt/on_strand.hpp"
#include "util/log.hpp"

namespace vantor::session::testing {
namespace {

namespace ps = protocol::session;
using hub::SendOutcome;
using Kind = hub::SessionEndReason::Kind;

// Two devices on one runtime, which is declared first so that it outlives their hubs.
struct Pair {
  rt::Runtime rt{2, 2};
  Device a{rt, "peer-a", 1};
  Device b{rt, "peer-b", 2};
  // Trust is one-sided: each flag writes a row for the other device into one store only, so a test
  // can leave either side without a record of its peer.
  Pair(bool a_trusts_b = true, bool b_trusts_a = true) {
    if (a_trusts_b) a.trust(b);
    if (b_trusts_a) b.trust(a);
  }
  // Also runs after tests that stopped a hub themselves, so the results of stop are not looked at.
  ~Pair() {
    a.stop(rt);
    b.stop(rt);
  }
  // a dials b and both see the session come up.
  std::pair<hub::ev::SessionUp, hub::ev::SessionUp> connect() {
    auto r = dial(rt, a, b);
    // A true result means that the session was entered on a's side, not that it is up; the two
    // waits below cover that.
    EXPECT_TRUE(r && *r);
    auto up_a = a.wait_for<hub::ev::SessionUp>(rt);
    auto up_b = b.wait_for<hub::ev::SessionUp>(rt);
    EXPECT_TRUE(up_a && up_b);
    // EXPECT does not leave the function, so a missing event is replaced by an empty one instead
    // of being dereferenced. a's event comes first, b's second.
    return {std::move(up_a).value_or(hub::ev::SessionUp{}), std::move(up_b).value_or(hub::ev::SessionUp{})};
  }
};

// The transfer id is b repeated, so two offers with the same b are the same transfer to the hub.
ps::TransferOffer offer(std::uint8_t b) {
  ps::TransferOffer o;
  o.transfer_id.fill(b);
  o.name = "photo.jpg";
  o.size = 100;
  o.chunk_size = 65536;
  return o;
}

TEST(Hub, SessionComesUpBothWays) {
  for (bool reverse : {false, true}) {
    SCOPED_TRACE(reverse);
    // A new pair for each direction, since a live session would refuse the second dial.
    Pair p;
    Device& from = reverse ? p.b : p.a;
    Device& to = reverse ? p.a : p.b;
    auto r = dial(p.rt, from, to);
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    auto out = from.wait_for<hub::ev::SessionUp>(p.rt);
    auto in = to.wait_for<hub::ev::SessionUp>(p.rt);
    ASSERT_TRUE(out && in);
    EXPECT_TRUE(out->outbound);
    EXPECT_FALSE(in->outbound);
    EXPECT_TRUE(out->ik && in->ik);
    EXPECT_EQ(out->peer_id, to.id);
    EXPECT_EQ(in->peer_id, from.id);
    // Device uses its id as its name when the parameters give none, so the announced name can be
    // compared with the id.
    EXPECT_EQ(out->info.name, to.id);
    EXPECT_EQ(out->session_id, 0u);
    // The peer's record was brought up to date.
    auto row = to.store->row(from.id);
    EXPECT_EQ(row.display_name, from.id);
    EXPECT_EQ(row.platform, 1);
    EXPECT_TRUE(row.last_seen.has_value());
  }
}

TEST(Hub, MessagesReachTheOtherEngine) {
  Pair p;
  auto [up_a, up_b] = p.connect();
  auto sent = rt::block_on(p.rt, p.a.hub.handle.send_to_peer(p.b.id, ps::TransferStatus{{}, std::nullopt}));
  EXPECT_EQ(sent, SendOutcome::Queued);
  auto msg = p.b.wait_for<hub::ev::Message>(p.rt);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->peer_id, p.a.id);
  EXPECT_TRUE(std::holds_alternative<ps::TransferStatus>(msg->message));
  // The message is tied to the id that b's own hub reported in its SessionUp, not to a's.
  EXPECT_EQ(msg->session_id, up_b.session_id);
}

// b's engine has gone away with b's event inbox full and the hub waiting for room:
// the hub drops its events and still takes Shutdown.
TEST(Hub, DroppedEventReceiverLetsTheHubDiscardAndStop) {
  // Pair is not used here: its destructor waits for b's hub without a time limit, and a stuck hub
  // is what this test looks for.
  rt::Runtime rt{2, 2};
  Device a{rt, "peer-a", 1};
  Device b{rt, "peer-b", 2};
  a.trust(b);
  b.trust(a);
  ASSERT_TRUE(dial(rt, a, b));
  ASSERT_TRUE(a.wait_for<hub::ev::SessionUp>(rt) && b.wait_for<hub::ev::SessionUp>(rt));

  // Nobody takes b's events; a's messages fill b's inbox and a few more follow.
  constexpr std::size_t CAPACITY = 256;
  const auto status = [] { return ps::TransferStatus{{}, std::nullopt}; };
  // The count of 100,000 only bounds the loop. A send may be turned down while the queues are
  // full, so HubGone is the only outcome that fails.
  for (int i = 0; i < 100'000 && b.hub.events.inbox().size() < CAPACITY; ++i) {
    auto message = status();
    ASSERT_NE(rt::block_on(rt, a.hub.handle.send_to_peer(b.id, std::move(message))), SendOutcome::HubGone);
  }
  ASSERT_EQ(b.hub.events.inbox().size(), CAPACITY);
  // With the inbox at 256 these eight find no room, which leaves the hub with an event it cannot
  // hand out when the receiver goes away.
  for (int i = 0; i < 8; ++i) {
    auto message = status();
    rt::block_on(rt, a.hub.handle.send_to_peer(b.id, std::move(message)));
  }

  b.hub.events = {};  // the engine is gone
  b.hub.handle.shutdown();
  auto stopped = rt::block_on(rt, [&]() -> awaitable<std::optional<bool>> {
    using namespace boost::asio::experimental::awaitable_operators;
    // Whichever finishes first cancels the other; index 0 means that the hub stopped.
    auto race = b.hub.stopped->get() || rt::sleep_for(30s);  // a bound, not a timing
    auto raced = co_await rt::on_strand(std::move(race));
    // A timeout becomes nullopt, which differs from the expected true and so fails the comparison
    // below instead of hanging the test.
    if (raced.index() != 0) co_return std::nullopt;
    co_return std::get<0>(raced);
  }());
  EXPECT_EQ(stopped, std::optional<bool>(true)) << "b's hub is stuck handing out an event";
  a.stop(rt);
}

TEST(Hub, UnknownInitiatorRefusedWith101) {
  // b's store has no row for a, while a knows b's key, so the handshake itself succeeds.
  Pair p(/*a_trusts_b=*/true, /*b_trusts_a=*/false);
  auto r = dial(p.rt, p.a, p.b);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);  // entered on a's side; b refuses it after the handshake
  auto unknown = p.b.wait_for<hub::ev::UnknownInitiator>(p.rt);
  EXPECT_TRUE(unknown);
  auto repair = p.a.wait_for<hub::ev::NeedsRepair>(p.rt);
  ASSERT_TRUE(repair);
  EXPECT_EQ(repair->peer_id, p.b.id);
  // The session was refused before it came up, so its end is an AttemptEnded and not a
  // SessionEnded. wait_for keeps events it passes over, so the order of these waits does not
  // matter.
  auto ended = p.a.wait_for<hub::ev::AttemptEnded>(p.rt);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->reason, (hub::SessionEndReason{Kind::Refused, 101}));
  EXPECT_EQ(p.a.store->row(p.b.id).status, "needs_repair");
  // The first UnknownInitiator was taken out by wait_for above, so the count of 0 below means that
  // no second one came.
  p.b.drain(p.rt, 200ms);
  EXPECT_EQ(p.b.count_seen<hub::ev::UnknownInitiator>(), 0u);  // exactly one
  EXPECT_EQ(p.a.count_seen<hub::ev::SessionUp>(), 0u);
}

TEST(Hub, NeedsRepairPeerIsStillEntered) {
  Pair p(true, false);
  // The row holds a's right key and only its status differs from trusted. The checks that the
  // session comes up are those in connect().
  p.b.trust(p.a, "needs_repair");
  p.connect();
}

TEST(Hub, WrongStaticKeyFailsTheHandshake) {
  Pair p;
  // a holds a key for b that b does not have.
  p.a.store->locked([&] { p.a.store->peers[p.b.id].key.fill(0x42); return 0; });
  // a encrypts its first message to the replaced key. b cannot decrypt it and the dial fails
  // before any session exists.
  auto r = dial(p.rt, p.a, p.b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, hub::DialFailure::Kind::Handshake);
  // An event that must not come can only be waited for; 200 ms is the time a wrong one has to show
  // itself.
  p.b.drain(p.rt, 200ms);
  EXPECT_TRUE(p.b.seen.empty());  // nothing attached, nothing reported
}

TEST(Hub, QueryAnswers) {
  Pair p;
  // Overwrites the status that Pair set. A revoked peer gets the same answer as one without a row.
  p.b.trust(p.a, "revoked");
  auto revoked = rt::block_on(p.rt, p.b.hub.handle.query(p.a.id));
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error(), SendOutcome::UnknownPeer);
  auto unknown = rt::block_on(p.rt, p.a.hub.handle.query("nobody"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), SendOutcome::UnknownPeer);
  // The store fails for this one query only. The answer must differ from UnknownPeer, so that a
  // storage error is not taken for a missing peer.
  p.a.store->locked([&] { return p.a.store->fail = true; });
  auto failed = rt::block_on(p.rt, p.a.hub.handle.query(p.b.id));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), SendOutcome::StorageFailed);
  p.a.store->locked([&] { return p.a.store->fail = false; });
  // Both tickets are held at once: a second query is not refused while the first is merely
  // registered, and its number is the next one.
  auto one = rt::block_on(p.rt, p.a.hub.handle.query(p.b.id));
  auto two = rt::block_on(p.rt, p.a.hub.handle.query(p.b.id));
  ASSERT_TRUE(one && two);
  EXPECT_EQ(two->registration_id(), one->registration_id() + 1);
}

TEST(Hub, LiveSessionRefusesAnotherDial) {
  Pair p;
  p.connect();
  // The refusal comes at the query, so no ticket is given and no connection would have to be made.
  auto again = rt::block_on(p.rt, p.a.hub.handle.query(p.b.id));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), SendOutcome::AlreadyConnected);
}

TEST(Hub, SecondDialLosesToTheFirst) {
  Pair p;
  auto [c1, s1] = loopback_pair(p.rt);
  auto [c2, s2] = loopback_pair(p.rt);
  const auto started = rt::Clock::now();
  hub::accept_task(p.rt, std::move(s1), started, nullptr, p.b.hub.handle, {});
  hub::accept_task(p.rt, std::move(s2), started, nullptr, p.b.hub.handle, {});
  auto [first, second] = rt::block_on(p.rt, [&]() -> awaitable<std::pair<DialResult, DialResult>> {
    // Both tickets are taken before either dial, because a query after the first attach would be
    // answered AlreadyConnected.
    auto t1 = co_await p.a.hub.handle.query(p.b.id);
    auto t2 = co_await p.a.hub.handle.query(p.b.id);
    EXPECT_TRUE(t1 && t2);
    // The dials run one after the other, so the first one wins every time.
    auto r1 = co_await p.a.hub.handle.dial_session(*t1, std::move(c1), started);
    auto r2 = co_await p.a.hub.handle.dial_session(*t2, std::move(c2), started);
    co_return std::pair<DialResult, DialResult>{std::move(r1), std::move(r2)};
  }());
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  // The second was cancelled by the first attach (or lost at its own attach).
  EXPECT_TRUE(!second || !*second);
  // Timing decides which form the loss takes. Only the cancelled form carries an error; a loss at
  // the attach is a plain false.
  if (!second) {
    EXPECT_EQ(second.error().kind, hub::DialFailure::Kind::Cancelled);
  }
}

TEST(Hub, ReleasedTicketGivesRegistrationBack) {
  Pair p;
  {
    // The ticket is not dialed and goes out of scope with this block, which is what releases it.
    auto t = rt::block_on(p.rt, p.a.hub.handle.query(p.b.id));
    ASSERT_TRUE(t);
  }
  // With the registration gone, a later dial is the peer's only one and is entered.
  auto r = dial(p.rt, p.a, p.b);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
}

TEST(Hub, SendRefusalsWithoutSessions) {
  Pair p;
  // The peer is known here, so the answer is NoCurrentSession and not UnknownPeer.
  EXPECT_EQ(rt::block_on(p.rt, p.a.hub.handle.send_to_peer(p.b.id, ps::Ping{1})), SendOutcome::NoCurrentSession);
  // Addressing a session by an id that was not handed out has its own answer.
  EXPECT_EQ(rt::block_on(p.rt, p.a.hub.handle.send_on_session(99, 0, false, ps::Ping{1})), SendOutcome::NoSuchSession);
  auto opened = rt::block_on(p.rt, p.a.hub.handle.open_transfer_stream(p.b.id, offer(1)));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), SendOutcome::NoCurrentSession);
}

TEST(Hub, TransferStreamIds) {
  Pair p;
  auto [up_a, up_b] = p.connect();
  auto s1 = rt::block_on(p.rt, p.a.hub.handle.open_transfer_stream(p.b.id, offer(1)));
  auto s2 = rt::block_on(p.rt, p.a.hub.handle.open_transfer_stream(p.b.id, offer(2)));
  auto r1 = rt::block_on(p.rt, p.b.hub.handle.open_transfer_stream(p.a.id, offer(3)));
  ASSERT_TRUE(s1 && s2 && r1);
  // Each side counts up by two from its own start, 1, 3 and so on against 2, 4 and so on, so both
  // can open streams at the same time without picking the same id.
  EXPECT_EQ(s1->stream_id, 1u);  // the dialing side opens odd ids
  EXPECT_EQ(s2->stream_id, 3u);
  EXPECT_EQ(r1->stream_id, 2u);  // the accepting side even ones
  // The same transfer id as s1, whose stream is still open; a second stream for it is refused.
  auto again = rt::block_on(p.rt, p.a.hub.handle.open_transfer_stream(p.b.id, offer(1)));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), SendOutcome::TransferAlreadyStreaming);
  // The offers reached b, each opening its stream.
  auto o1 = p.b.wait_for<hub::ev::Message>(p.rt);
  ASSERT_TRUE(o1);
  EXPECT_EQ(o1->stream_id, 1u);
  EXPECT_EQ(o1->event, 1);
  // DATA on the open stream, answered when admitted.
  auto data = rt::block_on(p.rt, p.a.hub.handle.send_on_session(up_a.session_id, 1, false, ps::TransferData{0, Bytes(100, 7)}));
  EXPECT_EQ(data, SendOutcome::Queued);
  // 9 is odd and so on a's side of the numbering, but only 1 and 3 were opened there.
  auto on_closed = rt::block_on(p.rt, p.a.hub.handle.send_on_session(up_a.session_id, 9, false, ps::TransferData{0, {1}}));
  EXPECT_EQ(on_closed, SendOutcome::StreamNotOpen);
}

// A peer whose current session changed is told, in this order: cancellations, requests
// to resume, the secrets update, then the re-offers, each once, on new streams.
TEST(Hub, ResyncOverTheNewCurrentSessionKeepsItsOrder) {
  rt::Runtime rt{2, 2};
  // The slot is filled before a is built, so the callback is in place when the first session comes
  // up.
  auto slot = std::make_shared<hub::TransferSlot>();
  // Declared before the devices so that it outlives the hub whose callback refers to it, and
  // atomic because that callback runs on the runtime's threads.
  std::atomic<int> calls{0};
  slot->fill([&calls](std::string, std::set<hub::TransferId>) -> awaitable<hub::ResyncLists> {
    ++calls;
    hub::ResyncLists l;
    hub::TransferId c{}, r{};
    c.fill(0xC1);
    r.fill(0xE1);
    l.cancels.emplace_back(c, 204);
    l.resumes = {r};
    // The first offer is listed twice on purpose: only one stream may be opened for it.
    l.offers = {offer(1), offer(1), offer(2)};
    co_return l;
  });
  Device a{rt, "peer-a", 1, {}, slot};
  Device b{rt, "peer-b", 2};
  a.trust(b);
  b.trust(a);
  // Set before the dial, so that a secrets update is already owed when the session comes up.
  a.store->locked([&] {
    a.store->own_seq = 3;
    a.store->own_discovery = SecretArray<32>(Bytes(32, 9));
    return 0;
  });
  ASSERT_TRUE(dial(rt, a, b));
  ASSERT_TRUE(b.wait_for<hub::ev::SessionUp>(rt));
  std::vector<std::pair<std::uint8_t, std::uint32_t>> got;  // (message type, stream)
  // One cancel, one resume and two distinct offers make four. The secrets update shows up in b's
  // store, not among these messages.
  for (int i = 0; i < 4; ++i) {
    auto m = b.wait_for<hub::ev::Message>(rt);
    ASSERT_TRUE(m);
    got.emplace_back(ps::type_of(m->message), m->stream_id);
  }
  // Cancel and resume travel on stream 0. The offers take the dialing side's first odd ids, 1 and
  // 3.
  const std::vector<std::pair<std::uint8_t, std::uint32_t>> want = {
      {ps::MSG_TRANSFER_CANCEL, 0}, {ps::MSG_TRANSFER_RESUME, 0}, {ps::MSG_TRANSFER_OFFER, 1}, {ps::MSG_TRANSFER_OFFER, 3}};
  EXPECT_EQ(got, want);
  // The secrets update went between the resumes and the offers.
  EXPECT_EQ(b.store->row(a.id).peer_update_applied, 3u);
  b.drain(rt, 200ms);
  EXPECT_EQ(b.count_seen<hub::ev::Message>(), 0u);  // the repeated offer was dropped
  // One new current session asks for the lists once.
  EXPECT_EQ(calls.load(), 1);
  a.stop(rt);
  b.stop(rt);
}

TEST(Hub, RefusedOfferReleasesItsStream) {
  Pair p;
  p.connect();
  auto bad = offer(1);
  bad.name.assign(300, 'x');  // breaks the field rules
  auto refused = rt::block_on(p.rt, p.a.hub.handle.open_transfer_stream(p.b.id, std::move(bad)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SendOutcome::Invalid);
  // The same transfer id is accepted now, so the refused offer did not leave it marked as
  // streaming; that would have given TransferAlreadyStreaming.
  auto next = rt::block_on(p.rt, p.a.hub.handle.open_transfer_stream(p.b.id, offer(1)));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->stream_id, 3u);  // the refused id stays used up
}

TEST(Hub, NegotiationRefusalEndsTheAttempt) {
  rt::Runtime rt{2, 2};
  hub::LocalParams small;
  // Only b gets the small limit; a keeps the default, so the two disagree when they negotiate.
  small.max_message_size = 1000;
  Device a{rt, "peer-a", 1};
  Device b{rt, "peer-b", 2, small};
  a.trust(b);
  b.trust(a);
  auto r = dial(rt, a, b);
  ASSERT_TRUE(r);
  // Negotiation comes before SessionUp, so both sides report an ended attempt and not an ended
  // session.
  auto ended = a.wait_for<hub::ev::AttemptEnded>(rt);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->reason, (hub::SessionEndReason{Kind::Local, 6}));
  auto ended_b = b.wait_for<hub::ev::AttemptEnded>(rt);
  ASSERT_TRUE(ended_b);
  // Only the code is compared on b's side; its kind is left open.
  EXPECT_EQ(ended_b->reason.code, 6u);
  a.stop(rt);
  b.stop(rt);
}

TEST(Hub, CloseSessionSendsOneFatalError) {
  Pair p;
  auto [up_a, up_b] = p.connect();
  p.a.hub.handle.close_session(up_a.session_id, 205);
  // The session is already closing, so this second code must reach neither side: both events below
  // carry 205.
  p.a.hub.handle.close_session(up_a.session_id, 206);
  auto ended_b = p.b.wait_for<hub::ev::SessionEnded>(p.rt);
  ASSERT_TRUE(ended_b);
  EXPECT_EQ(ended_b->reason, (hub::SessionEndReason{Kind::PeerFatal, 205}));
  // This was the only session between the two, so none is left for the peer.
  EXPECT_FALSE(ended_b->peer_still_connected);
  auto ended_a = p.a.wait_for<hub::ev::SessionEnded>(p.rt);
  ASSERT_TRUE(ended_a);
  // The same end seen from the closing side: Local here, PeerFatal at the receiver.
  EXPECT_EQ(ended_a->reason, (hub::SessionEndReason{Kind::Local, 205}));
}

TEST(Hub, SecretsUpdateAndAcknowledgement) {
  Pair p;
  // Filled in before connect(), so the update is owed from the start of the session.
  p.a.store->locked([&] {
    p.a.store->own_seq = 3;
    p.a.store->own_discovery = SecretArray<32>(Bytes(32, 9));
    p.a.store->shared_relay = std::make_pair(std::string("wss://relay.example"), Bytes(32, 5));
    return 0;
  });
  p.connect();
  // Waiting for this event first means that b has handled the update before its row is read.
  auto changed = p.b.wait_for<hub::ev::RelayChanged>(p.rt);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->peer_id, p.a.id);
  auto row = p.b.store->row(p.a.id);
  EXPECT_EQ(row.peer_update_applied, 3u);
  ASSERT_TRUE(row.relay_url);
  EXPECT_EQ(*row.relay_url, "wss://relay.example");
  ASSERT_TRUE(row.discovery_secret);
  EXPECT_EQ(row.discovery_secret->reveal()[0], 9);
  // a records the acknowledgement.
  for (int i = 0; i < 100 && p.a.store->row(p.b.id).secrets_update_acked != 3; ++i) std::this_thread::sleep_for(20ms);
  // The loop above polls a's store for at most 100 * 20 ms = 2 s and may end without a match, so
  // this line decides.
  EXPECT_EQ(p.a.store->row(p.b.id).secrets_update_acked, 3u);
  auto kinds = p.b.store->change_log();
  std::vector<int> got;
  for (auto& c : kinds) got.push_back(c.kind);
  EXPECT_EQ(got, (std::vector<int>{2, 1, 3}));
  // Asked again, nothing is owed any more: b applies nothing new.
  p.a.hub.handle.offer_secrets_update(p.b.id);
  // The repeated request must bring no second RelayChanged; the first was taken by wait_for above.
  p.b.drain(p.rt, 200ms);
  EXPECT_EQ(p.b.count_seen<hub::ev::RelayChanged>(), 0u);
}

TEST(Hub, StaleSecretsUpdateIsAcknowledgedWithStoredNumber) {
  Pair p;
  p.a.store->locked([&] {
    p.a.store->own_seq = 3;
    p.a.store->own_discovery = SecretArray<32>(Bytes(32, 9));
    return 0;
  });
  // b has already applied number 5, so a's update number 3 is older and must not be written.
  p.b.store->locked([&] { return p.b.store->peers[p.a.id].peer_update_applied = 5; });
  p.connect();
  // b answers with the 5 it holds; a ignores an acknowledgement above its own number.
  for (int i = 0; i < 50 && p.b.store->change_log().size() < 3; ++i) std::this_thread::sleep_for(20ms);
  std::vector<int> kinds;
  for (auto& c : p.b.store->change_log()) kinds.push_back(c.kind);
  EXPECT_EQ(kinds, (std::vector<int>{2, 1, 3}));  // what the update carried, though nothing was written
  auto row = p.b.store->row(p.a.id);
  // Had the old update been applied, this would have dropped from 5 to 3 and the secret below
  // would be set.
  EXPECT_EQ(row.peer_update_applied, 5u);
  EXPECT_FALSE(row.discovery_secret.has_value());
  // Gives an acknowledgement of 5 time to be wrongly recorded. As 5 is above a's own 3, the stored
  // value must stay 0.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(p.a.store->row(p.b.id).secrets_update_acked, 0u);
}

TEST(Hub, BothSidesDialedKeepOneSession) {
  Pair p;  // "peer-a" sorts first: a keeps the session it dialed
  auto ab = dial(p.rt, p.a, p.b);
  auto up_a1 = p.a.wait_for<hub::ev::SessionUp>(p.rt);
  auto up_b1 = p.b.wait_for<hub::ev::SessionUp>(p.rt);
  ASSERT_TRUE(ab && *ab && up_a1 && up_b1);
  // b dials a as well: it sees a as connected and is refused; so attach b's session
  // through a raw accept on a, as a crossing dial would.
  auto [client, server] = loopback_pair(p.rt);
  const auto started = rt::Clock::now();
  hub::accept_task(p.rt, std::move(server), started, nullptr, p.a.hub.handle, {});
  // The handshake is done by hand with b's key and attached without a ticket, because b's own
  // query would answer AlreadyConnected. The stream is moved in, which is why the lambda is
  // mutable.
  auto crossing = rt::block_on(p.rt, [&, c = std::move(client)]() mutable -> awaitable<bool> {
    auto out = co_await channel::handshake_initiator(*c, p.b.identity->static_private, p.a.identity->static_public);
    if (!out) co_return false;
    hub::cmd::Attach at;
    at.peer_id = p.a.id;
    at.started = started;
    at.outcome = std::move(*out);
    // The outcome and the stream both move into the command, so c cannot be used after this.
    at.stream = std::move(c);
    co_return p.b.hub.handle.attach(std::move(at));
  }());
  ASSERT_TRUE(crossing);
  // The earlier wait took a's first SessionUp, so this is the second session; for a while both are
  // up.
  auto up_a2 = p.a.wait_for<hub::ev::SessionUp>(p.rt);
  ASSERT_TRUE(up_a2);
  EXPECT_FALSE(up_a2->outbound);
  // b talks on the session a dialed (b prefers its inbound one); a, hearing it,
  // closes the crossing one as a duplicate.
  EXPECT_EQ(rt::block_on(p.rt, p.b.hub.handle.send_to_peer(p.a.id, ps::TransferStatus{})), SendOutcome::Queued);
  auto ended = p.a.wait_for<hub::ev::SessionEnded>(p.rt);
  ASSERT_TRUE(ended);
  // The crossing session is the one that ends, not the one a dialed.
  EXPECT_EQ(ended->session_id, up_a2->session_id);
  EXPECT_EQ(ended->reason, (hub::SessionEndReason{Kind::Local, 8}));
  // The session a dialed is still there, so the peer counts as connected although a session ended.
  EXPECT_TRUE(ended->peer_still_connected);
  auto ended_b = p.b.wait_for<hub::ev::SessionEnded>(p.rt);
  ASSERT_TRUE(ended_b);
  EXPECT_EQ(ended_b->reason, (hub::SessionEndReason{Kind::PeerFatal, 8}));
}

// Each side logs its session's end once, with the reason its event carries.
TEST(Hub, SessionEndIsLoggedOnceWithItsReason) {
  // The mutex, the records and the observer are declared before the pair, so they outlive hubs
  // that may still log while they are being stopped.
  std::mutex m;
  std::vector<log::Record> ends;
  log::Observer obs([&](const log::Record& r) {
    std::lock_guard lock(m);
    if (r.target == "vantor_core::session::hub" && r.message == "session ended") ends.push_back(r);
  });
  Pair p;
  auto [up_a, up_b] = p.connect();
  p.a.hub.handle.close_session(up_a.session_id, 205);
  // Nothing waits for the log itself: the test relies on each record having been written by the
  // time its event arrives.
  auto ended_a = p.a.wait_for<hub::ev::SessionEnded>(p.rt);
  auto ended_b = p.b.wait_for<hub::ev::SessionEnded>(p.rt);
  ASSERT_TRUE(ended_a && ended_b);

  // A missing field gives nullopt, which equals no expected text, so the comparisons below fail
  // instead of reading a value that is not there.
  auto field = [](const log::Record& r, const std::string& key) -> std::optional<std::string> {
    for (const auto& [k, v] : r.fields)
      if (k == key) return v;
    return std::nullopt;
  };
  // One row for each side. Records are told apart by their peer field, so side a is found by b's
  // fingerprint and the other way round.
  struct Want {
    const char* side;
    std::string peer;  // the short fingerprint of the other device
    std::uint64_t session;
    hub::SessionEndReason reason;
  };
  const Want wants[] = {
      {"a", crypto::fingerprint(p.b.identity->static_public).substr(0, 8), up_a.session_id, ended_a->reason},
      {"b", crypto::fingerprint(p.a.identity->static_public).substr(0, 8), up_b.session_id, ended_b->reason},
  };
  // Declared after the pair and so released before it is destroyed; the observer takes the same
  // mutex for whatever the hubs log while stopping.
  std::lock_guard lock(m);
  EXPECT_EQ(ends.size(), 2u);
  for (const auto& w : wants) {
    SCOPED_TRACE(w.side);
    std::vector<const log::Record*> mine;
    for (const auto& r : ends)
      if (field(r, "peer") == w.peer) mine.push_back(&r);
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0]->level, log::Level::info);
    EXPECT_EQ(field(*mine[0], "reason"), channel::to_text(w.reason));
    EXPECT_EQ(field(*mine[0], "session"), std::to_string(w.session));
    auto lived = field(*mine[0], "lived_ms");
    ASSERT_TRUE(lived);
    EXPECT_FALSE(lived->empty());
    // npos means that only digits were found. An empty text would pass as well, hence the check
    // before it.
    EXPECT_EQ(lived->find_first_not_of("0123456789"), std::string::npos) << *lived;
  }
}

TEST(Hub, ShutdownWithSessionsOpen) {
  Pair p;
  p.connect();
  ASSERT_TRUE(p.a.stop(p.rt));
  auto ended = p.b.wait_for<hub::ev::SessionEnded>(p.rt);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->peer_id, p.a.id);
  // A handle kept after its hub has stopped must give an answer instead of waiting for one.
  EXPECT_EQ(rt::block_on(p.rt, p.a.hub.handle.send_to_peer(p.b.id, ps::Ping{1})), SendOutcome::HubGone);
  auto q = rt::block_on(p.rt, p.a.hub.handle.query(p.b.id));
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error(), SendOutcome::HubGone);
  // A copy of b's handle. Closing the copy must stop the same hub, and the slot must be left
  // empty.
  std::optional<hub::HubHandle> slot = p.b.hub.handle;
  engine::take_and_close(slot);
  EXPECT_FALSE(slot);
  auto done = rt::block_on(p.rt, [&]() -> awaitable<std::optional<bool>> { co_return co_await p.b.hub.stopped->get(); }());
  EXPECT_EQ(done, true);
}

}  // namespace
}  // namespace vantor::session::testing
