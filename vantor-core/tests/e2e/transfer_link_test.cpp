// Two engines' transfer stacks (session hub, transfer engine, sender, receiver, file
// layer, real state.db files) joined over loopback QUIC or through a loopback relay.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>

#include <boost/asio/co_spawn.hpp>

#include "links.hpp"
#include "state/command_output.hpp"
#include "stores/store_fixture.hpp"
#include "transfer/engine.hpp"
#include "transfer/receiver.hpp"
#include "transfer/store_jobs.hpp"
#include "xferjobs/lose_batch_hook.hpp"

namespace vantor::e2e {
namespace {

namespace asio = boost::asio;
namespace hub = session::hub;
namespace te = transfer::engine;
namespace ps = protocol::session;
using namespace std::chrono_literals;
using vantor::testing::b3sum;
using protocol::api::TransferDirection;
using protocol::api::TransferRecord;
using protocol::api::TransferState;

enum class Link { direct, relayed };

std::string pattern(std::size_t n, std::uint8_t seed) {
  std::string s(n, '\0');
  std::uint32_t x = 0x9e3779b9u * (seed + 1u);
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xFF);
  }
  return s;
}

// Free space as the test says.
class FakeSpace final : public te::FreeSpaceProbe {
 public:
  Result<std::uint64_t, IoError> available(const std::string&) const override { return bytes.load(); }
  mutable std::atomic<std::uint64_t> bytes{std::uint64_t{1} << 40};
};

// Where a test holds the pump of one side. `held`: the first message it picks is kept
// back and handed on right after the first later message that `then` picks, so the
// engine meets the two in that order. `stop_after_data`: after its first run of DATA the
// pump takes nothing more until `go` is answered.
struct PumpSeam {
  explicit PumpSeam(const rt::Executor& ex) {
    auto [r, a] = rt::oneshot<bool>(ex);
    go = std::move(r);
    gate = std::move(a);
  }
  std::function<bool(const hub::ev::Message&)> held, then;
  bool stop_after_data = false;
  rt::Reply<bool> go;
  rt::Answer<bool> gate;
  std::optional<hub::SessionEvent> kept;
  std::atomic<bool> swapped{false};  // both handed on, in the test's order
  std::atomic<bool> stopped{false};
};

bool picks(const std::function<bool(const hub::ev::Message&)>& f, const hub::SessionEvent& ev) {
  const auto* m = std::get_if<hub::ev::Message>(&ev);
  return f && m && f(*m);
}

// One engine: its hub, its state.db, its folders and its transfer engine, with the
// pump that hands the hub's events to the transfer engine one at a time.
struct Side {
  Side(rt::Runtime& rt, std::string id, std::uint8_t key, const std::string& other_id, std::uint8_t other_key,
       std::string accept_mode, te::CrashHookPtr crash = nullptr)
      : seam(std::make_shared<PumpSeam>(rt.executor())), device(rt, id, key, {}, slot) {
    ::mkdir((folder.path / "incoming").c_str(), 0700);
    ::mkdir((folder.path / "outgoing").c_str(), 0700);
    db.exec("INSERT INTO peers (peer_id, static_public, display_name, status, paired_at, accept_mode) VALUES ('" +
            other_id + "', x'" + std::string(64, "0123456789abcdef"[other_key & 0xF]) + "', 'other', 'trusted', 1, '" +
            accept_mode + "')");
    state.emplace(std::move(db.db));
    te::StartHandles h(*state);
    h.hub = device.hub.handle;
    h.clock = te::system_clock();
    h.crash_points = crash ? std::move(crash) : te::never_crash();
    h.file_hook = transfer::fs::os_file_hook();
    h.free_space = space;
    h.incoming_dir = (folder.path / "incoming").string();
    h.min_free_space_margin = 0;
    auto started = te::start(rt, std::move(h), te::StartSettings{});
    engine = started.engine;
    notices = std::move(started.notices);
    slot->fill(te::resync_hook(engine));
    std::weak_ptr<te::TransferEngine> weak = engine;
    asio::co_spawn(rt.executor(), pump(std::move(device.hub.events), weak, seam), rt.supervised("test_pump"));
  }

