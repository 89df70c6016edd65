// The view model as tables: peer order, ended pairings, unchanged detection, revision
// saturation, the clipboard activity log, and the error classifications.
#include <gtest/gtest.h>

#include "engine/reset_error.hpp"
#include "engine_bridge/dispatch.hpp"
#include "engine_bridge/ids.hpp"
#include "engine_bridge/model.hpp"
#include "engine_bridge/recovery.hpp"
#include "support.hpp"

namespace brindlex::engine_bridge {
namespace {

namespace ev = engine_view;
namespace api = vantor::protocol::api;
namespace pev = vantor::protocol::ipc;
using testing::RecordingSink;

// Fills only the four fields that these tests vary and leaves the rest at their defaults. A test
// that needs more, such as a fingerprint, sets it on the returned value.
ev::Peer peer(std::string id, std::string name, ev::PeerState st, ev::Link link) {
  ev::Peer p;
  p.peer_id = std::move(id);
  p.name = std::move(name);
  p.state = st;
  p.link = link;
  return p;
}

// Joins name and id so that rows with equal names can still be told apart, both in the comparison
// and in the printed failure.
std::vector<std::string> names(const std::vector<ev::Peer>& ps) {
  std::vector<std::string> out;
  for (auto& p : ps) out.push_back(p.name + "/" + p.peer_id);
  return out;
}

// Each later key counts only when the earlier ones tie. In the first case relay and direct links
// share the online rank, so alpha/3 precedes beta/1, while Alpha/2 is trusted but offline and
// falls behind both. Zed/4 comes last although its link is direct, because the revoked state
// outweighs the link.
TEST(PeerOrder, RankThenLowerCasedNameBytesThenIdThenPosition) {
  using S = ev::PeerState;
  using L = ev::Link;
  struct Case {
    const char* name;
    std::vector<ev::Peer> in;
    std::vector<std::string> want;
  };
  // The last case separates position from byte order: "N" (4E) is a smaller byte than "n" (6E),
  // yet n/x stays first, so the original spelling must not serve as a tie-breaker. In the Anna
  // case the ids decide, and a/anna overtakes b/Anna although it was given second.
  const Case cases[] = {
      {"rank groups: online, offline, needs repair, revoked",
       {peer("1", "beta", S::trusted, L::direct), peer("2", "Alpha", S::trusted, L::offline),
        peer("3", "alpha", S::trusted, L::relay), peer("4", "Zed", S::revoked, L::direct),
        peer("5", "Carl", S::needs_repair, L::direct)},
       {"alpha/3", "beta/1", "Alpha/2", "Carl/5", "Zed/4"}},
      {"equal lower-cased names keep peer id order",
       {peer("b", "Anna", S::trusted, L::direct), peer("a", "anna", S::trusted, L::direct)},
       {"anna/a", "Anna/b"}},
      // U+0130 lower-cases to "i" + U+0307 in the root locale: after plain "i".
      {"dotted capital I is i plus a combining dot",
       {peer("1", "\xC4\xB0z", S::trusted, L::direct), peer("2", "iz", S::trusted, L::direct),
        peer("3", "ia", S::trusted, L::direct)},
       {"ia/3", "iz/2", "\xC4\xB0z/1"}},
      // Word-final capital sigma lower-cases to ς (CF 82), which sorts before σ (CF 83).
      {"final sigma",
       {peer("1", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", S::trusted, L::direct),
        peer("2", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83x", S::trusted, L::direct)},
       {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3/1", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83x/2"}},
      {"a prefix sorts first", {peer("1", "ab", S::trusted, L::direct), peer("2", "a", S::trusted, L::direct)},
       {"a/2", "ab/1"}},
      {"same name and id keep their positions",
       {peer("x", "n", S::trusted, L::direct), peer("x", "N", S::trusted, L::direct)}, {"n/x", "N/x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is const and the call reorders its argument in place, so each case works on a
    // copy.
    auto ps = c.in;
    model::build_peer_views(ps);
    EXPECT_EQ(names(ps), c.want);
  }
}

// All sixteen handle bytes get the same value, so the hex form is one byte repeated: 2 becomes
// "02" sixteen times and 17 becomes "11" sixteen times. The pairing ends as a failure, which must
// be remembered just like a success.
pev::Event finished(std::uint8_t n) {
  pev::PairingFinished f;
  f.handle.fill(n);
  f.success = false;
  return pev::Event(f);
}

TEST(EventsOnSnapshot, SeventeenFinishedPairingsKeepTheLastSixteen) {
  ev::EngineSnapshot s;
  std::vector<model::RelayEntry> relays;
  // Counting starts at 1, so handle 1 is the oldest and the seventeenth event pushes it out,
  // leaving 2 to 17.
  for (std::uint8_t i = 1; i <= 17; ++i) {
    EventEffects fx;
    auto e = finished(i);
    apply_event_locked(s, e, relays, fx);
  }
  // This has to be an assertion that stops the test, since front() and back() below are undefined
  // on an empty list.
  ASSERT_EQ(s.ended_pairings.size(), 16u);
  EXPECT_EQ(s.ended_pairings.front(), "02020202020202020202020202020202");
  EXPECT_EQ(s.ended_pairings.back(), "11111111111111111111111111111111");

  // A late record of an ended pairing stays out; one of a live pairing comes in.
  api::PairingSession late;
  // Handle 5 is still among the remembered 2 to 17, so its late record must not revive the
  // pairing.
  late.handle.fill(5);
  late.state = api::PairingState::bound;
  EventEffects fx;
  pev::Event ev1{pev::PairingSessionChanged{late}};
  apply_event_locked(s, ev1, relays, fx);
  EXPECT_TRUE(s.pairings.empty());
  late.handle.fill(1);  // pushed out of the sixteen: may come back
  pev::Event ev2{pev::PairingSessionChanged{late}};
  apply_event_locked(s, ev2, relays, fx);
  EXPECT_EQ(s.pairings.size(), 1u);
}

// The events run in sequence against one snapshot and one relay list, so each step starts from the
// state that the previous one left.
TEST(EventsOnSnapshot, StaleUpdatesAndRepeatedRecordsChangeNothing) {
  ev::EngineSnapshot s;
  std::vector<model::RelayEntry> relays;
  api::PairingSession p;
  p.handle.fill(9);
  p.state = api::PairingState::sas;
  EventEffects fx;
  pev::Event first{pev::PairingSessionChanged{p}};
  apply_event_locked(s, first, relays, fx);
  // Copying the whole snapshot lets the comparison below catch a change in any field that its
  // equality covers, not just in the pairing's state.
  const auto before = s;
  // A pairing that has reached sas does not go back to bound, so this record counts as out of date
  // and is dropped.
  p.state = api::PairingState::bound;
  pev::Event stale{pev::PairingSessionChanged{p}};
  apply_event_locked(s, stale, relays, fx);
  EXPECT_EQ(s, before);

  api::RelayRecord r;
  r.url = "wss://relay.example";
  r.connection = api::RelayConnection::connected;
  // The second member is the removal flag. With false the record is added or updated, and with
  // true, further down, the same record takes the relay out.
  pev::Event rel{pev::RelayChanged{r, false}};
  apply_event_locked(s, rel, relays, fx);
  EXPECT_EQ(s.relay, ev::RelayLink::connected);
  const auto with_relay = s;
  // An identical record must leave the snapshot equal, including the relay list, so it may not be
  // appended a second time.
  pev::Event again{pev::RelayChanged{r, false}};
  apply_event_locked(s, again, relays, fx);
  EXPECT_EQ(s, with_relay);
  pev::Event removed{pev::RelayChanged{r, true}};
  apply_event_locked(s, removed, relays, fx);
  // With the last relay gone the summary state returns to not_configured instead of keeping the
  // earlier connected value.
  EXPECT_EQ(s.relay, ev::RelayLink::not_configured);
  EXPECT_TRUE(s.relays.empty());

  // A peer record equal to the held view: no change, but a status refresh is asked for.
  api::PeerRecord pr;
  pr.peer_id = std::string(32, 'a');
  pr.name = "x";
  EventEffects f1;
  pev::Event pe{pev::PeerChanged{pr}};
  apply_event_locked(s, pe, relays, f1);
  const auto with_peer = s;
  // A fresh effects object is needed here: the first peer event had its own, so a refresh request
  // found in this one can only come from the repeated record.
  EventEffects f2;
  pev::Event pe2{pev::PeerChanged{pr}};
  apply_event_locked(s, pe2, relays, f2);
  EXPECT_EQ(s, with_peer);
  EXPECT_TRUE(f2.refresh_status);
}

// The name that an offer's or a clipboard text's notification shows says which "vm" it is.
TEST(PeerNames, ANamesakeIsShownWithItsFingerprintGroup) {
  ev::EngineSnapshot s;
  // The second "vm" needs repair and is offline, yet it still makes the name ambiguous. Both
  // namesakes get the suffix, not just the later one.
  s.peers = {peer(std::string(32, 'a'), "vm", ev::PeerState::trusted, ev::Link::direct),
             peer(std::string(32, 'b'), "vm", ev::PeerState::needs_repair, ev::Link::offline),
             peer(std::string(32, 'c'), "Desk", ev::PeerState::trusted, ev::Link::direct)};
  // The two fingerprints differ within their first eight characters, which is the part shown, in
  // upper case: 0123abcd appears as 0123ABCD after a middle dot.
  s.peers[0].fingerprint = "0123abcd" + std::string(24, '0');
  s.peers[1].fingerprint = "ffee0011" + std::string(24, '0');
  ViewModel view(s);
  EXPECT_EQ(view.peer_name(std::string(32, 'a')), std::optional<std::string>("vm \u00b7 0123ABCD"));
  EXPECT_EQ(view.peer_name(std::string(32, 'b')), std::optional<std::string>("vm \u00b7 FFEE0011"));
  // A name held by one peer stays bare, without a fingerprint group.
  EXPECT_EQ(view.peer_name(std::string(32, 'c')), std::optional<std::string>("Desk"));
  // An unknown id gives no value, which callers can tell apart from a peer whose name is empty.
  EXPECT_EQ(view.peer_name(std::string(32, 'z')), std::nullopt);
}

TEST(Revision, PublishingRaisesItAndSaturates) {
  struct Case {
    std::uint64_t from, want;
  };
  // UINT64_MAX - 1 is the last revision that can still grow. From UINT64_MAX the number stays put,
  // because wrapping to 0 would make a newer snapshot look older than those before it.
  for (auto c : {Case{0, 1}, Case{41, 42}, Case{UINT64_MAX - 1, UINT64_MAX}, Case{UINT64_MAX, UINT64_MAX}}) {
    ev::EngineSnapshot first;
    first.revision = c.from;
    ViewModel view(first);
    RecordingSink sink;
    // The callback only edits the snapshot; raising the revision and handing the result to the
    // sink are left to change_and_publish.
    model::change_and_publish(view, sink, [](ev::EngineSnapshot& s) { s.active_transfers = 3; });
    EXPECT_EQ(view.clone().revision, c.want);
    // One publication is expected in the saturated case too: a revision that cannot rise must not
    // hold the change back.
    ASSERT_EQ(sink.calls().states.size(), 1u);
    EXPECT_EQ(sink.calls().states[0].revision, c.want);
  }
}

TEST(ClipboardLog, KeepsTwentyRowsAndSkipsEmptyDeliveries) {
  ClipboardLog log(1);
  // The first list holds the peers that got the text, the second those that did not, and the
  // number is the text's length. With both lists empty there is nobody to report on, so no row is
  // made.
  ClipboardOutcome nobody{ClipboardOutcome::Delivered{{}, {}, 5}};
  EXPECT_FALSE(log.record(nobody, 100, 7));
  // Twenty-one rows are one more than the log keeps, so exactly the oldest, peer0, has to drop
  // out.
  for (int i = 0; i < 21; ++i) {
    ClipboardOutcome::Received r;
    r.from = "peer" + std::to_string(i);
    r.len = static_cast<std::uint32_t>(i);
    // The time is passed in by the caller, which makes the row's time predictable: 1000 for the
    // first row, 1020 for the last.
    auto row = log.record(ClipboardOutcome{r}, 100, 1000 + i);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->seq, static_cast<std::uint64_t>(i + 1));  // the empty delivery used no number
    EXPECT_EQ(row->at, static_cast<std::uint64_t>(1000 + i));
  }
  auto rows = log.rows();
  ASSERT_EQ(rows.size(), 20u);
  // Rows run from oldest to newest. Dropping peer0 does not renumber the others, so the newest row
  // keeps number 21 in a list of twenty.
  EXPECT_EQ(rows.front().peers, std::vector<std::string>{"peer1"});
  EXPECT_EQ(rows.back().seq, 21u);

  // Nobody received these 9 units and the limit given to record is 4, so the row says not_sent and
  // carries that limit.
  ClipboardOutcome too_big{ClipboardOutcome::Delivered{{}, {"p"}, 9}};
  auto row = log.record(too_big, 4, 50);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->kind, ev::ClipboardActivityKind::not_sent);
  EXPECT_EQ(row->limit, std::optional<std::uint64_t>(4));
  // One successful recipient is enough for a sent row. It names only a and b, leaves out c, and
  // has no limit although 9 still exceeds 4.
  ClipboardOutcome sent{ClipboardOutcome::Delivered{{"a", "b"}, {"c"}, 9}};
  row = log.record(sent, 4, 50);
  EXPECT_EQ(row->kind, ev::ClipboardActivityKind::sent);
  EXPECT_EQ(row->peers, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(row->limit);
}

TEST(StartFailures, StateErrorsClassify) {
  using vantor::state::StateErrc;
  using vantor::state::StateError;
  using K = ev::FailureKind;
  // Database errors are told apart by their extended code alone, so three otherwise default errors
  // cover corruption, a file that is no database, and a busy one.
  vantor::state::DbError corrupt;
  corrupt.extended_code = vantor::state::SQLITE_CODE_CORRUPT;
  vantor::state::DbError notadb;
  notadb.extended_code = vantor::state::SQLITE_CODE_NOTADB;
  vantor::state::DbError busy;
  busy.extended_code = 5;
  struct Case {
    StateError e;
    const char* code;
    K kind;
    std::uint8_t hint;
    bool reset;
  };
  // A reset is offered exactly for hints 5 to 8, where the stored state or its key entry is
  // missing, mismatched or damaged. A timeout shares hint 2 with an unreachable key store but has
  // its own kind, so the kind cannot be derived from the hint. A corrupt database classifies like
  // StateDamaged, a non-database file like foreign state, and a busy one gets the general hint 12
  // without a reset.
  const Case cases[] = {
      {StateError(StateErrc::Locked), "E_STATE_LOCKED", K::state_locked, 0, false},
      {StateError::newer_state(9, 3), "E_STATE_VERSION", K::start_failed, 1, false},
      {StateError(StateErrc::KeyStoreInconsistent), "E_STORAGE_FAILURE", K::storage_failure, 12, false},
      {StateError(StateErrc::EntryMissing), "E_STORAGE_FAILURE", K::storage_failure, 5, true},
      {StateError(StateErrc::StateKeyMismatch), "E_STORAGE_FAILURE", K::storage_failure, 6, true},
      {StateError(StateErrc::EntryMalformed), "E_STORAGE_FAILURE", K::storage_failure, 7, true},
      {StateError(StateErrc::KeyFileNotSelected), "E_STORAGE_FAILURE", K::storage_failure, 4, false},
      {StateError::key_store_unreachable("x"), "E_STORAGE_FAILURE", K::storage_failure, 2, false},
      {StateError::foreign_state("x"), "E_STORAGE_FAILURE", K::storage_failure, 9, false},
      {StateError(StateErrc::StateDamaged), "E_STORAGE_FAILURE", K::storage_failure, 8, true},
      {StateError::key_file_too_open("k"), "E_STORAGE_FAILURE", K::storage_failure, 3, false},
      {StateError(StateErrc::SecretAuthFailed), "E_STORAGE_FAILURE", K::storage_failure, 8, true},
      {StateError(StateErrc::RandomFailure), "E_STORAGE_FAILURE", K::storage_failure, 12, false},
      {StateError(StateErrc::KeyStoreTimeout), "E_STORAGE_FAILURE", K::key_store_unreachable, 2, false},
      {StateError::io_other("x"), "E_STORAGE_FAILURE", K::storage_failure, 12, false},
      {StateError::database(corrupt), "E_STORAGE_FAILURE", K::storage_failure, 8, true},
      {StateError::database(notadb), "E_STORAGE_FAILURE", K::storage_failure, 9, false},
      {StateError::database(busy), "E_STORAGE_FAILURE", K::storage_failure, 12, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.e.fmt());
    auto f = host::classify_start_error(c.e);
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(f.kind, c.kind);
    // The expected hint is wrapped in an optional because a recovery value must be present even
    // when it is 0, as for the locked state.
    EXPECT_EQ(f.recovery, std::optional<std::uint8_t>(c.hint));
    EXPECT_EQ(f.reset_candidate, c.reset);
    // No detail is set for any row, including errors built with a text of their own.
    EXPECT_FALSE(f.detail);
  }
}

TEST(StartFailures, ResetErrorsMapToCodeAndUnchanged) {
  using vantor::state::ResetError;
  struct Case {
    ResetError e;
    const char* code;
    bool unchanged;
  };
  // Only unfinished and simulated_crash report changed state, since both can stop a reset partway.
  // Wrapped state errors keep the code they have at start, so Locked still gives E_STATE_LOCKED.
  const Case cases[] = {
      {ResetError::locked(), "E_STATE_LOCKED", true},
      {ResetError::failed("bad config"), "E_CONFIG_INVALID", true},
      {ResetError::refused(vantor::reset::ResetRefusal::key_store_unreachable("x")), "E_STORAGE_FAILURE", true},
      {ResetError::not_confirmed(), "E_STORAGE_FAILURE", true},
      {ResetError::unfinished("disk"), "E_STORAGE_FAILURE", false},
      {ResetError::state(vantor::state::StateError(vantor::state::StateErrc::Locked)), "E_STATE_LOCKED", true},
      {ResetError::state(vantor::state::StateError::newer_state(2, 1)), "E_STATE_VERSION", true},
      {ResetError::state(vantor::state::StateError(vantor::state::StateErrc::StateDamaged)), "E_STORAGE_FAILURE", true},
      {ResetError::simulated_crash(), "E_STORAGE_FAILURE", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.e.fmt());
    auto f = recovery::reset_failure(c.e);
    EXPECT_EQ(f.kind, ResetCommandError::Kind::failed);
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(f.unchanged, c.unchanged);
    EXPECT_EQ(f.message, c.e.fmt());
  }
}

// A number without a name is shown as it is, and 0 is no exception: it reads "error 0" and not an
// empty text. Transfer codes go through a separate function, where 65000 yields E_UNKNOWN instead
// of the number.
TEST(ErrorCodes, NamesOrTheNumber) {
  EXPECT_EQ(error_code_text(110), "E_PAIRING_EXPIRED");
  EXPECT_EQ(error_code_text(114), "E_SAS_REJECTED");
  EXPECT_EQ(error_code_text(999), "error 999");
  EXPECT_EQ(error_code_text(0), "error 0");
  EXPECT_EQ(transfer_code_text(65000), "E_UNKNOWN");
  EXPECT_EQ(transfer_code_text(0x8005), "E_NOT_FOUND");
}

TEST(Reconnect, DelayDoublesUpToFifteenTimesTheBase) {
  const auto base = std::chrono::seconds(1);
  // Attempts 0 and 1 both wait the base time, then the factor doubles through 2, 4 and 8. The next
  // step would be 16 and is cut to 15. The huge counts check that the doubling neither overflows
  // nor wraps back to a short delay.
  const std::pair<std::uint32_t, int> cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 4}, {4, 8}, {5, 15}, {6, 15}, {40, 15}, {UINT32_MAX, 15}};
  for (auto [n, factor] : cases) {
    SCOPED_TRACE(n);
    EXPECT_EQ(host::reconnect_delay(base, n), std::chrono::steady_clock::duration(base) * factor);
  }
  // Half the largest duration times 15 does not fit, and signed overflow is undefined, so the
  // result has to stop at the maximum.
  EXPECT_EQ(host::reconnect_delay(std::chrono::steady_clock::duration::max() / 2, 9), std::chrono::steady_clock::duration::max());
}

}  // namespace
}  // namespace brindlex::engine_bridge


namespace brindlex::engine_bridge {
namespace {

TEST(Ids, HandlesTakeThirtyTwoHexCharactersOfEitherCase) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The last text is 30 hex digits plus a two-byte character, so it is 32 bytes long and passes a
  // check on length alone; the digits themselves must be checked.
  const Case cases[] = {
      {"00112233445566778899aabbccddeeff", true},
      {"00112233445566778899AABBCCDDEEFF", true},
      {"00112233445566778899aAbBcCdDeEfF", true},
      {"00112233445566778899aabbccddeef", false},
      {"00112233445566778899aabbccddeeff0", false},
      {"00112233445566778899aabbccddeefg", false},
      {"00112233445566778899aabbccddee\xC3\xA9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto h = parse_handle(c.text);
    EXPECT_EQ(h.has_value(), c.ok);
    // The accepted texts all begin with 00 and end with ff in some mix of case, so the two end
    // bytes show that order and case were handled.
    if (h) {
      EXPECT_EQ((*h)[0], 0x00);
      EXPECT_EQ((*h)[15], 0xff);
    }
  }
}

TEST(Ids, HexTakesLowercasePairsUpToTheLimit) {
  struct Case {
    std::string text;
    std::optional<std::size_t> bytes;
  };
  // Thirty-two digits fill the limit of 16 bytes exactly. Thirty-four are even in number but make
  // 17 bytes, and "abc" is short enough but odd. Empty text is valid and gives zero bytes. Unlike
  // handles, upper case is refused here.
  const Case cases[] = {
      {"", 0},
      {"0a", 1},
      {std::string(32, 'f'), 16},
      {std::string(33, 'f'), std::nullopt},
      {std::string(34, 'f'), std::nullopt},
      {"0A", std::nullopt},
      {"abc", std::nullopt},
      {"zz", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto b = decode_hex(c.text, 16);
    EXPECT_EQ(b.has_value(), c.bytes.has_value());
    // The expectation above does not stop the test, so both sides are checked before either is
    // dereferenced.
    if (b && c.bytes) {
      EXPECT_EQ(b->size(), *c.bytes);
    }
  }
  // Checks values as well as length: the first digit of a pair is the high half, so "1f" is 0x1f.
  EXPECT_EQ(decode_hex("001fa0ff", 64), (vantor::Bytes{0x00, 0x1f, 0xa0, 0xff}));
}

}  // namespace
}  // namespace brindlex::engine_bridge
