// The sender's operations on a real state.db, driven the way the engine drives them.
#include <sys/time.h>
#include <unistd.h>

#include <set>

#include "protocol/error_code.hpp"
#include "sender_fixture.hpp"

namespace vantor::transfer::sender::testing {
namespace {

using protocol::ErrorCode;
using Kind = ::vantor::engine::EngineError::Kind;

std::size_t data_messages(const Effects& fx, std::uint64_t* largest = nullptr) {
  std::size_t n = 0;
  for (const auto& o : fx.outbox)
    if (auto* d = std::get_if<ps::TransferData>(&o.message)) {
      ++n;
      if (largest) *largest = std::max<std::uint64_t>(*largest, d->data.size());
    }
  return n;
}

template <class M>
const M* first(const Effects& fx) {
  for (const auto& o : fx.outbox)
    if (auto* m = std::get_if<M>(&o.message)) return m;
  return nullptr;
}

TEST(SenderCreate, RefusesWhatCannotBeSent) {
  SenderFixture f;
  const auto ok = f.source("a.bin", 10);
  ::mkdir((f.files.path / "dir").c_str(), 0700);
  struct Case {
    const char* name;
    std::string peer, path;
    Kind kind;
    std::string_view text;
  };
  const Case cases[] = {
      {"unknown peer", std::string(32, 'z'), ok, Kind::PeerNotFound, ""},
      {"directory", f.a, (f.files.path / "dir").string(), Kind::SourceUnusable, "not a readable regular file"},
      {"missing file", f.a, (f.files.path / "nope").string(), Kind::SourceUnusable, "not a readable regular file"},
      {"name not UTF-8", f.a, (f.files.path / "\xff.bin").string(), Kind::SourceUnusable,
       "file name is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = create(f.s, c.peer, c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().text(), c.text);
  }
  auto rows = list_unfinished(f.s);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

TEST(SenderCreate, NewRowIsHashingWithTheFullChunkAndARelativePathJoinedAsWritten) {
  SenderFixture f;
  f.source("a.bin", 0);
  ::mkdir((f.files.path / "sub").c_str(), 0700);
  char cwd[4096];
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
  ASSERT_EQ(::chdir((f.files.path / "sub").c_str()), 0);
  auto made = create(f.s, f.a, "../a.bin");
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(made) << made.error().fmt();
  ASSERT_EQ(made->second.sends.size(), 1u);
  auto row = f.row(made->first);
  EXPECT_EQ(row.state, OutgoingState::hashing);
  EXPECT_EQ(row.chunk_size, MAX_SEND_CHUNK);
  EXPECT_EQ(row.file_size, 0u);
  EXPECT_FALSE(row.file_hash);
  // ".." is not folded: after a link it need not be the lexical parent.
  EXPECT_EQ(row.source_path, (f.files.path / "sub").string() + "/../a.bin");
  EXPECT_EQ(made->second.sends[0].source_path, row.source_path);
  EXPECT_EQ(row.expires_at, f.clock->ms + store::TRANSFER_EXPIRY_MS);
}

// A source up to the inline limit is hashed by the create itself, so the row it stores
// is already queued with its hash, and offered at once when the peer has a session; a
// larger one is left to the hash job.
TEST(SenderCreate, ASmallSourceIsHashedAndOfferedByTheCreateItself) {
  struct Case {
    const char* name;
    std::uint64_t size;
    bool connected;
    OutgoingState state;
    std::size_t offers, hash_jobs;
  };
  const Case cases[] = {
      {"small, peer connected", 5000, true, OutgoingState::offered, 1, 0},
      {"at the limit, peer connected", INLINE_HASH_LIMIT, true, OutgoingState::offered, 1, 0},
      {"small, no session", 5000, false, OutgoingState::queued, 0, 0},
      {"above the limit", INLINE_HASH_LIMIT + 1, true, OutgoingState::hashing, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SenderFixture f;
    f.s.inline_hash_limit = INLINE_HASH_LIMIT;
    const auto path = f.source("a.bin", c.size);
    if (c.connected) f.connect(f.a, 7);
    auto made = create(f.s, f.a, path);
    ASSERT_TRUE(made) << made.error().fmt();
    EXPECT_EQ(made->second.stream_offers.size(), c.offers);
    EXPECT_EQ(made->second.sends.size(), c.hash_jobs);
    const auto row = f.row(made->first);
    EXPECT_EQ(row.state, c.state);
    if (c.hash_jobs) {
      EXPECT_FALSE(row.file_hash);
      continue;
    }
    auto expected = fs::hash_source(*f.s.file_hook, std::nullopt, path);
    ASSERT_TRUE(std::holds_alternative<fs::HashSuccess>(expected));
    ASSERT_TRUE(row.file_hash);
    EXPECT_EQ(*row.file_hash, std::get<fs::HashSuccess>(expected).digest);
    if (c.offers) EXPECT_EQ(made->second.stream_offers[0].file_hash, std::get<fs::HashSuccess>(expected).digest);
  }
}

// A crash point met while the create offers what it hashed ends the create with it,
// as it ends the hash job's recording; the stored row stays queued with its hash.
TEST(SenderCreate, ACrashPointWhileOfferingAtCreateEndsTheCreate) {
  class StopBeforeOpen final : public transfer::engine::CrashHook {
   public:
    bool stop_at(engine::CrashPoint p) const override { return p == engine::CrashPoint::BeforeOpen; }
  };
  SenderFixture f;
  f.s.inline_hash_limit = INLINE_HASH_LIMIT;
  f.s.crash = std::make_shared<StopBeforeOpen>();
  f.connect(f.a, 7);
  auto made = create(f.s, f.a, f.source("a.bin", 5000));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind(), Kind::InjectedCrash);
  auto rows = list_unfinished(f.s);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().state, OutgoingState::queued);
  EXPECT_TRUE(rows->front().file_hash);
}

// A session whose message limit is 64 KiB: the offer and the stored row carry 65504,
// no DATA is larger, and a re-offer after the receiver's user accepted carries the same.
TEST(SenderFlow, SmallMessageLimitKeepsTheLoweredChunkSizeThroughReoffers) {
  SenderFixture f;
  const auto path = f.source("big.bin", 300000);
  const auto id = f.queued(f.a, path);
  f.connect(f.a, 7, 65536);
  Effects fx;
  ASSERT_TRUE(pump_queue(f.s, f.a, f.t0, false, fx));
  ASSERT_EQ(fx.stream_offers.size(), 1u);
  EXPECT_EQ(fx.stream_offers[0].chunk_size, 65504u);
  EXPECT_FALSE(fx.stream_offers[0].resume);
  EXPECT_EQ(f.row(id).chunk_size, 65504u);
  EXPECT_EQ(f.row(id).state, OutgoingState::offered);

  // The receiver's user must decide: the stream ends, the row waits.
  const StreamKey key{7, 1};
  f.bind(id, key);
  auto wait = on_answer(f.s, f.t0, f.a, key, f.accept(id, std::nullopt));
  ASSERT_TRUE(wait);
  EXPECT_EQ(f.row(id).state, OutgoingState::pending_accept);
  EXPECT_FALSE(f.s.in_flight.contains(id));
  // The user accepted: RESUME; the sender offers again, with the stored chunk size.
  auto again = on_receiver_resume(f.s, f.t0, f.a, id);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->stream_offers.size(), 1u);
  EXPECT_EQ(again->stream_offers[0].chunk_size, 65504u);
  EXPECT_TRUE(again->stream_offers[0].resume);

  const StreamKey key2{7, 3};
  f.bind(id, key2);
  auto go = on_answer(f.s, f.t0, f.a, key2, f.accept(id, 0));
  ASSERT_TRUE(go);
  EXPECT_EQ(f.row(id).state, OutgoingState::sending);
  std::uint64_t largest = 0, sent = 0;
  for (int i = 0; i < 10 && sent < 300000; ++i) {
    auto plan = read_chunk(f.s, id);
    ASSERT_TRUE(plan);
    auto* req = std::get_if<ReadRequest>(&*plan);
    ASSERT_NE(req, nullptr);
    auto bytes = fs::read_exact_at(*req->file, req->offset, req->lengths);
    ASSERT_TRUE(bytes);
    const auto generation = req->generation;
    auto emitted = apply_chunk_read(f.s, std::move(*req), std::move(*bytes));
    ASSERT_TRUE(emitted);
    data_messages(*emitted, &largest);
    f.s.in_flight.end_read(id, generation);
    sent = f.s.in_flight.find(id)->sent_offset;
  }
  EXPECT_EQ(sent, 300000u);
  EXPECT_LE(largest, 65504u);
  // The acknowledgement of the whole file: our FIN, once.
  auto all = on_answer(f.s, f.t0, f.a, key2, f.accept(id, 300000));
  ASSERT_TRUE(all);
  EXPECT_NE(first<ps::TransferFin>(*all), nullptr);
  EXPECT_EQ(f.row(id).state, OutgoingState::awaiting_verify);
  auto twice = on_answer(f.s, f.t0, f.a, key2, f.accept(id, 300000));
  ASSERT_TRUE(twice);
  EXPECT_EQ(first<ps::TransferFin>(*twice), nullptr);
  auto done = on_fin(f.s, f.t0, f.a, id);
  ASSERT_TRUE(done);
  EXPECT_EQ(f.row(id).state, OutgoingState::completed);
  ASSERT_EQ(done->notices.size(), 1u);
  EXPECT_EQ(done->notices[0].kind, 3);
}

TEST(SenderFlow, WindowBoundsTheBatchAndAcknowledgementsMoveIt) {
  SenderFixture f;
  const std::uint64_t chunk = 65504;
  const auto path = f.source("w.bin", 10 * chunk);
  const auto id = f.queued(f.a, path);
  f.connect(f.a, 1, 65536, 4, 3 * chunk);
  Effects fx;
  ASSERT_TRUE(pump_queue(f.s, f.a, f.t0, false, fx));
  const StreamKey key{1, 1};
  f.bind(id, key);
  ASSERT_TRUE(on_answer(f.s, f.t0, f.a, key, f.accept(id, 0)));
  auto plan = read_chunk(f.s, id);
  ASSERT_TRUE(plan);
  auto* req = std::get_if<ReadRequest>(&*plan);
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(req->lengths.size(), 3u);
  // A second batch while the first read is outstanding: nothing.
  auto busy = read_chunk(f.s, id);
  ASSERT_TRUE(busy);
  EXPECT_TRUE(std::holds_alternative<Idle>(*busy));
  auto bytes = fs::read_exact_at(*req->file, req->offset, req->lengths);
  const auto generation = req->generation;
  ASSERT_TRUE(apply_chunk_read(f.s, std::move(*req), std::move(*bytes)));
  f.s.in_flight.end_read(id, generation);
  auto full = read_chunk(f.s, id);
  ASSERT_TRUE(full);
  EXPECT_TRUE(std::holds_alternative<Idle>(*full));
  // Acknowledgements must stay between acked and sent: outside is a protocol fault.
  auto beyond = on_answer(f.s, f.t0, f.a, key, f.accept(id, 4 * chunk));
  ASSERT_TRUE(beyond);
  ASSERT_EQ(beyond->session_closes.size(), 1u);
  EXPECT_EQ(beyond->session_closes[0].code, ErrorCode::ProtocolViolation);
  ASSERT_TRUE(on_answer(f.s, f.t0, f.a, key, f.accept(id, 2 * chunk)));
  auto more = read_chunk(f.s, id);
  ASSERT_TRUE(more);
  ASSERT_TRUE(std::holds_alternative<ReadRequest>(*more));
  EXPECT_EQ(std::get<ReadRequest>(*more).lengths.size(), 2u);
  EXPECT_EQ(std::get<ReadRequest>(*more).offset, 3 * chunk);
}

TEST(SenderFlow, SourceChangedBeforeTheFirstAnswerIsCancelledAndReplaced) {
  SenderFixture f;
  const auto path = f.source("c.bin", 5000);
  const auto id = f.queued(f.a, path);
  f.connect(f.a, 1);
  Effects fx;
  ASSERT_TRUE(pump_queue(f.s, f.a, f.t0, false, fx));
  struct timeval tv[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimes(path.c_str(), tv), 0);
  f.bind(id, StreamKey{1, 1});
  auto got = on_answer(f.s, f.t0, f.a, StreamKey{1, 1}, f.accept(id, 0));
  ASSERT_TRUE(got);
  auto* c = first<ps::TransferCancel>(*got);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->code, ErrorCode::SourceChanged);
  EXPECT_EQ(f.row(id).state, OutgoingState::cancelled);
  ASSERT_EQ(got->sends.size(), 1u);  // the replacement, hashed again
  EXPECT_NE(got->sends[0].transfer_id, id);
  EXPECT_EQ(f.row(got->sends[0].transfer_id).state, OutgoingState::hashing);
}

// A source that its own create hashed is checked through its path again before any of
// it is sent: replaced by another file of the same size, or touched in place, after the
// create offered it or while it waited for a session, it is refused.
TEST(SenderFlow, ASourceChangedAfterItsCreateHashedItIsRefusedBeforeAnyData) {
  enum class Change { touched, replaced };
  struct Case {
    const char* name;
    bool connected_at_create;
    Change change;
  };
  const Case cases[] = {
      {"offered by the create, then touched", true, Change::touched},
      {"offered by the create, then replaced", true, Change::replaced},
      {"queued by the create, then touched", false, Change::touched},
      {"queued by the create, then replaced", false, Change::replaced},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SenderFixture f;
    f.s.inline_hash_limit = INLINE_HASH_LIMIT;
    const auto path = f.source("c.bin", 5000);
    if (c.connected_at_create) f.connect(f.a, 1);
    auto made = create(f.s, f.a, path);
    ASSERT_TRUE(made) << made.error().fmt();
    const auto id = made->first;
    ASSERT_TRUE(f.row(id).file_hash);
    struct timeval tv[2] = {{1000, 0}, {1000, 0}};
    if (c.change == Change::touched) {
      ASSERT_EQ(::utimes(path.c_str(), tv), 0);
    } else {
      // Another file of the same size takes the path, as an editor saving it does.
      const auto other = f.source("other.bin", 5000);
      ASSERT_EQ(::utimes(other.c_str(), tv), 0);
      ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
    }
    if (c.connected_at_create) {
      ASSERT_EQ(f.row(id).state, OutgoingState::offered);
      f.bind(id, StreamKey{1, 1});
      auto got = on_answer(f.s, f.t0, f.a, StreamKey{1, 1}, f.accept(id, 0));
      ASSERT_TRUE(got) << got.error().fmt();
      auto* cancel = first<ps::TransferCancel>(*got);
      ASSERT_NE(cancel, nullptr);
      EXPECT_EQ(cancel->code, ErrorCode::SourceChanged);
      EXPECT_EQ(data_messages(*got), 0u);
    } else {
      ASSERT_EQ(f.row(id).state, OutgoingState::queued);
      f.connect(f.a, 1);
      Effects fx;
      ASSERT_TRUE(pump_queue(f.s, f.a, f.t0, false, fx));
      for (const auto& o : fx.stream_offers) EXPECT_NE(o.transfer_id, id);
    }
    const auto row = f.row(id);
    EXPECT_EQ(row.state, OutgoingState::cancelled);
    EXPECT_EQ(row.reason_code, ErrorCode::SourceChanged);
    EXPECT_FALSE(f.s.in_flight.contains(id));
  }
}

// The runner's follow-up jobs act only on the offer they belong to.
TEST(SenderRunnerModel, LateHubAnswersAndRefusalsTouchOnlyTheirOwnOffer) {
  SenderFixture f;
  const auto id = f.queued(f.a, f.source("g.bin", 1000));
  f.connect(f.a, 1);
  Effects fx;
  ASSERT_TRUE(pump_queue(f.s, f.a, f.t0, false, fx));
  ASSERT_EQ(fx.stream_offers.size(), 1u);
  const auto old_gen = fx.stream_offers[0].generation;

  // 15: the peer already has a stream for it; the entry waits for the answer there.
  ASSERT_TRUE(end_stream(f.s, id, true, old_gen));
  EXPECT_TRUE(f.s.in_flight.contains(id));

  // Paused and resumed by the user before the hub answered: a new offer, a new generation.
  ASSERT_TRUE(pause(f.s, f.a, id));
  auto resumed = resume(f.s, f.t0, f.a, id);
  ASSERT_TRUE(resumed);
  ASSERT_EQ(resumed->stream_offers.size(), 1u);
  const auto new_gen = resumed->stream_offers[0].generation;
  ASSERT_NE(new_gen, old_gen);
  // The old offer's answers change nothing.
  ASSERT_TRUE(bind_offer(f.s, id, old_gen, StreamKey{1, 1}));
  EXPECT_FALSE(f.s.in_flight.find(id)->stream);
  ASSERT_TRUE(end_stream(f.s, id, false, old_gen));
  EXPECT_TRUE(f.s.in_flight.contains(id));
  EXPECT_EQ(f.row(id).state, OutgoingState::offered);
  // The new one binds.
  ASSERT_TRUE(bind_offer(f.s, id, new_gen, StreamKey{1, 3}));
  EXPECT_TRUE(f.s.in_flight.bound(StreamKey{1, 3}, id));
}

TEST(SenderRunnerModel, AnyOtherRefusalWithdrawsTheOfferAndAnUnansweredOfferIsSwept) {
  SenderFixture f;
  const auto id1 = f.queued(f.a, f.source("1.bin", 10));
  const auto id2 = f.queued(f.a, f.source("2.bin", 10));
  f.connect(f.a, 1, 1048576, 1);
  Effects fx;
  ASSERT_TRUE(pump_queue(f.s, f.a, f.t0, false, fx));
  ASSERT_EQ(fx.stream_offers.size(), 1u);
  const auto first_gen = fx.stream_offers[0].generation;
  const auto offered = fx.stream_offers[0].transfer_id;
  // No session with the peer (13): withdrawn; the slot frees for the next pump.
  ASSERT_TRUE(end_stream(f.s, offered, false, first_gen));
  EXPECT_FALSE(f.s.in_flight.contains(offered));
  EXPECT_EQ(f.row(offered).state, OutgoingState::queued);  // a probe that never ran: offered afresh

  Effects next;
  ASSERT_TRUE(pump_queue(f.s, f.a, f.t0, false, next));
  ASSERT_EQ(next.stream_offers.size(), 1u);
  // Never answered: 29 whole seconds are not enough, 30 are.
  auto early = sweep_offers(f.s, f.t0 + 29s);
  ASSERT_TRUE(early);
  EXPECT_EQ(f.s.in_flight.size(), 1u);
  auto late = sweep_offers(f.s, f.t0 + 30s);
  ASSERT_TRUE(late);
  // Swept and the peer pumped again in the same pass: one transfer is in flight again.
  EXPECT_EQ(late->stream_offers.size(), 1u);
  EXPECT_EQ(f.s.in_flight.size(), 1u);
  const auto states = std::multiset<OutgoingState>{f.row(id1).state, f.row(id2).state};
  EXPECT_EQ(states, (std::multiset<OutgoingState>{OutgoingState::queued, OutgoingState::offered}));
}

// A peer names a transfer id that belongs to our transfer to another peer.
TEST(SenderRunnerModel, AnotherPeersMessagesNeverReachOurTransfer) {
  SenderFixture f;
  const auto id = f.queued(f.a, f.source("p.bin", 1000));
  f.connect(f.a, 1);
  f.connect(f.b, 2);
  Effects fx;
  ASSERT_TRUE(pump_queue(f.s, f.a, f.t0, false, fx));
  const StreamKey b_stream{2, 1};
  auto answer = on_answer(f.s, f.t0, f.b, b_stream, f.accept(id, 0));
  ASSERT_TRUE(answer);
  EXPECT_FALSE(f.s.in_flight.find(id)->stream);
  ps::TransferCancel c{id, ErrorCode::Cancelled, std::nullopt};
  ASSERT_TRUE(on_peer_cancel(f.s, f.t0, f.b, b_stream, c));
  ASSERT_TRUE(on_receiver_pause(f.s, f.b, b_stream, id));
  ASSERT_TRUE(on_fin(f.s, f.t0, f.b, id));
  ASSERT_TRUE(on_peer_error(f.s, f.t0, f.b, b_stream, 5));
  EXPECT_EQ(f.row(id).state, OutgoingState::offered);
  EXPECT_TRUE(f.s.in_flight.contains(id));
  // The user's operations name the peer too: b's transfer with this id does not exist.
  auto expect_not_found = [](const EResult<Effects>& r) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::TransferNotFound);
  };
  expect_not_found(cancel(f.s, f.t0, f.b, id));
  expect_not_found(pause(f.s, f.b, id));
  expect_not_found(resume(f.s, f.t0, f.b, id));
  auto status = load_for_message(f.s, f.b, id);
  ASSERT_TRUE(status);
  EXPECT_FALSE(*status);
}

