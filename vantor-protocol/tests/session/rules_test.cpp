/*
 * Runs tables of messages through the receive and send stream checks, then lists of capability
 * entries through check_options. A stream table works on one OpenStreams object that keeps its
 * state from row to row, so the order of the rows matters: the open ids expected after one row are
 * the starting point of the next. The capability tests start from one complete list, alter it, and
 * compare the values read or the refusal returned.
 */
#include <gtest/gtest.h>

#include "protocol/session_rules.hpp"
#include "support.hpp"

using namespace vantor;
using namespace vantor::protocol;
using namespace vantor::protocol::session;
using namespace vantor::protocol::session::test;

namespace {

// Messages by what the stream rules look at.
enum class M_ {
  // Two message types appear twice because their content decides which end flag they need:
  // ErrorMessage by its fatal flag, TransferAccept by whether its second field is set, where 0
  // counts as set.
  hello, ping, error_fatal, error_nonfatal, offer, accept, decline, data, fin, cancel, pause, status,
};

Message make(M_ m) {
  switch (m) {
    case M_::hello: return Hello{};
    case M_::ping: return Ping{};
    case M_::error_fatal: return ErrorMessage{2, true, std::nullopt};
    case M_::error_nonfatal: return ErrorMessage{6, false, std::nullopt};
    case M_::offer: return TransferOffer{};
    case M_::accept: return TransferAccept{Id{}, 0};
    case M_::decline: return TransferAccept{Id{}, std::nullopt};
    case M_::data: return TransferData{};
    case M_::fin: return TransferFin{};
    case M_::cancel: return TransferCancel{};
    case M_::pause: return TransferPause{};
    case M_::status: return TransferStatus{};
  }
  return Ping{};
}

using V = StreamVerdict;
using X = StreamViolation;
using Want = std::variant<V, X>;
constexpr bool END = true;
constexpr bool NO_END = false;

// One received message and its outcome: want holds either the verdict or the violation, and
// open_after lists the ids still open in ascending order.
struct RecvStep {
  const char* name;
  M_ msg;
  std::uint32_t stream;
  bool end;
  Want want;
  std::vector<std::uint32_t> open_after;
};

// The steps share the state in s, so a failed ASSERT skips the later rows, whose expectations
// build on this one. It leaves only this function; the calling test goes on.
void run_receive(OpenStreams& s, const std::vector<RecvStep>& steps) {
  for (const RecvStep& st : steps) {
    SCOPED_TRACE(st.name);
    auto got = check_stream(s, st.stream, st.end, make(st.msg));
    // Each branch asserts which side the result holds before reading it. The text after << is
    // evaluated only when the assertion fails.
    if (const V* v = std::get_if<V>(&st.want)) {
      ASSERT_TRUE(got) << "violation " << int(got.error());
      EXPECT_EQ(*got, *v);
    } else {
      ASSERT_FALSE(got) << "verdict " << int(*got);
      EXPECT_EQ(got.error(), std::get<X>(st.want));
    }
    // Compared after refusals too, because a refused message can still change the state: the offer
    // on 6 with the flag fails with EndFlag and yet leaves 6 open.
    EXPECT_EQ(std::vector<std::uint32_t>(s.open_ids().begin(), s.open_ids().end()), st.open_after);
  }
}

// Role bit 0 opens odd ids, so the peer's offers must be even and above its highest so far. Data
// on 6 is UnknownStream while that highest is 4, but data on 2 after its close is Stale. Fin
// depends on the side: on 2 the peer sends the file and must leave the flag off, on 1 it receives
// and must set it, which closes the stream.
TEST(SessionStreams, ReceiveRulesOnTheSideThatOpensOddIds) {
  OpenStreams s(0);
  ASSERT_EQ(s.open_local(), 1u);  // we send a file on stream 1
  run_receive(s, {
      {"offer opens peer stream 2", M_::offer, 2, NO_END, V::Opened, {1, 2}},
      {"offer opens peer stream 4", M_::offer, 4, NO_END, V::Opened, {1, 2, 4}},
      {"offer again on 4", M_::offer, 4, NO_END, X::UnknownStream, {1, 2, 4}},
      {"offer below the peer's highest", M_::offer, 2, NO_END, X::UnknownStream, {1, 2, 4}},
      {"offer on our own parity", M_::offer, 3, NO_END, X::UnknownStream, {1, 2, 4}},
      {"data on a stream the peer never opened", M_::data, 6, NO_END, X::UnknownStream, {1, 2, 4}},
      {"data on our parity beyond our highest", M_::data, 5, NO_END, X::UnknownStream, {1, 2, 4}},
      {"data", M_::data, 2, NO_END, V::Deliver, {1, 2, 4}},
      {"data with the flag", M_::data, 2, END, X::EndFlag, {1, 2, 4}},
      {"sender's fin with the flag", M_::fin, 2, END, X::EndFlag, {1, 2, 4}},
      {"sender's fin", M_::fin, 2, NO_END, V::Deliver, {1, 2, 4}},
      {"pause without the flag", M_::pause, 2, NO_END, X::EndFlag, {1, 2, 4}},
      {"pause closes", M_::pause, 2, END, V::Deliver, {1, 4}},
      {"late data", M_::data, 2, NO_END, V::Stale, {1, 4}},
      {"late cancel", M_::cancel, 2, END, V::Stale, {1, 4}},
      {"accept with the flag", M_::accept, 1, END, X::EndFlag, {1, 4}},
      {"accept", M_::accept, 1, NO_END, V::Deliver, {1, 4}},
      {"receiver's fin without the flag", M_::fin, 1, NO_END, X::EndFlag, {1, 4}},
      {"receiver's fin closes", M_::fin, 1, END, V::Deliver, {4}},
      {"late accept on our closed stream", M_::accept, 1, NO_END, V::Stale, {4}},
      {"non-fatal error without the flag", M_::error_nonfatal, 4, NO_END, X::EndFlag, {4}},
      {"fatal error with the flag", M_::error_fatal, 4, END, X::EndFlag, {4}},
      {"fatal error", M_::error_fatal, 4, NO_END, V::Deliver, {4}},
      {"non-fatal error closes", M_::error_nonfatal, 4, END, V::Deliver, {}},
      {"offer with the flag is refused but recorded", M_::offer, 6, END, X::EndFlag, {6}},
      {"cancel without the flag", M_::cancel, 6, NO_END, X::EndFlag, {6}},
      {"cancel closes", M_::cancel, 6, END, V::Deliver, {}},
      {"hello on a data stream", M_::hello, 5, NO_END, X::WrongStreamClass, {}},
      {"status on a data stream", M_::status, 6, NO_END, X::WrongStreamClass, {}},
      {"data on stream 0", M_::data, 0, NO_END, X::WrongStreamClass, {}},
      {"offer on stream 0", M_::offer, 0, NO_END, X::WrongStreamClass, {}},
      {"ping with the flag", M_::ping, 0, END, X::EndFlag, {}},
      {"ping", M_::ping, 0, NO_END, V::Deliver, {}},
      {"non-fatal error on stream 0 with the flag", M_::error_nonfatal, 0, END, X::EndFlag, {}},
      {"cancel on stream 0", M_::cancel, 0, NO_END, V::Deliver, {}},
  });
  // Stream 6 counts although its offer was refused; the refused messages on 3 and 5 moved neither
  // mark.
  EXPECT_EQ(s.highest_peer(), 6u);
  EXPECT_EQ(s.highest_local(), 1u);
}

// With role bit 1 the parities swap: 2 is ours and the peer offers on 1. The decline refused for
// its missing flag leaves 2 open, so the next row can still close it.
TEST(SessionStreams, DecliningAcceptClosesOnlyWithTheFlag) {
  OpenStreams s(1);
  ASSERT_EQ(s.open_local(), 2u);
  run_receive(s, {
      {"decline without the flag", M_::decline, 2, NO_END, X::EndFlag, {2}},
      {"decline closes", M_::decline, 2, END, V::Deliver, {}},
      {"offer on the peer's odd id", M_::offer, 1, NO_END, V::Opened, {1}},
      {"offer on our even id", M_::offer, 4, NO_END, X::UnknownStream, {1}},
  });
}

// Send-side row. A permitted message with the end flag closes its stream within the check itself,
// so open_after shrinks although nothing is transmitted; a refused one leaves the list as it was.
struct SendStep {
  const char* name;
  M_ msg;
  std::uint32_t stream;
  bool end;
  std::optional<SendRefusal> want;  // none: may be sent
  std::vector<std::uint32_t> open_after;
};

// Here 2 is ours and 1 and 3 are the peer's, so fin goes without the flag on 2, where we send the
// file, and with it on 1, where we receive. After that close, data on 1 is AlreadyClosed, while 5,
// which was never offered, is NotOpened.
TEST(SessionStreams, SendRulesOnTheSideThatOpensEvenIds) {
  using R = SendRefusal;
  OpenStreams s(1);
  ASSERT_EQ(s.open_local(), 2u);
  // The peer's streams are opened by passing its offers through the receive check on the same
  // object, in rising order, as an offer below the peer's highest id is refused.
  for (std::uint32_t peer_stream : {1u, 3u}) {
    auto opened = check_stream(s, peer_stream, NO_END, make(M_::offer));
    ASSERT_TRUE(opened);
    ASSERT_EQ(*opened, V::Opened);
  }
  const std::vector<SendStep> steps = {
      {"offer with the flag", M_::offer, 2, END, R::EndFlag, {1, 2, 3}},
      {"offer on our stream", M_::offer, 2, NO_END, std::nullopt, {1, 2, 3}},
      {"offer on a stream not opened", M_::offer, 4, NO_END, R::NotOpened, {1, 2, 3}},
      {"offer on the peer's stream", M_::offer, 1, NO_END, R::PeerStream, {1, 2, 3}},
      {"data", M_::data, 2, NO_END, std::nullopt, {1, 2, 3}},
      {"data with the flag", M_::data, 2, END, R::EndFlag, {1, 2, 3}},
      {"sender's fin with the flag", M_::fin, 2, END, R::EndFlag, {1, 2, 3}},
      {"sender's fin", M_::fin, 2, NO_END, std::nullopt, {1, 2, 3}},
      {"accept with the flag", M_::accept, 1, END, R::EndFlag, {1, 2, 3}},
      {"accept", M_::accept, 1, NO_END, std::nullopt, {1, 2, 3}},
      {"receiver's fin without the flag", M_::fin, 1, NO_END, R::EndFlag, {1, 2, 3}},
      {"receiver's fin closes", M_::fin, 1, END, std::nullopt, {2, 3}},
      {"data on the closed peer stream", M_::data, 1, NO_END, R::AlreadyClosed, {2, 3}},
      {"data on a peer id never offered", M_::data, 5, NO_END, R::NotOpened, {2, 3}},
      {"decline without the flag", M_::decline, 3, NO_END, R::EndFlag, {2, 3}},
      {"decline closes", M_::decline, 3, END, std::nullopt, {2}},
      {"fatal error with the flag", M_::error_fatal, 2, END, R::EndFlag, {2}},
      {"non-fatal error without the flag", M_::error_nonfatal, 2, NO_END, R::EndFlag, {2}},
      {"pause without the flag", M_::pause, 2, NO_END, R::EndFlag, {2}},
      {"pause closes", M_::pause, 2, END, std::nullopt, {}},
      {"cancel after the close", M_::cancel, 2, END, R::AlreadyClosed, {}},
      {"hello on a data stream", M_::hello, 2, NO_END, R::WrongStreamClass, {}},
      {"data on stream 0", M_::data, 0, NO_END, R::WrongStreamClass, {}},
      {"ping with the flag", M_::ping, 0, END, R::EndFlag, {}},
      {"ping", M_::ping, 0, NO_END, std::nullopt, {}},
  };
  for (const SendStep& st : steps) {
    SCOPED_TRACE(st.name);
    auto got = check_stream_send(s, st.stream, st.end, make(st.msg));
    if (!st.want) {
      EXPECT_TRUE(got) << int(got.error());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *st.want);
    }
    EXPECT_EQ(std::vector<std::uint32_t>(s.open_ids().begin(), s.open_ids().end()), st.open_after);
  }
}