  static asio::awaitable<void> pump(rt::Receiver<hub::SessionEvent> events, std::weak_ptr<te::TransferEngine> weak,
                                    std::shared_ptr<PumpSeam> seam) {
    // Ends once the hub is gone and what it queued is taken. Queued DATA goes in runs,
    // as in the engine's own pump.
    std::optional<hub::SessionEvent> next;
    for (;;) {
      std::optional<hub::SessionEvent> ev = std::move(next);
      next.reset();
      if (!ev) {
        auto got = co_await events.receive();
        if (!got) co_return;
        ev = std::move(got);
      }
      auto e = weak.lock();
      if (!e) continue;
      if (te::is_stream_data(*ev)) {
        auto run = te::take_data_run(std::move(*ev), events, next);
        co_await te::on_data_run(e, std::move(run));
        if (seam->stop_after_data && !seam->stopped.exchange(true)) (void)co_await seam->gate.get();
        continue;
      }
      if (!seam->kept && !seam->swapped && picks(seam->held, *ev)) {
        seam->kept = std::move(*ev);
        continue;
      }
      const bool then = seam->kept && picks(seam->then, *ev);
      co_await te::on_session_event(e, std::move(*ev));
      if (then) {
        auto kept = std::move(*seam->kept);
        seam->kept.reset();
        co_await te::on_session_event(e, std::move(kept));
        seam->swapped = true;
      }
    }
  }

  void stop(rt::Runtime& rt) {
    device.stop(rt);
    engine.reset();
  }

  std::vector<TransferRecord> records(rt::Runtime& rt) {
    auto all = rt::block_on(rt, te::list_all(engine));
    EXPECT_TRUE(all) << (all ? "" : all.error().fmt());
    return all ? *all : std::vector<TransferRecord>{};
  }
  std::optional<TransferRecord> record(rt::Runtime& rt, const transfer::engine::Id16& id, TransferDirection dir) {
    for (auto& r : records(rt))
      if (r.transfer_id == id && r.direction == dir) return r;
    return std::nullopt;
  }

  std::shared_ptr<hub::TransferSlot> slot = std::make_shared<hub::TransferSlot>();
  std::shared_ptr<PumpSeam> seam;
  std::shared_ptr<FakeSpace> space = std::make_shared<FakeSpace>();
  session::testing::Device device;
  ::vantor::testing::StoreDb db;
  std::optional<::vantor::store::StateDb> state;  // the engine's, shared
  ::vantor::testing::TempDir folder;
  te::EnginePtr engine;
  rt::Receiver<te::TransferNotice> notices;
};

const std::string ID_A(32, 'a');
const std::string ID_B(32, 'b');

struct Pair {
  // `crash_a`: the sending side's crash hook, when a test needs one.
  explicit Pair(std::string accept_mode = "auto", te::CrashHookPtr crash_a = nullptr)
      : a(rt, ID_A, 1, ID_B, 2, accept_mode, std::move(crash_a)), b(rt, ID_B, 2, ID_A, 1, accept_mode) {
    a.device.trust(b.device);
    b.device.trust(a.device);
  }
  ~Pair() {
    a.stop(rt);
    b.stop(rt);
  }
  rt::Runtime rt{4, 4};
  rt::Semaphore permits{rt.executor(), 4};
  Side a, b;

  bool connect(Link link) {
    Attempt attempt;
    if (link == Link::direct) {
      if (!direct) direct.emplace(rt);
      attempt = direct->dial(a.device, b.device, permits);
    } else {
      if (!relayed) {
        relayed.emplace(rt);
        if (!relayed->registered()) return false;
      }
      attempt = relayed->dial(a.device, b.device, permits);
    }
    return attempt.accepted && attempt.dial && *attempt.dial && **attempt.dial;
  }