TEST(SenderControl, PeerCancelCodesDecideTheRowsEnd) {
  struct Case {
    const char* name;
    std::uint32_t code;
    OutgoingState want;
    int notice_kind;  // -1: none
  };
  const Case cases[] = {
      {"receiver lost it: offered afresh at once", ErrorCode::TransferNotFound, OutgoingState::offered, -1},
      {"quota: queued behind the back-off", ErrorCode::QuotaExceeded, OutgoingState::queued, -1},
      {"user cancelled", ErrorCode::Cancelled, OutgoingState::cancelled, 4},
      {"hash mismatch", ErrorCode::TransferHashMismatch, OutgoingState::failed, 5},
      {"outside the table", 4242, OutgoingState::failed, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SenderFixture f;
    const auto id = f.queued(f.a, f.source("x.bin", 100));
    f.connect(f.a, 1);
    Effects fx;
    ASSERT_TRUE(pump_queue(f.s, f.a, f.t0, false, fx));
    ps::TransferCancel msg{id, c.code, std::nullopt};
    auto got = on_peer_cancel(f.s, f.t0, f.a, std::nullopt, msg);
    ASSERT_TRUE(got);
    auto row = f.row(id);
    EXPECT_EQ(row.state, c.want);
    if (c.notice_kind >= 0) {
      ASSERT_EQ(got->notices.size(), 1u);
      EXPECT_EQ(got->notices[0].kind, c.notice_kind);
      EXPECT_EQ(row.reason_code, c.code);
    }
    if (c.code == ErrorCode::QuotaExceeded) {
      EXPECT_TRUE(f.s.peer_backoff.find(f.a)->retry_at);
    }
  }
}

TEST(SenderRecovery, LostSessionPausesAndResyncOffersAgainWithTheOffsetKept) {
  SenderFixture f;
  const std::uint64_t chunk = 65504;
  const auto id = f.queued(f.a, f.source("r.bin", 4 * chunk));
  f.connect(f.a, 1, 65536);
  Effects fx;
  ASSERT_TRUE(pump_queue(f.s, f.a, f.t0, false, fx));
  f.bind(id, StreamKey{1, 1});
  ASSERT_TRUE(on_answer(f.s, f.t0, f.a, StreamKey{1, 1}, f.accept(id, 0)));
  f.s.in_flight.find(id)->sent_offset = 3 * chunk;  // as if three chunks went out
  ASSERT_TRUE(on_answer(f.s, f.t0, f.a, StreamKey{1, 1}, f.accept(id, 2 * chunk)));
  ASSERT_TRUE(session_lost(f.s, f.a, 1, {id}));
  EXPECT_EQ(f.row(id).state, OutgoingState::paused);
  EXPECT_EQ(f.row(id).acked_offset, 2 * chunk);
  EXPECT_FALSE(f.s.peer_sessions.limits(f.a));

  auto resync = resync_peer(f.s, f.a, f.t0, {});
  ASSERT_TRUE(resync);
  ASSERT_EQ(resync->offers.size(), 1u);
  EXPECT_TRUE(resync->offers[0].resume);
  EXPECT_EQ(resync->offers[0].chunk_size, chunk);
  EXPECT_EQ(f.row(id).acked_offset, 2 * chunk);
  // A transfer with a live stream elsewhere is left alone.
  ASSERT_TRUE(session_lost(f.s, f.a, 1, {id}));
  auto skipped = resync_peer(f.s, f.a, f.t0, {id});
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(skipped->offers.empty());
}

TEST(SenderRecovery, APeerThatNoLongerTrustsUsEndsTheOpenTransfersInsteadOfPausingThem) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> ended_by_peer;
    OutgoingState want;
  };
  const Case cases[] = {
      {"the link broke", std::nullopt, OutgoingState::paused},
      {"the peer ended it for another reason", std::uint32_t{ErrorCode::Timeout}, OutgoingState::paused},
      {"the peer revoked us (101)", std::uint32_t{ErrorCode::PeerNotTrusted}, OutgoingState::failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SenderFixture f;
    const auto id = f.queued(f.a, f.source("r.bin", 4 * 65504));
    f.connect(f.a, 1, 65536);
    Effects fx;
    ASSERT_TRUE(pump_queue(f.s, f.a, f.t0, false, fx));
    f.bind(id, StreamKey{1, 1});
    ASSERT_TRUE(on_answer(f.s, f.t0, f.a, StreamKey{1, 1}, f.accept(id, 0)));
    auto lost = session_lost(f.s, f.a, 1, {id}, c.ended_by_peer);
    ASSERT_TRUE(lost);
    EXPECT_EQ(f.row(id).state, c.want);
    if (c.want == OutgoingState::failed) {
      EXPECT_EQ(f.row(id).reason_code, std::uint32_t{ErrorCode::PeerNotTrusted});
      ASSERT_EQ(lost->notices.size(), 1u);
      EXPECT_EQ(lost->notices[0].kind, 5);
    } else {
      EXPECT_TRUE(lost->notices.empty());
    }
  }
}