// Covers the permitted form of this error; the table above has only the one refused for its
// missing flag.
TEST(SessionStreams, NonFatalErrorClosesOnSend) {
  OpenStreams s(0);
  ASSERT_EQ(s.open_local(), 1u);
  EXPECT_TRUE(check_stream_send(s, 1, END, make(M_::error_nonfatal)));
  EXPECT_FALSE(s.is_open(1));
}

// Own ids start at 1 or 2 and rise by two. is_local goes by parity, so it answers for 7 and 8
// although neither was opened.
TEST(SessionStreams, LocalIdsFollowTheRoleBit) {
  OpenStreams odd(0), even(1);
  for (std::uint32_t want : {1u, 3u, 5u}) EXPECT_EQ(odd.open_local(), want);
  for (std::uint32_t want : {2u, 4u, 6u}) EXPECT_EQ(even.open_local(), want);
  EXPECT_TRUE(odd.is_local(7));
  EXPECT_FALSE(odd.is_local(8));
  EXPECT_TRUE(even.is_local(8));
  EXPECT_EQ(odd.open_ids().size(), 3u);
}

// ---- capability list ----

std::vector<Capability> complete() {
  // One entry for each id from 1 to 7, in id order; the test that marks index 2 as critical relies
  // on that being id 3.
  return {{1, false, std::uint64_t{1048576}}, {2, false, true},  {3, false, std::uint64_t{65536}},
          {4, false, true},                   {5, false, false}, {6, false, std::uint64_t{4}},
          {7, false, std::uint64_t{67108864}}};
}