  te::Id16 send(Side& from, const std::string& to, const std::filesystem::path& src) {
    auto id = rt::block_on(rt, te::send(from.engine, to, src.string()));
    EXPECT_TRUE(id) << (id ? "" : id.error().fmt());
    return id ? *id : te::Id16{};
  }

  // Both sides completed; the received file has every byte of the source.
  void expect_delivered(Side& from, Side& to, const te::Id16& id, const std::filesystem::path& src,
                        std::chrono::seconds limit = 30s) {
    std::optional<TransferRecord> in;
    ASSERT_TRUE(eventually(
        [&] {
          in = to.record(rt, id, TransferDirection::incoming);
          auto out = from.record(rt, id, TransferDirection::outgoing);
          return in && out && in->state == TransferState::completed && out->state == TransferState::completed;
        },
        limit));
    ASSERT_TRUE(in->path);
    EXPECT_EQ(::vantor::testing::file_difference(*in->path, src), "");
    const auto want = b3sum(src);
    if (want.empty()) {
      std::fprintf(stderr, "b3sum is not installed (scripts/setup): its digest comparison is skipped\n");
    } else {
      EXPECT_EQ(b3sum(*in->path), want);
    }
  }

  std::optional<DirectLink> direct;
  std::optional<RelayedLink> relayed;
};

class TransferLink : public ::testing::TestWithParam<Link> {};

TEST_P(TransferLink, AFileEachWay) {
  Pair p;
  ASSERT_TRUE(p.connect(GetParam()));
  const auto src_a = p.a.folder.path / "outgoing" / "from-a.bin";
  const auto src_b = p.b.folder.path / "outgoing" / "from-b.bin";
  ::vantor::testing::write_file(src_a, pattern(3 * 1048576 + 123, 1));
  ::vantor::testing::write_file(src_b, pattern(700000, 2));
  const auto id_a = p.send(p.a, ID_B, src_a);
  const auto id_b = p.send(p.b, ID_A, src_b);
  p.expect_delivered(p.a, p.b, id_a, src_a);
  p.expect_delivered(p.b, p.a, id_b, src_b);
}

INSTANTIATE_TEST_SUITE_P(Links, TransferLink, ::testing::Values(Link::direct, Link::relayed));

TEST(TransferLinkDirect, ResumesFromTheLastAcknowledgedOffsetAfterACut) {
  Pair p;
  ASSERT_TRUE(p.connect(Link::direct));
  const auto src = p.a.folder.path / "outgoing" / "big.bin";
  const std::size_t size = 96 * 1048576;
  ::vantor::testing::write_file(src, pattern(size, 3));
  const auto id = p.send(p.a, ID_B, src);
  std::uint64_t at_cut = 0;
  ASSERT_TRUE(eventually(
      [&] {
        auto out = p.a.record(p.rt, id, TransferDirection::outgoing);
        at_cut = out ? out->offset : 0;
        return at_cut > 0;
      },
      30s));
  p.a.device.hub.handle.close_peer(ID_B, 0);
  ASSERT_LT(at_cut, size) << "the transfer ended before the cut";
  ASSERT_TRUE(eventually([&] {
    auto out = p.a.record(p.rt, id, TransferDirection::outgoing);
    return out && out->state == TransferState::paused;
  }));
  const auto paused_at = p.a.record(p.rt, id, TransferDirection::outgoing)->offset;
  EXPECT_GE(paused_at, at_cut);

  ASSERT_TRUE(p.connect(Link::direct));
  // Never back to 0: the re-offer continues from what the receiver made durable.
  std::uint64_t lowest = paused_at;
  ASSERT_TRUE(eventually(
      [&] {
        auto out = p.a.record(p.rt, id, TransferDirection::outgoing);
        if (!out) return false;
        lowest = std::min(lowest, out->offset);
        return out->state == TransferState::completed;
      },
      60s));
  EXPECT_GE(lowest, paused_at);
  p.expect_delivered(p.a, p.b, id, src);
}

