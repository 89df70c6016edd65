// The session channel state machine with made-up times: opening exchange,
// negotiation, keep-alive, mode and stream rules, closes and their codes.
#include <gtest/gtest.h>

#include "session/channel.hpp"

namespace vantor::session::channel {
namespace {

namespace ps = protocol::session;
using namespace std::chrono_literals;

// Every deadline in these tests is written as an offset from T0. The base lies well after the
// clock's zero point, so a default-constructed Instant can't be mistaken for a time in the test.
const clock::Instant T0 = clock::Instant{} + 5000s;
constexpr std::uint64_t WALL = 1'700'000'000'000;

// Builds the wall and the monotonic reading from one offset, so the two advance together: at(1ms)
// is wall WALL + 1 and instant T0 + 1ms. The shift moves only the wall reading. The sum is done in
// signed arithmetic because the shift may be negative.
clock::Timestamp at(std::chrono::milliseconds d, std::int64_t wall_shift_ms = 0) {
  return {static_cast<std::uint64_t>(static_cast<std::int64_t>(WALL) + d.count() + wall_shift_ms), T0 + d};
}

// The role picks the name, so a test with two channels can tell which side's details it received.
// start must agree with the T0 in at(), because the opening deadline is checked against it.
ChannelConfig config(bool responder, bool pairing = false) {
  ChannelConfig c;
  c.platform = 1;
  c.name = responder ? "desk" : "laptop";
  c.client = "brindlex 0.1";
  c.start = T0;
  c.responder = responder;
  c.pairing = pairing;
  return c;
}

// With the default time_ms and a receive at 1 ms, the clocks differ by 1 ms, far inside the skew
// tolerance, so tests that aren't about skew get no warning.
ps::Hello hello(std::uint16_t major = 1, std::vector<std::uint16_t> majors = {1}, std::uint64_t time_ms = WALL) {
  ps::Hello h;
  h.major = major;
  h.name = "peer";
  h.agent = "x";
  h.platform.number = 2;
  h.time_ms = time_ms;
  h.supported_majors = std::move(majors);
  return h;
}

// Tests fill this by position, as in {65536, 4096, 1, 8388608}, so the numbers must stay first and
// in this order: message size, clipboard limit, transfers at once, window. A reordering would
// still compile and would test the wrong limits.
struct Caps {
  std::uint64_t mms = 1048576, clip = 262144, transfers_max = 4, window = 67108864;
  bool clipboard = true, transfers = true, resume = true;
  ps::Capabilities message() const {
    ps::Capabilities c;
    // Entries stand in id order, so id n sits at index n - 1. CapabilityListRefusals relies on
    // this when it erases index 3 (id 4) and overwrites index 1 (id 2). The second field marks an
    // entry as critical.
    c.entries = {{1, false, mms}, {2, false, clipboard}, {3, false, clip}, {4, false, transfers},
                 {5, false, resume}, {6, false, transfers_max}, {7, false, window}};
    return c;
  }
};

// A Channel that has received HELLO and CAPABILITIES from a peer.
Channel ready(bool responder, Caps caps = {}, bool pairing = false) {
  // create returns the channel together with its own opening messages, which these single-channel
  // tests drop. The receive at 2 ms is the last sign of life from the peer, and the keep-alive
  // tests count from it.
  auto [ch, first] = Channel::create(config(responder, pairing), at(0ms));
  EXPECT_EQ(first.size(), 2u);
  EXPECT_TRUE(ch.recv(at(1ms), hello(), 0, false).empty());
  auto up = ch.recv(at(2ms), caps.message(), 0, false);
  EXPECT_EQ(up.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<action::Established>(up.at(0)));
  // A structured binding is not moved implicitly on return, so the explicit move is needed to
  // avoid asking for a copy.
  return std::move(ch);
}

// The code of a [Send ERROR {code, fatal}, Close Local(code)] pair; -1 otherwise.
int closed_with(const Actions& a) {
  if (a.size() != 2) return -1;
  const auto* send = std::get_if<action::Send>(&a[0]);
  const auto* close = std::get_if<action::Close>(&a[1]);
  if (!send || !close) return -1;
  const auto* err = std::get_if<ps::ErrorMessage>(&send->message);
  // The ERROR must go out on the control stream without the flag, and it must come before the
  // Close. A swapped pair already fails the variant checks above.
  if (!err || !err->fatal || send->stream_id != 0 || send->flag) return -1;
  // Both actions must carry the same code, and the close must not be immediate. The dead-peer
  // close is the opposite case: immediate, and with no ERROR before it.
  if (close->reason != SessionEndReason{SessionEndReason::Kind::Local, err->code} || close->immediate) return -1;
  return static_cast<int>(err->code);
}

// Different bytes give different ids, so a test can name a transfer by one small number and
// compare whole lists of open transfers.
ps::Id id_of(std::uint8_t b) { ps::Id id{}; id.fill(b); return id; }
ps::TransferOffer offer(std::uint8_t b) {
  ps::TransferOffer o;
  o.transfer_id = id_of(b);
  o.name = "f.bin";
  o.size = 10;
  o.chunk_size = 65536;
  return o;
}

TEST(Channel, TwoChannelsEstablishEachOther) {
  auto [a, a_out] = Channel::create(config(false), at(0ms));
  auto [b, b_out] = Channel::create(config(true), at(0ms));
  Actions a_got, b_got;
  // Messages must be fed in the order create produced them, HELLO before CAPABILITIES. HELLO
  // yields no action and CAPABILITIES yields Established, hence exactly one action on each side.
  for (auto& act : b_out) {
    auto& s = std::get<action::Send>(act);
    for (auto& x : a.recv(at(1ms), std::move(s.message), s.stream_id, s.flag)) a_got.push_back(std::move(x));
  }
  for (auto& act : a_out) {
    auto& s = std::get<action::Send>(act);
    for (auto& x : b.recv(at(1ms), std::move(s.message), s.stream_id, s.flag)) b_got.push_back(std::move(x));
  }
  ASSERT_EQ(a_got.size(), 1u);
  // The info describes the other side: the initiator sees "desk", the name given to the responder.
  const auto& info = std::get<action::Established>(a_got[0]).info;
  EXPECT_EQ(info.name, "desk");
  EXPECT_EQ(info.client, "brindlex 0.1");
  EXPECT_EQ(info.platform, 1u);
  EXPECT_EQ(info.negotiated.max_message_size, 1048576u);
  EXPECT_EQ(info.negotiated.clipboard_limit, 262144u);
  ASSERT_EQ(b_got.size(), 1u);
  EXPECT_EQ(std::get<action::Established>(b_got[0]).info.name, "laptop");
  EXPECT_EQ(a.phase(), Phase::Ready);
  EXPECT_EQ(b.recv_limit(), 1048576u);
}

// The config still holds "laptop", "brindlex 0.1" and platform 1. With pairing set, the channel
// sends fixed neutral values in their place, and the HELLO is the first of its opening actions.
TEST(Channel, PairingHelloHidesDevice) {
  auto [ch, out] = Channel::create(config(false, true), at(0ms));
  const auto& h = std::get<ps::Hello>(std::get<action::Send>(out[0]).message);
  EXPECT_EQ(h.name, "-");
  EXPECT_EQ(h.agent, "vantor");
  EXPECT_EQ(h.platform.number, 0u);
}

TEST(Channel, OpeningTimesOutAtItsDeadline) {
  auto [ch, out] = Channel::create(config(false), at(0ms));
  // The opening limit runs from the configured start and includes its end: 14999 ms does nothing,
  // while exactly 15 s closes with code 7. A closed channel has no deadline, so a caller's timer
  // loop has nothing left to wait for.
  EXPECT_EQ(ch.next_deadline(), T0 + 15s);
  EXPECT_TRUE(ch.poll_event(at(14999ms)).empty());
  EXPECT_EQ(closed_with(ch.poll_event(at(15s))), 7);
  EXPECT_EQ(ch.next_deadline(), std::nullopt);
}

TEST(Channel, ClockSkewWarnsButProceeds) {
  // The tolerance is 300000 ms in either direction, inclusive; one millisecond more gives the
  // warning.
  for (std::int64_t shift : {300000, -300000, 300001, -300001}) {
    SCOPED_TRACE(shift);
    auto [ch, out] = Channel::create(config(false), at(0ms));
    // The HELLO arrives at wall time WALL + 1, so adding the same 1 here makes the difference
    // exactly the shift. Without it the edge cases would be off by one millisecond.
    auto got = ch.recv(at(1ms), hello(1, {1}, static_cast<std::uint64_t>(static_cast<std::int64_t>(WALL) + 1 + shift)), 0, false);
    if (shift == 300000 || shift == -300000) {
      EXPECT_TRUE(got.empty());
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(std::get<action::Warning>(got[0]).warning.kind, SessionWarning::Kind::ClockSkew);
    }
    EXPECT_EQ(ch.phase(), Phase::AwaitCapabilities);
  }
}

TEST(Channel, OpeningRefusals) {
  struct Case {
    const char* name;
    bool responder;
    // A factory rather than a stored message, because the rows are const and recv is handed a
    // fresh message each time.
    std::function<Message()> first;
    std::uint32_t stream;
    bool flag;
    int code;
  };
  // Anything but a proper HELLO on stream 0 closes with 2, while a HELLO with another major closes
  // with 1, even if its list also includes 1. A fatal error counts as a violation here only
  // because the receiver is the responder; FatalErrorBeforeHelloRefusesInitiator shows the
  // initiator's case.
  const Case cases[] = {
      {"hello on a data stream", false, [] { return Message(hello()); }, 3, false, 2},
      {"hello with the flag", false, [] { return Message(hello()); }, 0, true, 2},
      {"ping first", false, [] { return Message(ps::Ping{1}); }, 0, false, 2},
      {"non-fatal error first", false, [] { return Message(ps::ErrorMessage{6, false, {}}); }, 0, false, 2},
      {"fatal error to a responder", true, [] { return Message(ps::ErrorMessage{101, true, {}}); }, 0, false, 2},
      {"major 2", false, [] { return Message(hello(2, {1, 2})); }, 0, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ch, out] = Channel::create(config(c.responder), at(0ms));
    EXPECT_EQ(closed_with(ch.recv(at(1ms), c.first(), c.stream, c.flag)), c.code);
    EXPECT_EQ(ch.phase(), Phase::Closed);
  }
}

TEST(Channel, DowngradeWarnsThenCloses) {
  auto [ch, out] = Channel::create(config(false), at(0ms));
  // The HELLO speaks major 1 but lists only 2 as supported, so it contradicts itself. The warning
  // comes first, then the usual ERROR and Close pair.
  auto got = ch.recv(at(1ms), hello(1, {2}), 0, false);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(std::get<action::Warning>(got[0]).warning.kind, SessionWarning::Kind::PossibleDowngrade);
  // closed_with accepts exactly two actions, so the leading warning is cut off before the check.
  EXPECT_EQ(closed_with(Actions(std::make_move_iterator(got.begin() + 1), std::make_move_iterator(got.end()))), 1);
}

TEST(Channel, FatalErrorBeforeHelloRefusesInitiator) {
  auto [ch, out] = Channel::create(config(false), at(0ms));
  auto got = ch.recv(at(1ms), ps::ErrorMessage{101, true, {}}, 0, false);
  // Only a Close comes back: the peer has already ended the session, so no ERROR is sent in reply.
  // The reason keeps the peer's own code.
  ASSERT_EQ(got.size(), 1u);
  const auto& close = std::get<action::Close>(got[0]);
  EXPECT_EQ(close.reason, (SessionEndReason{SessionEndReason::Kind::Refused, 101}));
  // 60 s is well past the 15 s opening deadline, so this shows that the refusal also cancelled
  // that timeout.
  EXPECT_TRUE(ch.poll_event(at(60s)).empty());
}

TEST(Channel, NegotiationMinimumsAndRefusals) {
  struct Case { const char* name; Caps caps; int code; };
  // Each later row lowers one value of this set by one, so a refusal can be traced to that single
  // limit.
  Caps edge{65536, 4096, 1, 8388608};
  const Case cases[] = {
      {"all at their minimum", edge, 0},
      {"message size one less", {65535, 4096, 1, 8388608}, 6},
      {"clipboard one less", {65536, 4095, 1, 8388608}, 6},
      {"no transfers at once", {65536, 4096, 0, 8388608}, 6},
      {"window one less", {65536, 4096, 1, 8388607}, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ch, out] = Channel::create(config(false), at(0ms));
    ASSERT_TRUE(ch.recv(at(1ms), hello(), 0, false).empty());
    auto got = ch.recv(at(2ms), c.caps.message(), 0, false);
    // In this table code 0 stands for success, not for an error code on the wire.
    if (c.code == 0) {
      ASSERT_EQ(got.size(), 1u);
      // The agreed limits are the peer's, since they are lower than what the channel offers
      // itself. The clipboard limit of 4096 stays uncut because it is below 65536 - 128 = 65408.
      const auto& l = std::get<action::Established>(got[0]).info.negotiated;
      EXPECT_EQ(l.max_message_size, 65536u);
      EXPECT_EQ(l.clipboard_limit, 4096u);
      EXPECT_EQ(l.max_transfers, 1u);
      EXPECT_EQ(l.transfer_window, 8388608u);
    } else {
      EXPECT_EQ(closed_with(got), c.code);
    }
  }
  // Clipboard limit cut to the agreed message size minus 128.
  Caps small{65536};
  auto ch = ready(false, small);
  // The peer offers 262144 for the clipboard, but with messages of 65536 the cut applies: 65536 -
  // 128 = 65408.
  EXPECT_EQ(ch.negotiated()->clipboard_limit, 65408u);
}

TEST(Channel, CapabilityListRefusals) {
  // An edit damages an otherwise valid list. A null edit means that a PING is sent where
  // CAPABILITIES is due.
  struct Case { const char* name; std::function<void(ps::Capabilities&)> edit; int code; };
  const Case cases[] = {
      {"missing entry", [](ps::Capabilities& c) { c.entries.erase(c.entries.begin() + 3); }, 2},
      {"wrong kind", [](ps::Capabilities& c) { c.entries[1].value = std::uint64_t{1}; }, 6},
      {"unknown critical", [](ps::Capabilities& c) { c.entries.push_back({9, true, true}); }, 4},
      {"not capabilities", nullptr, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ch, out] = Channel::create(config(true), at(0ms));
    ASSERT_TRUE(ch.recv(at(1ms), hello(), 0, false).empty());
    auto caps = Caps{}.message();
    Message m = c.edit ? Message(caps) : Message(ps::Ping{1});
    // The edit must run on the copy inside the message, since that is the one passed to recv;
    // changing caps at this point would have no effect.
    if (c.edit) c.edit(std::get<ps::Capabilities>(m));
    EXPECT_EQ(closed_with(ch.recv(at(2ms), std::move(m), 0, false)), c.code);
  }
  // An unknown id that is not critical is ignored.
  auto [ch, out] = Channel::create(config(true), at(0ms));
  ASSERT_TRUE(ch.recv(at(1ms), hello(), 0, false).empty());
  auto caps = Caps{}.message();
  caps.entries.push_back({9, false, true});
  // The single action is the establishment, just as without the extra entry. Compare the critical
  // entry with the same id above, which closes with 4.
  EXPECT_EQ(ch.recv(at(2ms), std::move(caps), 0, false).size(), 1u);
}

TEST(Channel, ModeAndCapabilityGates) {
  struct Case { const char* name; bool responder; bool pairing; Caps caps; std::function<Message()> msg; };
  Caps no_transfers;
  no_transfers.transfers = false;
  Caps no_clipboard;
  no_clipboard.clipboard = false;
  // Each message is one the channel can receive in some other setting; what makes it wrong is the
  // mode, the role or a capability the peer declined. In a pairing, the responder is the inviter
  // and the initiator the joiner.
  const Case cases[] = {
      {"offer without transfers", true, false, no_transfers, [] { return Message(offer(1)); }},
      {"clipboard without clipboard", true, false, no_clipboard, [] { return Message(ps::ClipboardItem{}); }},
      {"clipboard on a pairing link", true, true, {}, [] { return Message(ps::ClipboardItem{}); }},
      {"pairing proof in a session", true, false, {}, [] { return Message(ps::PairingProof{}); }},
      {"pairing proof to the joiner", false, true, {}, [] { return Message(ps::PairingProof{}); }},
      {"sas reveal to the inviter", true, true, {}, [] { return Message(ps::SasReveal{}); }},
      {"hello again", true, false, {}, [] { return Message(hello()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ch = ready(c.responder, c.caps, c.pairing);
    // The offer goes on stream 1, an id the initiating peer may open, and the rest on the control
    // stream. That way the stream rules are met and the refusal can only come from the gate under
    // test.
    const std::uint32_t stream = std::holds_alternative<ps::TransferOffer>(c.msg()) ? 1 : 0;
    EXPECT_EQ(closed_with(ch.recv(at(3ms), c.msg(), stream, false)), 2);
  }
}

// A non-fatal error is reported and the channel goes on, as the PING after it shows. The PONG must
// return the PING's value, and a PONG that nobody asked for is ignored. A fatal error gives a lone
// Close with the peer's code.
TEST(Channel, ErrorsPingAndPong) {
  auto ch = ready(false);
  auto soft = ch.recv(at(3ms), ps::ErrorMessage{6, false, {}}, 0, false);
  ASSERT_EQ(soft.size(), 1u);
  EXPECT_EQ(std::get<action::PeerError>(soft[0]).code, 6u);
  auto ping = ch.recv(at(4ms), ps::Ping{41}, 0, false);
  ASSERT_EQ(ping.size(), 1u);
  EXPECT_EQ(std::get<ps::Pong>(std::get<action::Send>(ping[0]).message).value, 41u);
  EXPECT_TRUE(ch.recv(at(5ms), ps::Pong{3}, 0, false).empty());
  auto fatal = ch.recv(at(6ms), ps::ErrorMessage{8, true, {}}, 0, false);
  ASSERT_EQ(fatal.size(), 1u);
  EXPECT_EQ(std::get<action::Close>(fatal[0]).reason, (SessionEndReason{SessionEndReason::Kind::PeerFatal, 8}));
}

TEST(Channel, KeepAliveAndDeadPeer) {
  auto ch = ready(false);  // last receive and send at 2 ms
  // The first PING is due 10 s after T0, when the opening messages were created; the receive at 2
  // ms doesn't move it. Later ones are due 10 s after the previous PING.
  EXPECT_EQ(ch.next_deadline(), T0 + 10s);
  auto p1 = ch.poll_event(at(10s));
  ASSERT_EQ(p1.size(), 1u);
  EXPECT_EQ(std::get<ps::Ping>(std::get<action::Send>(p1[0]).message).value, 1u);
  EXPECT_TRUE(ch.poll_event(at(19s)).empty());
  auto p2 = ch.poll_event(at(20s));
  ASSERT_EQ(p2.size(), 1u);
  EXPECT_EQ(std::get<ps::Ping>(std::get<action::Send>(p2[0]).message).value, 2u);
  EXPECT_EQ(ch.next_deadline(), T0 + 30s);  // the next PING is due first, the dead-peer time 2 ms later
  // PINGs do not count as received: the peer is dead 30 s after its last message.
  auto dead = ch.poll_event(at(30s + 2ms));
  ASSERT_EQ(dead.size(), 1u);
  const auto& close = std::get<action::Close>(dead[0]);
  EXPECT_EQ(close.reason.kind, SessionEndReason::Kind::DeadPeer);
  EXPECT_TRUE(close.immediate);
}

// A DATA message that takes longer than 30 s to cross: its bytes arrive all the while,
// and each piece counts as life though no whole message comes.
TEST(Channel, BytesOfAMessageStillArrivingKeepThePeerAlive) {
  enum class Op { bytes, poll };
  enum class Want { nothing, ping, dead };
  struct Step {
    const char* what;
    std::chrono::milliseconds t;
    Op op;
    Want want;
    // An empty value is checked too: it means the channel must have no deadline, not that the
    // deadline is skipped.
    std::optional<std::chrono::milliseconds> deadline;  // after the step, from T0
  };
  // The rows share one channel and depend on their order. Bytes at 25 s move the dead-peer time
  // from 30 s + 2 ms to 55 s. The older bytes at 24 s must not pull it back to 54 s, which shows
  // only later, when 55 s becomes the nearest deadline. The PING at 50 s + 2 ms would put the next
  // at 60 s + 2 ms, so death comes first.
  const Step steps[] = {
      {"first ping", 10s, Op::poll, Want::ping, 20s},
      {"second ping; dead-peer time 2 ms after the next ping", 20s, Op::poll, Want::ping, 30s},
      {"bytes of a message, none of it whole", 25s, Op::bytes, Want::nothing, 30s},
      {"30 s after the last message: alive, pinged", 30s + 2ms, Op::poll, Want::ping, 40s + 2ms},
      {"bytes from before the last ones move nothing", 24s, Op::bytes, Want::nothing, 40s + 2ms},
      {"the keep-alive goes on", 40s + 2ms, Op::poll, Want::ping, 50s + 2ms},
      {"dead-peer time now comes first", 50s + 2ms, Op::poll, Want::ping, 55s},
      {"just short of 30 s after the last byte", 55s - 1ms, Op::poll, Want::nothing, 55s},
      {"30 s after the last byte", 55s, Op::poll, Want::dead, std::nullopt},
      {"bytes on a closed channel", 56s, Op::bytes, Want::nothing, std::nullopt},
      {"nothing after the close", 100s, Op::poll, Want::nothing, std::nullopt},
  };
  auto ch = ready(false);  // last receive and send at 2 ms
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    Actions out;
    // This call gives no actions to check, so out stays empty and the rows with bytes are really
    // tested by their deadline.
    if (s.op == Op::bytes) ch.bytes_received(at(s.t));
    if (s.op == Op::poll) out = ch.poll_event(at(s.t));
    switch (s.want) {
      case Want::nothing: EXPECT_TRUE(out.empty()); break;
      case Want::ping:
        ASSERT_EQ(out.size(), 1u);
        ASSERT_TRUE(std::holds_alternative<action::Send>(out[0]));
        EXPECT_TRUE(std::holds_alternative<ps::Ping>(std::get<action::Send>(out[0]).message));
        break;
      case Want::dead: {
        ASSERT_EQ(out.size(), 1u);
        const auto* close = std::get_if<action::Close>(&out[0]);
        ASSERT_TRUE(close);
        EXPECT_EQ(close->reason.kind, SessionEndReason::Kind::DeadPeer);
        EXPECT_TRUE(close->immediate);
        break;
      }
    }
    if (s.deadline) {
      EXPECT_EQ(ch.next_deadline(), std::optional<clock::Instant>(T0 + *s.deadline));
    } else {
      EXPECT_EQ(ch.next_deadline(), std::nullopt);
    }
  }
}

TEST(Channel, BytesDoNotStretchTheOpeningExchange) {
  auto [ch, out] = Channel::create(config(false), at(0ms));
  // Once established, bytes extend the peer's life by 30 s. During the opening they must not, or a
  // peer could hold a channel there by trickling data.
  ch.bytes_received(at(14s));
  EXPECT_EQ(ch.next_deadline(), T0 + 15s);
  EXPECT_EQ(closed_with(ch.poll_event(at(15s))), 7);
}

TEST(Channel, PeerStreamRules) {
  auto ch = ready(true);  // the peer initiated: it opens odd ids
  // Stream 3 may be opened without 1 having been used, but after that the lower id 1 is refused,
  // as a row below checks.
  auto opened = ch.recv(at(3ms), offer(1), 3, false);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(std::get<action::Deliver>(opened[0]).event, 1);
  EXPECT_EQ(ch.open_transfers(), (std::vector<TransferId>{id_of(1)}));
  // Peer closes it with a non-fatal error; a late DATA is delivered as stale.
  ASSERT_EQ(ch.recv(at(4ms), ps::ErrorMessage{205, false, {}}, 3, true).size(), 1u);
  auto late = ch.recv(at(5ms), ps::TransferData{0, {1}}, 3, false);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(std::get<action::Deliver>(late[0]).event, 2);

  struct Case { const char* name; std::function<Message()> msg; std::uint32_t stream; bool flag; };
  // Stream 3 has been opened and closed before each row. Id 5 would be the next valid one, so the
  // flag is the only thing wrong with the offer there, and the data fails only because nothing
  // opened that stream.
  const Case bad[] = {
      {"offer again on 3", [] { return Message(offer(2)); }, 3, false},
      {"offer on a lower id", [] { return Message(offer(2)); }, 1, false},
      {"offer on our parity", [] { return Message(offer(2)); }, 4, false},
      {"offer with the flag", [] { return Message(offer(2)); }, 5, true},
      {"data never opened", [] { return Message(ps::TransferData{0, {1}}); }, 5, false},
      {"ping on a data stream", [] { return Message(ps::Ping{1}); }, 3, false},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    // Each row ends in a close, so it needs its own channel; a closed one would return nothing and
    // hide the result.
    auto fresh = ready(true);
    ASSERT_EQ(fresh.recv(at(3ms), offer(1), 3, false).size(), 1u);
    ASSERT_EQ(fresh.recv(at(4ms), ps::ErrorMessage{205, false, {}}, 3, true).size(), 1u);
    EXPECT_EQ(closed_with(fresh.recv(at(5ms), c.msg(), c.stream, c.flag)), 2);
  }
}

TEST(Channel, CancelOnControlStreamClosesBoundStream) {
  auto ch = ready(false);
  auto id = ch.streams().open_local();
  ASSERT_EQ(id, 1u);
  // Sending the offer ties transfer 7 to stream 1. The cancel arrives on stream 0 and names only
  // the transfer, so the channel has to find the stream through this tie.
  ASSERT_TRUE(ch.send(at(3ms), 1, false, offer(7)));
  EXPECT_EQ(ch.open_transfers(), (std::vector<TransferId>{id_of(7)}));
  auto cancel = ch.recv(at(4ms), ps::TransferCancel{id_of(7), 205, {}}, 0, false);
  ASSERT_EQ(cancel.size(), 1u);
  EXPECT_TRUE(ch.open_transfers().empty());
  auto after = ch.send(at(5ms), 1, false, ps::TransferData{0, {1}});
  ASSERT_FALSE(after);
  // A stream that was open once gives StreamClosed; one never opened gives StreamNotOpen, as
  // SendRefusals checks.
  EXPECT_EQ(after.error(), SendRefusal::StreamClosed);
}

TEST(Channel, SendRefusals) {
  auto ch = ready(false);
  ASSERT_EQ(ch.streams().open_local(), 1u);
  ASSERT_TRUE(ch.send(at(3ms), 1, false, offer(1)));
  struct Case { const char* name; std::function<Message()> msg; std::uint32_t stream; bool flag; SendRefusal want; };
  // The value 255 marks the row that must succeed. With messages of 1048576 bytes, 32 are kept for
  // what surrounds the data: 1048544 bytes fit and 1048545 do not. The clipboard row is one byte
  // over its own limit of 262144, though far below the message size.
  const Case cases[] = {
      {"data fits exactly", [] { return Message(ps::TransferData{0, Bytes(1048544)}); }, 1, false, SendRefusal(255)},
      {"data one byte over", [] { return Message(ps::TransferData{0, Bytes(1048545)}); }, 1, false, SendRefusal::TooLarge},
      {"clipboard over limit", [] { ps::ClipboardItem c; c.text.assign(262145, 'a'); return Message(std::move(c)); }, 0, false, SendRefusal::TooLarge},
      {"invalid hello", [] { ps::Hello h; return Message(std::move(h)); }, 0, false, SendRefusal::Invalid},
      {"ping on a data stream", [] { return Message(ps::Ping{1}); }, 1, false, SendRefusal::WrongStream},
      {"ping with the flag", [] { return Message(ps::Ping{1}); }, 0, true, SendRefusal::BadFlag},
      {"data never opened", [] { return Message(ps::TransferData{0, {1}}); }, 3, false, SendRefusal::StreamNotOpen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows use the same channel, because a refused send is only reported to the caller and
    // doesn't close anything. The same mistake made by the peer would end the session.
    auto got = ch.send(at(4ms), c.stream, c.flag, c.msg());
    if (c.want == SendRefusal(255)) {
      EXPECT_TRUE(got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.want);
    }
  }
  // An OFFER on a stream the peer opened.
  auto resp = ready(true);
  ASSERT_EQ(resp.recv(at(3ms), offer(1), 1, false).size(), 1u);
  // Stream 1 is open, but the peer opened it. A responder may send offers only on even ids, so the
  // parity is what gets reported.
  auto parity = resp.send(at(4ms), 1, false, offer(2));
  ASSERT_FALSE(parity);
  EXPECT_EQ(parity.error(), SendRefusal::WrongParity);
}

TEST(Channel, ClosedChannelDoesNothing) {
  auto ch = ready(false);
  EXPECT_EQ(closed_with(ch.close(8)), 8);
  // The ERROR and Close pair is produced once. A second close returns nothing, so the caller can't
  // send the error twice.
  EXPECT_TRUE(ch.close(8).empty());
  EXPECT_TRUE(ch.recv(at(3ms), ps::Ping{1}, 0, false).empty());
  EXPECT_TRUE(ch.poll_event(at(100s)).empty());
  auto s = ch.send(at(3ms), 0, false, ps::Ping{1});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), SendRefusal::NotEstablished);
  auto fresh = ready(false);
  // This closes the channel without producing any action, and a later close stays silent too.
  fresh.mark_closed();
  EXPECT_TRUE(fresh.close(2).empty());
}

TEST(Channel, UndecodableFrameCodes) {
  struct Case { const char* name; ps::FrameError err; int code; };
  // A frame that can't be decoded still has to end in the usual pair. An unknown type and a
  // missing field are both decode errors but keep separate codes, 3 and 2, and an oversized frame
  // (70000 against a limit of 65536) gives 5.
  const Case cases[] = {
      {"bad flags", ps::FrameError::bad_flags(), 2},
      {"too large", ps::FrameError::too_large(70000, 65536), 5},
      {"unknown type", ps::FrameError::from_decode(protocol::DecodeError::unknown_message_type(6)), 3},
      {"missing field", ps::FrameError::from_decode(protocol::DecodeError::missing_field(1)), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The channel is still waiting for its HELLO, so the mapping doesn't depend on an established
    // session.
    auto [ch, out] = Channel::create(config(false), at(0ms));
    EXPECT_EQ(closed_with(close_event(ch, c.err)), c.code);
  }
}

}  // namespace
}  // namespace vantor::session::channel