// Id 9 is unknown but not critical, so it is passed over. The second entry for id 3 holds a flag
// where a number belongs, so reading it instead of the first would show.
TEST(SessionCapabilities, ReadsTheSevenValues) {
  auto list = complete();
  list.push_back({9, false, std::string("newer")});
  list.push_back({3, true, true});  // a second entry with a known id: the first one counts
  auto set = check_options(list);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->max_message_size, 1048576u);
  EXPECT_TRUE(set->clipboard);
  EXPECT_EQ(set->max_clipboard_size, 65536u);
  EXPECT_TRUE(set->transfers);
  EXPECT_FALSE(set->partial_resume);
  EXPECT_EQ(set->max_transfers, 4u);
  EXPECT_EQ(set->transfer_window, 67108864u);
}

// Rows with two faults fix which one is reported. An unknown critical id wins over a missing one,
// even when it stands last in the list; with 3 missing and 6 of the wrong kind, 3 is named; an
// empty list names 1, the lowest id.
TEST(SessionCapabilities, Refusals) {
  using K = CapabilityError::Kind;
  struct Case {
    const char* name;
    std::vector<Capability> list;
    CapabilityError want;
  };
  // Moving v inside the loop works because complete() holds each id once; a second match would get
  // a moved-from value.
  auto with = [](std::uint16_t id, CapabilityValue v) {
    auto l = complete();
    for (auto& c : l)
      if (c.id == id) c.value = std::move(v);
    return l;
  };
  auto without = [](std::initializer_list<std::uint16_t> ids) {
    auto l = complete();
    std::erase_if(l, [&](const Capability& c) { return std::find(ids.begin(), ids.end(), c.id) != ids.end(); });
    return l;
  };
  auto plus = [](std::vector<Capability> l, Capability c) {
    l.push_back(std::move(c));
    return l;
  };
  const Case cases[] = {
      {"critical unknown id even with everything missing", {{9, true, true}}, {K::UnsupportedCritical, 9}},
      {"critical id 0", plus(complete(), {0, true, std::uint64_t{1}}), {K::UnsupportedCritical, 0}},
      {"critical id 8 after a missing one", plus(without({1}), {8, true, true}), {K::UnsupportedCritical, 8}},
      {"nothing at all", {}, {K::Missing, 1}},
      {"missing 5", without({5}), {K::Missing, 5}},
      {"missing 3 before a wrong 6", plus(without({3, 6}), {6, false, true}), {K::Missing, 3}},
      {"flag given as a number", with(2, std::uint64_t{1}), {K::WrongKind, 2}},
      {"size given as a flag", with(1, true), {K::WrongKind, 1}},
      {"window given as text", with(7, std::string("big")), {K::WrongKind, 7}},
      {"count given as a list", with(6, std::vector<std::uint64_t>{4}), {K::WrongKind, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_options(c.list);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.want.kind);
    EXPECT_EQ(r.error().id, c.want.id);
  }
  // A critical entry among the known ids is fine.
  auto critical_known = complete();
  critical_known[2].critical = true;
  EXPECT_TRUE(check_options(critical_known));
}

// Passes our own announcement through check_options. No entry may be critical, since by those same
// rules a receiver refuses a critical id it does not know.
TEST(SessionCapabilities, WhatWeAnnounce) {
  for (std::uint16_t bits : {0x0000, 0x0001, 0x0100, 0x8080}) {
    SCOPED_TRACE(bits);
    Capabilities own = own_capabilities(12345, bits);
    EXPECT_TRUE(validate_message(own));
    for (const Capability& c : own.entries) EXPECT_FALSE(c.critical);
    auto set = check_options(own.entries);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->max_message_size, LOCAL_MAX_MESSAGE_SIZE);
    EXPECT_TRUE(set->clipboard);
    EXPECT_EQ(set->max_clipboard_size, 12345u);
    // The low byte of bits turns on transfers and the high byte partial resume, any set bit being
    // enough: 0x0001 gives only the first, 0x0100 only the second, 0x8080 both.
    EXPECT_EQ(set->transfers, (bits & 0xff) != 0);
    EXPECT_EQ(set->partial_resume, (bits >> 8) != 0);
    EXPECT_EQ(set->max_transfers, 4u);
    EXPECT_EQ(set->transfer_window, 67108864u);
  }
}

}  // namespace