// The sender's acknowledgement of the whole file is lost with its write, and its
// state.db goes on refusing writes for a while: the receiver holds the file and waits for
// FIN. Once writes work again, the settling pass sends the FIN that was lost, and the
// file arrives as it would have.
TEST(TransferLinkDirect, AFinLostWithARefusedWriteIsSentOnceWritesWorkAgain) {
  using ::vantor::testing::AfterLoss;
  using ::vantor::testing::LoseBatchAt;
  auto hook = std::make_shared<LoseBatchAt>(engine::CrashPoint::BeforeFin, AfterLoss::writes_refused);
  Pair p("auto", hook);
  hook->db = *p.a.state;
  hook->armed = true;
  ASSERT_TRUE(p.connect(Link::direct));
  const auto src = p.a.folder.path / "outgoing" / "whole.bin";
  ::vantor::testing::write_file(src, pattern(300000, 6));
  const auto id = p.send(p.a, ID_B, src);
  ASSERT_TRUE(eventually([&] { return !hook->armed; })) << "the whole file was never acknowledged";
  // The engine meets the refusal at its next write.
  const auto late = p.a.folder.path / "outgoing" / "late.bin";
  ::vantor::testing::write_file(late, pattern(5000, 7));
  EXPECT_FALSE(rt::block_on(p.rt, te::send(p.a.engine, ID_B, late.string()))) << "state.db took a write it refuses";
  hook->let_writes_through();
  p.expect_delivered(p.a, p.b, id, src);
}

TEST(TransferLinkDirect, AskModeWaitsForTheReceiversUser) {
  Pair p("ask");
  ASSERT_TRUE(p.connect(Link::direct));
  const auto src = p.a.folder.path / "outgoing" / "ask.bin";
  ::vantor::testing::write_file(src, pattern(200000, 4));
  const auto id = p.send(p.a, ID_B, src);
  ASSERT_TRUE(eventually([&] {
    auto out = p.a.record(p.rt, id, TransferDirection::outgoing);
    return out && out->state == TransferState::pending_accept;
  }));
  auto accept = [id](transfer::receiver::ReceiverState& r) {
    return transfer::receiver::accept(r, ID_A, id, std::nullopt);
  };
  auto fx = rt::block_on(p.rt, te::run_receiver_job(p.rt, p.b.engine->store, std::move(accept)));
  ASSERT_TRUE(fx) << fx.error().fmt();
  p.b.engine->events.send(std::move(*fx));
  p.expect_delivered(p.a, p.b, id, src);
}

TEST(TransferLinkDirect, EitherSideCancels) {
  Pair p;
  ASSERT_TRUE(p.connect(Link::direct));
  const auto src = p.a.folder.path / "outgoing" / "c.bin";
  ::vantor::testing::write_file(src, pattern(64 * 1048576, 5));
  const auto by_sender = p.send(p.a, ID_B, src);
  ASSERT_TRUE(rt::block_on(p.rt, te::cancel(p.a.engine, ID_B, by_sender, TransferDirection::outgoing)));
  ASSERT_TRUE(eventually([&] {
    auto out = p.a.record(p.rt, by_sender, TransferDirection::outgoing);
    return out && out->state == TransferState::cancelled;
  }));

  const auto by_receiver = p.send(p.a, ID_B, src);
  ASSERT_TRUE(eventually([&] { return p.b.record(p.rt, by_receiver, TransferDirection::incoming).has_value(); }, 30s));
  ASSERT_TRUE(rt::block_on(p.rt, te::cancel(p.b.engine, ID_A, by_receiver, TransferDirection::incoming)));
  ASSERT_TRUE(eventually([&] {
    auto out = p.a.record(p.rt, by_receiver, TransferDirection::outgoing);
    return out && out->state == TransferState::cancelled && out->reason_code == 205u;
  }));
}