TEST(SenderRecovery, RecentCancellationsAreToldAgain) {
  SenderFixture f;
  const auto recent = f.queued(f.a, f.source("1.bin", 10));
  const auto old = f.queued(f.a, f.source("2.bin", 10));
  ASSERT_TRUE(cancel(f.s, f.t0, f.a, old));
  f.clock->ms += 2 * 3600 * 1000;
  ASSERT_TRUE(cancel(f.s, f.t0, f.a, recent));
  f.clock->ms += 23 * 3600 * 1000;  // recent: 23 h ago; old: 25 h ago
  auto r = resync_peer(f.s, f.a, f.t0, {});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->cancels.size(), 1u);
  EXPECT_EQ(r->cancels[0].first, recent);
  EXPECT_EQ(r->cancels[0].second, ErrorCode::Cancelled);
}

}  // namespace
}  // namespace vantor::transfer::sender::testing

namespace vantor::transfer::sender::testing {
namespace {

// With a staging directory, only regular files below it are sent, and the path the
// check resolved is the one kept: a link swapped into a component later does not lead
// the reads out of the directory.
TEST(SenderStaging, OnlyFilesBelowTheStagingDirectoryAndNoLinkSwappedInLater) {
  SenderFixture f;
  const auto staging = f.files.path / "outgoing";
  const auto elsewhere = f.files.path / "elsewhere";
  ASSERT_EQ(::mkdir(staging.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((staging / "sub").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  write_file(staging / "sub" / "a.bin", "inside");
  write_file(elsewhere / "a.bin", "outside");
  apply_settings(f.s, SenderSettings{staging.string(), false});

  struct Case {
    const char* name;
    std::filesystem::path path;
    std::string_view reason;
  };
  const Case refused[] = {
      {"outside", elsewhere / "a.bin", "not below the staging directory"},
      {"the directory itself", staging, "not below the staging directory"},
      {"a directory below it", staging / "sub", "not a regular file"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = create(f.s, f.a, c.path.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::SourceUnusable);
    EXPECT_EQ(r.error().text(), c.reason);
  }

  auto made = create(f.s, f.a, (staging / "sub" / ".." / "sub" / "a.bin").string());
  ASSERT_TRUE(made) << made.error().fmt();
  const auto stored = f.row(made->first).source_path;
  EXPECT_EQ(stored, (std::filesystem::canonical(staging) / "sub" / "a.bin").string());
  EXPECT_TRUE(std::holds_alternative<fs::HashSuccess>(fs::hash_source(*f.s.file_hook, staging, stored)));

  // "sub" becomes a link to a directory outside: the stored path no longer opens.
  ASSERT_EQ(::rename((staging / "sub").c_str(), (staging / "sub.old").c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), (staging / "sub").c_str()), 0);
  auto swapped = f.s.file_hook->open_source(staging, stored);
  EXPECT_FALSE(swapped);
  EXPECT_TRUE(std::holds_alternative<fs::HashFailure>(fs::hash_source(*f.s.file_hook, staging, stored)));
}

}  // namespace
}  // namespace vantor::transfer::sender::testing

namespace vantor::transfer::sender::testing {
namespace {

TEST(SenderFlow, ASourceThatShrinksWhileSentIsReplacedOnceOnly) {
  SenderFixture f;
  const std::uint64_t chunk = 65504;
  const auto path = f.source("s.bin", 8 * chunk);
  const auto id = f.queued(f.a, path);
  f.connect(f.a, 1, 65536);
  Effects fx;
  ASSERT_TRUE(pump_queue(f.s, f.a, f.t0, false, fx));
  f.bind(id, StreamKey{1, 1});
  ASSERT_TRUE(on_answer(f.s, f.t0, f.a, StreamKey{1, 1}, f.accept(id, 0)));
  ASSERT_EQ(::truncate(path.c_str(), 100), 0);
  auto plan = read_chunk(f.s, id);
  ASSERT_TRUE(plan);
  auto& req = std::get<ReadRequest>(*plan);
  auto failed = apply_chunk_read(f.s, std::move(req), std::nullopt);
  ASSERT_TRUE(failed);
  auto* c = first<ps::TransferCancel>(*failed);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->code, ErrorCode::SourceChanged);
  EXPECT_EQ(f.row(id).state, OutgoingState::cancelled);
  ASSERT_EQ(failed->sends.size(), 1u);
  const auto replacement = failed->sends[0].transfer_id;
  EXPECT_TRUE(f.s.replaced.count(replacement));

  // The replacement's own source changes while it is sent: no further replacement.
  auto outcome = fs::hash_source(*f.s.file_hook, std::nullopt, path);
  ASSERT_TRUE(finish_hashing(f.s, f.t0, replacement, std::move(outcome)));
  ASSERT_EQ(f.row(replacement).state, OutgoingState::offered);
  f.bind(replacement, StreamKey{1, 3});
  ASSERT_TRUE(on_answer(f.s, f.t0, f.a, StreamKey{1, 3}, f.accept(replacement, 0)));
  ASSERT_EQ(::truncate(path.c_str(), 50), 0);
  auto again = read_chunk(f.s, replacement);
  ASSERT_TRUE(again);
  auto& req2 = std::get<ReadRequest>(*again);
  auto second = apply_chunk_read(f.s, std::move(req2), std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_EQ(f.row(replacement).state, OutgoingState::cancelled);
  EXPECT_TRUE(second->sends.empty());
}

TEST(SenderRecovery, ExpiryFailsStaleRowsAndRetentionKeepsTheNewest) {
  SenderFixture f;
  const auto live = f.queued(f.a, f.source("1.bin", 10));
  f.clock->ms += store::TRANSFER_EXPIRY_MS;  // `live` is now due
  const auto fresh = f.queued(f.a, f.source("2.bin", 10));
  ASSERT_TRUE(expire(f.s));
  EXPECT_EQ(f.row(live).state, OutgoingState::failed);
  EXPECT_EQ(f.row(live).reason_code, ErrorCode::TransferExpired);
  EXPECT_EQ(f.row(fresh).state, OutgoingState::queued);
  // The failed row itself goes one expiry period after its failure.
  f.clock->ms += store::TRANSFER_EXPIRY_MS;
  f.s.touched->take();
  ASSERT_TRUE(expire(f.s));
  auto gone = load(f.s, live);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_TRUE(f.s.touched->take().outgoing.count(live));  // the reconcile pass forgets it
}

TEST(SenderRecovery, RetentionDropsTheOldestEndedRowsBeyondTheCap) {
  SenderFixture f;
  const auto path = f.source("r.bin", 1);
  std::vector<TransferId> ids;
  for (std::size_t i = 0; i < RETAIN_ENDED_PER_PEER + 3; ++i) {
    auto made = create(f.s, f.a, path);
    ASSERT_TRUE(made);
    ASSERT_TRUE(cancel(f.s, f.t0, f.a, made->first));
    ids.push_back(made->first);
    f.clock->ms += 1;
  }
  ASSERT_TRUE(expire(f.s));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto r = load(f.s, ids[i]);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->has_value(), i >= 3) << i;
  }
}

}  // namespace
}  // namespace vantor::transfer::sender::testing

namespace vantor::transfer::sender::testing {
namespace {

TEST(SenderRecovery, AfterARestartNothingIsInFlightAndHashingStartsAgain) {
  SenderFixture f;
  auto hashing = create(f.s, f.a, f.source("h.bin", 10));
  ASSERT_TRUE(hashing);
  const auto sending = f.queued(f.a, f.source("s.bin", 100000));
  f.connect(f.a, 1);
  Effects fx;
  ASSERT_TRUE(pump_queue(f.s, f.a, f.t0, false, fx));
  f.bind(sending, StreamKey{1, 1});
  ASSERT_TRUE(on_answer(f.s, f.t0, f.a, StreamKey{1, 1}, f.accept(sending, 0)));
  ASSERT_EQ(f.row(sending).state, OutgoingState::sending);

  // A new process: empty memory, the same rows.
  SenderState fresh(f.s.db, f.clock, transfer::engine::never_crash(), fs::os_file_hook());
  auto rec = reconcile_at_start(fresh);
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->sends.size(), 1u);
  EXPECT_EQ(rec->sends[0].transfer_id, hashing->first);
  EXPECT_EQ(f.row(sending).state, OutgoingState::paused);
  EXPECT_EQ(f.row(hashing->first).state, OutgoingState::hashing);
  // The interrupted row is offered again, offset kept, once the peer is there.
  PeerLimits l;
  fresh.peer_sessions.register_session(f.a, 9, l);
  Effects again;
  ASSERT_TRUE(pump_queue(fresh, f.a, f.t0, false, again));
  ASSERT_EQ(again.stream_offers.size(), 1u);
  EXPECT_EQ(again.stream_offers[0].transfer_id, sending);
  EXPECT_TRUE(again.stream_offers[0].resume);
}

}  // namespace
}  // namespace vantor::transfer::sender::testing