TEST(TransferLinkDirect, PauseAndResumeByEitherSide) {
  Pair p;
  ASSERT_TRUE(p.connect(Link::direct));
  const auto src = p.a.folder.path / "outgoing" / "p.bin";
  const std::size_t size = 96 * 1048576;
  ::vantor::testing::write_file(src, pattern(size, 7));
  const auto id = p.send(p.a, ID_B, src);
  auto out_state = [&] { return p.a.record(p.rt, id, TransferDirection::outgoing); };
  ASSERT_TRUE(eventually([&] {
    auto out = out_state();
    return out && out->offset > 0;
  }, 30s));

  // The sender's user.
  ASSERT_TRUE(rt::block_on(p.rt, te::pause(p.a.engine, ID_B, id, TransferDirection::outgoing)));
  ASSERT_TRUE(eventually([&] {
    auto in = p.b.record(p.rt, id, TransferDirection::incoming);
    return in && in->state == TransferState::paused && in->sender_paused == true;
  }));
  ASSERT_NE(out_state()->state, TransferState::completed) << "finished before the pause";
  EXPECT_EQ(out_state()->state, TransferState::paused);
  // Paused by the sender: the receiver's user cannot lift it.
  auto not_theirs = rt::block_on(p.rt, te::resume(p.b.engine, ID_A, id, TransferDirection::incoming));
  ASSERT_FALSE(not_theirs);
  EXPECT_EQ(not_theirs.error().kind(), ::vantor::engine::EngineError::Kind::NotAllowed);
  EXPECT_EQ(not_theirs.error().text(), "not paused by the receiver");
  ASSERT_TRUE(rt::block_on(p.rt, te::resume(p.a.engine, ID_B, id, TransferDirection::outgoing)));
  ASSERT_TRUE(eventually([&] {
    auto out = out_state();
    return out && out->state == TransferState::sending;
  }));

  // The receiver's user.
  ASSERT_TRUE(rt::block_on(p.rt, te::pause(p.b.engine, ID_A, id, TransferDirection::incoming)));
  ASSERT_TRUE(eventually([&] {
    auto out = out_state();
    return out && out->state == TransferState::paused && out->receiver_paused == true;
  }));
  ASSERT_TRUE(rt::block_on(p.rt, te::resume(p.b.engine, ID_A, id, TransferDirection::incoming)));
  p.expect_delivered(p.a, p.b, id, src, 60s);
}

// The receiver's user pauses while data flows and resumes at once; its RESUME reaches
// the sender before the PAUSE that went on the data stream (as it may from another
// session). The receiver takes no more messages after its first data until both are out,
// so the file is still on its way.
TEST(TransferLinkDirect, AResumeThatOvertakesTheReceiversPauseStillDelivers) {
  Pair p;
  p.b.seam->stop_after_data = true;
  p.a.seam->held = [](const hub::ev::Message& m) {
    return m.stream_id != 0 && std::holds_alternative<ps::TransferPause>(m.message);
  };
  p.a.seam->then = [](const hub::ev::Message& m) { return std::holds_alternative<ps::TransferResume>(m.message); };
  ASSERT_TRUE(p.connect(Link::direct));
  const auto src = p.a.folder.path / "outgoing" / "o.bin";
  ::vantor::testing::write_file(src, pattern(3 * 1048576 + 77, 9));
  const auto id = p.send(p.a, ID_B, src);
  ASSERT_TRUE(eventually([&] { return p.b.seam->stopped.load(); }));
  auto in = p.b.record(p.rt, id, TransferDirection::incoming);
  ASSERT_TRUE(in && in->state == TransferState::receiving);

  ASSERT_TRUE(rt::block_on(p.rt, te::pause(p.b.engine, ID_A, id, TransferDirection::incoming)));
  ASSERT_TRUE(rt::block_on(p.rt, te::resume(p.b.engine, ID_A, id, TransferDirection::incoming)));
  ASSERT_TRUE(eventually([&] { return p.a.seam->swapped.load(); })) << "the sender did not meet both";
  p.b.seam->go.send(true);
  p.expect_delivered(p.a, p.b, id, src);
}

TEST(TransferLinkDirect, AReceiverWithoutSpaceRefusesAndTheSenderEndsTheTransfer) {
  Pair p;
  p.b.space->bytes = 1000;
  ASSERT_TRUE(p.connect(Link::direct));
  const auto src = p.a.folder.path / "outgoing" / "s.bin";
  ::vantor::testing::write_file(src, pattern(200000, 8));
  const auto id = p.send(p.a, ID_B, src);
  ASSERT_TRUE(eventually([&] {
    auto out = p.a.record(p.rt, id, TransferDirection::outgoing);
    return out && out->state == TransferState::cancelled && out->reason_code == 300u;
  }));
  auto notice = rt::block_on(p.rt, [&]() -> asio::awaitable<std::optional<te::TransferNotice>> {
    co_return co_await p.a.notices.receive();
  }());
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->kind, te::TransferNotice::Cancelled);
  EXPECT_EQ(notice->code, 300u);
}

// A peer whose incoming transfer id equals one of our outgoing ids reaches only its
// own incoming row: our outgoing transfer stays as it was.
TEST(TransferLinkDirect, AnIncomingIdNeverReachesAnOutgoingTransfer) {
  Pair p("ask");
  ASSERT_TRUE(p.connect(Link::direct));
  const auto src = p.a.folder.path / "outgoing" / "r.bin";
  ::vantor::testing::write_file(src, pattern(1000, 6));
  const auto id = p.send(p.a, ID_B, src);
  ASSERT_TRUE(eventually([&] {
    auto out = p.a.record(p.rt, id, TransferDirection::outgoing);
    return out && out->state == TransferState::pending_accept;
  }));
  // The same id named as an incoming transfer of a: none exists, and the outgoing
  // transfer is not tried in its place.
  for (auto op : {te::cancel, te::pause, te::resume}) {
    auto r = rt::block_on(p.rt, op(p.a.engine, ID_B, id, TransferDirection::incoming));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ::vantor::engine::EngineError::Kind::TransferNotFound);
  }
  auto out = p.a.record(p.rt, id, TransferDirection::outgoing);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->state, TransferState::pending_accept);
  EXPECT_FALSE(out->sender_paused.value_or(false));
}

// Whether both sides hold the transfer alike: both finished the same way, or (given)
// both still on their way.
bool finished_alike(const std::optional<TransferRecord>& out, const std::optional<TransferRecord>& in) {
  auto ended = [](TransferState s) { return s == TransferState::cancelled || s == TransferState::failed; };
  if (!out || !in) return false;
  return (out->state == TransferState::completed && in->state == TransferState::completed) ||
         (ended(out->state) && ended(in->state));
}