namespace vantor::transfer::sender::testing {
namespace {

// A stream task whose job state.db refused: the transfer leaves flight, the receiver
// hears that the sender paused, and once writes work again the settling pass offers it
// anew from the acknowledged offset, and records a hash outcome that was refused.
TEST(SenderSettle, AStreamLeftAfterARefusedWriteIsOfferedAgainAndAHashOutcomeRecorded) {
  SenderFixture f;
  const std::uint64_t chunk = 65504;
  const auto id = f.queued(f.a, f.source("s.bin", 4 * chunk));
  f.connect(f.a, 1, 65536);
  Effects fx;
  ASSERT_TRUE(pump_queue(f.s, f.a, f.t0, false, fx));
  f.bind(id, StreamKey{1, 1});
  ASSERT_TRUE(on_answer(f.s, f.t0, f.a, StreamKey{1, 1}, f.accept(id, 0)));
  f.s.in_flight.find(id)->sent_offset = 2 * chunk;  // as if two chunks went out
  ASSERT_TRUE(on_answer(f.s, f.t0, f.a, StreamKey{1, 1}, f.accept(id, chunk)));
  const auto generation = f.s.in_flight.find(id)->generation;
  // The row's move to paused is refused too.
  {
    auto held = f.s.db.lock();
    ASSERT_TRUE((**held).connection.exec_batch("PRAGMA query_only = ON"));
  }
  auto left = abandon_stream(f.s, id, generation);
  ASSERT_TRUE(left) << left.error().fmt();
  EXPECT_FALSE(f.s.in_flight.contains(id));
  ASSERT_EQ(left->outbox.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ps::TransferPause>(left->outbox[0].message));
  EXPECT_TRUE(left->outbox[0].end_stream);
  EXPECT_EQ(f.row(id).state, OutgoingState::sending);
  // A source hashed meanwhile whose outcome could not be recorded.
  {
    auto held = f.s.db.lock();
    ASSERT_TRUE((**held).connection.exec_batch("PRAGMA query_only = OFF"));
  }
  const auto path = f.source("h.bin", 1000);
  auto made = create(f.s, f.a, path);
  ASSERT_TRUE(made);
  const auto hashed = made->first;
  ASSERT_EQ(f.row(hashed).state, OutgoingState::hashing);
  std::vector<HashedSource> unrecorded;
  unrecorded.push_back(HashedSource{hashed, fs::hash_source(*f.s.file_hook, std::nullopt, path)});

  auto settled = settle_undriven(f.s, f.t0, std::move(unrecorded));
  ASSERT_TRUE(settled) << settled.error().fmt();
  EXPECT_NE(f.row(hashed).state, OutgoingState::hashing);
  EXPECT_EQ(f.row(id).state, OutgoingState::offered);
  EXPECT_EQ(f.row(id).acked_offset, chunk);
  bool offered_again = false;
  for (const auto& o : settled->stream_offers) offered_again |= o.transfer_id == id && o.resume;
  EXPECT_TRUE(offered_again) << "the transfer was not offered again";
  // Only a stream of the entry's own generation is left.
  ASSERT_TRUE(f.s.in_flight.contains(id));
  auto stale = abandon_stream(f.s, id, generation);
  ASSERT_TRUE(stale);
  EXPECT_TRUE(stale->outbox.empty());
  EXPECT_TRUE(f.s.in_flight.contains(id));
}

}  // namespace
}  // namespace vantor::transfer::sender::testing