// The receiver's user accepts and the sender's user pauses and resumes at once, as two
// quick clicks do, while the answers of the first offer are still on their way: every
// transfer arrives whole on both sides.
TEST(TransferLinkDirect, PauseAndResumePipelinedRightAfterTheAcceptanceDeliverEveryTransfer) {
  Pair p("ask");
  ASSERT_TRUE(p.connect(Link::direct));
  constexpr int COUNT = 200;
  const std::size_t sizes[] = {4096, 70000, 300 * 1024};
  std::vector<te::Id16> ids;
  std::vector<std::filesystem::path> sources;
  for (int i = 0; i < COUNT; ++i) {
    const auto src = p.a.folder.path / "outgoing" / ("pr" + std::to_string(i) + ".bin");
    ::vantor::testing::write_file(src, pattern(sizes[i % 3], static_cast<std::uint8_t>(i)));
    sources.push_back(src);
    ids.push_back(p.send(p.a, ID_B, src));
  }
  for (int i = 0; i < COUNT; ++i) {
    const auto id = ids[i];
    ASSERT_TRUE(eventually([&] {
      auto in = p.b.record(p.rt, id, TransferDirection::incoming);
      return in && in->state == TransferState::pending_accept;
    }, 60s)) << "transfer " << i << " never reached the receiver's user";
    auto accept = [id](transfer::receiver::ReceiverState& r) { return transfer::receiver::accept(r, ID_A, id, std::nullopt); };
    auto fx = rt::block_on(p.rt, te::run_receiver_job(p.rt, p.b.engine->store, std::move(accept)));
    ASSERT_TRUE(fx) << fx.error().fmt();
    p.b.engine->events.send(std::move(*fx));
    // Refusals here are the user's clicks meeting a state that moved on; both are tried.
    (void)rt::block_on(p.rt, te::pause(p.a.engine, ID_B, id, TransferDirection::outgoing));
    (void)rt::block_on(p.rt, te::resume(p.a.engine, ID_B, id, TransferDirection::outgoing));
  }
  int apart = 0;
  for (int i = 0; i < COUNT; ++i) {
    std::optional<TransferRecord> in, out;
    const bool done = eventually(
        [&] {
          in = p.b.record(p.rt, ids[i], TransferDirection::incoming);
          out = p.a.record(p.rt, ids[i], TransferDirection::outgoing);
          return in && out && in->state == TransferState::completed && out->state == TransferState::completed;
        },
        120s);
    if (!done) {
      ++apart;
      ADD_FAILURE() << "transfer " << i << ": sender " << (out ? int(out->state) : -1) << ", receiver "
                    << (in ? int(in->state) : -1);
      continue;
    }
    EXPECT_EQ(::vantor::testing::read_file(*in->path), ::vantor::testing::read_file(sources[i]));
  }
  std::printf("pause and resume right after the acceptance: %d transfers, %d left apart\n", COUNT, apart);
}

// One side pauses and the other cancels at once, while the data flows: whoever's word
// comes first, both sides end alike.
TEST(TransferLinkDirect, APauseOnOneSideAndACancelOnTheOtherEndBothSidesAlike) {
  Pair p;
  ASSERT_TRUE(p.connect(Link::direct));
  constexpr int COUNT = 50;
  int apart = 0;
  for (int i = 0; i < COUNT; ++i) {
    const auto src = p.a.folder.path / "outgoing" / ("pc" + std::to_string(i) + ".bin");
    ::vantor::testing::write_file(src, pattern(i % 2 ? 4096 : 2 * 1048576, static_cast<std::uint8_t>(i)));
    const auto id = p.send(p.a, ID_B, src);
    ASSERT_TRUE(eventually([&] { return p.b.record(p.rt, id, TransferDirection::incoming).has_value(); }, 30s));
    const bool sender_pauses = i % 4 < 2;
    if (sender_pauses) {
      (void)rt::block_on(p.rt, te::pause(p.a.engine, ID_B, id, TransferDirection::outgoing));
      (void)rt::block_on(p.rt, te::cancel(p.b.engine, ID_A, id, TransferDirection::incoming));
    } else {
      (void)rt::block_on(p.rt, te::pause(p.b.engine, ID_A, id, TransferDirection::incoming));
      (void)rt::block_on(p.rt, te::cancel(p.a.engine, ID_B, id, TransferDirection::outgoing));
    }
    std::optional<TransferRecord> in, out;
    if (!eventually(
            [&] {
              in = p.b.record(p.rt, id, TransferDirection::incoming);
              out = p.a.record(p.rt, id, TransferDirection::outgoing);
              return finished_alike(out, in);
            },
            60s)) {
      ++apart;
      ADD_FAILURE() << "transfer " << i << (sender_pauses ? " (sender paused)" : " (receiver paused)") << ": sender "
                    << (out ? int(out->state) : -1) << ", receiver " << (in ? int(in->state) : -1);
    }
  }
  std::printf("a pause on one side and a cancel on the other: %d transfers, %d left apart\n", COUNT, apart);
}

}  // namespace
}  // namespace vantor::e2e
