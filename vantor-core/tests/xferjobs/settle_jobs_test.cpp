// A verification whose record state.db refused leaves no entry behind that makes the
// settling pass skip its row: once writes work again the row is settled, not left
// verifying until a restart.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <variant>

#include "engine_fixture.hpp"
#include "lose_batch_hook.hpp"
#include "transfer/sender.hpp"

namespace vantor::testing {
namespace {

namespace te = transfer::engine;
namespace rx = transfer::receiver;

constexpr std::uint32_t CHUNK = 4096;

struct Verifying : EngineFixture {
  using EngineFixture::EngineFixture;
  const StreamKey key{1, 1};
  const std::string content = bytes_of(3 * CHUNK + 100, 5);

  // One DATA message on the receiver half, with the checkpoints it queues run in place:
  // what the receiver hands back, acknowledgements included.
  Effects take_data(ReceiverState& rs, const ps::TransferData& d) {
    auto fx = rx::on_data(rs, f.t0, key, d);
    EXPECT_TRUE(fx);
    while (fx && !fx->receive_progress.empty()) {
      auto item = std::move(fx->receive_progress.back());
      fx->receive_progress.pop_back();
      auto outcome = te::sync_part_file(item);
      auto more = rx::checkpoint(rs, std::move(item), outcome);
      EXPECT_TRUE(more);
      if (more) fx->merge(std::move(*more));
    }
    return fx ? std::move(*fx) : Effects{};
  }

  // Receives the whole file on the engine's receiver half and returns the request that
  // the end of data hands to verification.
  transfer::fs::PromotionRequest receive_all() {
    auto held = engine->store->receiver.lock_ignoring_poison();
    ReceiverState& rs = *held;
    rs.streams.insert(key.session_id, transfer::PeerLimits{});
    auto offered = rx::on_offer(rs, f.t0, f.peer, key, ReceiverFixture::offer_of(1, content, CHUNK));
    EXPECT_TRUE(offered);
    for (std::uint64_t off = 0; off < content.size(); off += CHUNK) {
      ps::TransferData d;
      d.offset = off;
      const auto part = std::string_view(content).substr(off, CHUNK);
      d.data.assign(part.begin(), part.end());
      take_data(rs, d);
    }
    auto fin = rx::on_fin(rs, key, ps::TransferFin{id16(1)});
    EXPECT_TRUE(fin && fin->verifications.size() == 1);
    return std::move(fin->verifications.at(0));
  }

  void refuse_writes(bool on) { f.exec(std::string("PRAGMA query_only = ") + (on ? "ON" : "OFF")); }

  Effects settle() {
    auto op = [](ReceiverState& rs) { return rx::settle_undriven(rs); };
    auto fx = rt::block_on(rt, te::run_receiver_job(rt, engine->store, std::move(op)));
    EXPECT_TRUE(fx) << fx.error().fmt();
    return fx ? std::move(*fx) : Effects{};
  }

  Effects settle_sender() {
    auto op = [now = f.t0](transfer::sender::SenderState& s) { return transfer::sender::settle_undriven(s, now); };
    auto fx = rt::block_on(rt, te::run_sender_job(rt, engine->store, std::move(op)));
    EXPECT_TRUE(fx) << fx.error().fmt();
    return fx ? std::move(*fx) : Effects{};
  }
};

TEST(SettleAfterRefusedWrites, AVerificationWhoseRecordWasRefusedIsSettledOnceWritesWork) {
  struct Case {
    const char* name;
    bool name_taken;  // a foreign file holds the plain name: the retry's record is refused
  };
  for (const Case c : {Case{"promoted", false}, Case{"name taken", true}}) {
    SCOPED_TRACE(c.name);
    Verifying v;
    const std::string plain = v.f.incoming() + "/file.bin";
    if (c.name_taken) {
      std::filesystem::create_directories(v.f.incoming());
      std::ofstream(plain) << "someone else's";
    }
    auto req = v.receive_all();
    v.refuse_writes(true);
    rt::block_on(v.rt, te::verify_and_promote_task(v.engine, std::move(req)));
    v.refuse_writes(false);
    ASSERT_EQ(v.f.row(1).state, IncomingState::verifying);

    auto fx = v.settle();
    // Verified again where the name was taken; the outcome of that is recorded.
    for (auto& again : fx.verifications) rt::block_on(v.rt, te::verify_and_promote_task(v.engine, std::move(again)));
    const auto row = v.f.row(1);
    ASSERT_EQ(row.state, IncomingState::completed) << "the row was left verifying";
    ASSERT_TRUE(row.final_path);
    EXPECT_EQ(read_file(*row.final_path), v.content);
    if (c.name_taken) EXPECT_NE(*row.final_path, plain);
  }
}

// A stream task whose job is lost with its batch (another job's refused write rolled
// it back) leaves the transfer: held in flight with its read mark set, nothing would
// ever send its data again, while the receiver waits on the stream.
TEST(SettleAfterRefusedWrites, AStreamTaskWhoseJobWasLostLeavesTheTransfer) {
  Verifying v;
  namespace sx = transfer::sender;
  const auto path = (v.f.dir.path / "src.bin").string();
  write_file(path, v.content);
  transfer::engine::Id16 id{};
  {
    auto held = v.engine->store->sender.lock_ignoring_poison();
    sx::SenderState& s = *held;
    transfer::PeerLimits limits;
    s.peer_sessions.register_session(v.f.peer, v.key.session_id, limits);
    auto made = sx::create(s, v.f.peer, path);
    ASSERT_TRUE(made) << made.error().fmt();
    id = made->first;
    ASSERT_TRUE(sx::finish_hashing(s, v.f.t0, id, transfer::fs::hash_source(*s.file_hook, std::nullopt, path)));
    ASSERT_TRUE(s.in_flight.contains(id)) << "not offered";
    ps::TransferAccept yes;
    yes.transfer_id = id;
    yes.offset = 0;
    ASSERT_TRUE(sx::bind_offer(s, id, s.in_flight.find(id)->generation, v.key));
    ASSERT_TRUE(sx::on_answer(s, v.f.t0, v.f.peer, v.key, yes));
    ASSERT_TRUE(s.in_flight.find(id) && s.in_flight.find(id)->data_started);
  }
  auto task = v.lose_with_batch<sx::SenderState>([&v, id] {
    return boost::asio::co_spawn(v.rt.executor(), te::stream_task(v.engine, id), boost::asio::use_future);
  });
  task.get();
  auto held = v.engine->store->sender.lock_ignoring_poison();
  EXPECT_FALSE(held->in_flight.contains(id)) << "the transfer is held in flight with nothing to drive it";
  auto row = sx::load(*held, id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->state, transfer::store::OutgoingState::paused);
}

// The sender's last acknowledgement, whose job queues FIN, is taken in memory (the entry
// keeps it and its FIN mark) while its write is lost: the row keeps what was last
// committed and no FIN goes. The receiver holds the whole file and waits for FIN; the
// sender believes it sent one. The settling pass sends it, and both rows end as they
// would have without the refusal.
TEST(SettleAfterRefusedWrites, TheLastAcknowledgementWhoseWriteWasLostEndsWithFinOnBothSides) {
  namespace sx = transfer::sender;
  using transfer::store::OutgoingState;
  enum class Loss { batch_rolled_back, write_refused };
  struct Case {
    const char* name;
    Loss loss;
  };
  const Case cases[] = {{"lost with its batch", Loss::batch_rolled_back}, {"its write refused", Loss::write_refused}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto hook = std::make_shared<LoseBatchAt>(engine::CrashPoint::BeforeFin, AfterLoss::writes_work);
    Verifying v(hook);
    hook->db = v.f.db;
    const auto path = (v.f.dir.path / "src.bin").string();
    write_file(path, v.content);

    // Offered, accepted and sent in full, as the engine would carry the messages across.
    te::Id16 id{};
    ps::TransferOffer offer;
    std::vector<ps::TransferData> data;
    {
      auto held = v.engine->store->sender.lock_ignoring_poison();
      sx::SenderState& s = *held;
      transfer::PeerLimits limits;
      limits.max_message_size = CHUNK + 32;  // chunks of CHUNK bytes
      s.peer_sessions.register_session(v.f.peer, v.key.session_id, limits);
      auto made = sx::create(s, v.f.peer, path);
      ASSERT_TRUE(made) << made.error().fmt();
      id = made->first;
      // A small source is hashed at once and offered by create itself.
      Effects offered = std::move(made->second);
      auto hashed = sx::finish_hashing(s, v.f.t0, id, transfer::fs::hash_source(*s.file_hook, std::nullopt, path));
      ASSERT_TRUE(hashed);
      offered.merge(std::move(*hashed));
      ASSERT_EQ(offered.stream_offers.size(), 1u) << "not offered";
      const auto& o = offered.stream_offers[0];
      offer = te::offer_message(o);
      ps::TransferAccept yes;
      yes.transfer_id = id;
      yes.offset = 0;
      ASSERT_TRUE(sx::bind_offer(s, id, o.generation, v.key));
      ASSERT_TRUE(sx::on_answer(s, v.f.t0, v.f.peer, v.key, yes));
      // A source this small is read and sent by the plan itself.
      auto planned = sx::read_chunk(s, id);
      ASSERT_TRUE(planned && std::holds_alternative<sx::Emitted>(*planned));
      auto& sent = std::get<sx::Emitted>(*planned).effects;
      for (auto& out : sent.outbox) data.push_back(std::get<ps::TransferData>(std::move(out.message)));
      ASSERT_EQ(data.size(), 4u);
    }
    std::optional<ps::TransferAccept> last;
    {
      auto held = v.engine->store->receiver.lock_ignoring_poison();
      ReceiverState& rs = *held;
      rs.streams.insert(v.key.session_id, transfer::PeerLimits{});
      ASSERT_TRUE(rx::on_offer(rs, v.f.t0, v.f.peer, v.key, offer));
      for (const auto& d : data)
        for (auto& [on, ack] : sent_of(v.take_data(rs, d)).acks) last = ack;
    }
    ASSERT_TRUE(last && last->offset == v.content.size()) << "the receiver never acknowledged the whole file";

    if (c.loss == Loss::batch_rolled_back) {
      // The acknowledgement's job stores the row and marks FIN queued; its batch is lost.
      hook->armed = true;
      te::MessageIn in{v.f.peer, ps::Message(*last), v.key, false, 0};
      rt::block_on(v.rt, te::handle_message(v.engine, std::move(in)));
      ASSERT_FALSE(hook->armed) << "the acknowledgement's job never came to its FIN";
    } else {
      // Its own write is refused: the job fails after marking FIN queued.
      v.refuse_writes(true);
      auto held = v.engine->store->sender.lock_ignoring_poison();
      EXPECT_FALSE(sx::on_answer(*held, v.f.t0, v.f.peer, v.key, *last));
      v.refuse_writes(false);
    }
    {
      auto held = v.engine->store->sender.lock_ignoring_poison();
      const auto* e = held->in_flight.find(id);
      ASSERT_TRUE(e && e->fin_queued);
      auto row = sx::load(*held, id);
      ASSERT_TRUE(row && *row);
      ASSERT_EQ((*row)->state, OutgoingState::sending) << "the acknowledgement's write was not lost";
    }

    // The settling pass: the receiver's live stream is left alone, the sender sends FIN.
    EXPECT_TRUE(v.settle().outbox.empty());
    auto waiting = rx::load(v.f.db, v.f.peer, id);
    ASSERT_TRUE(waiting && *waiting);
    ASSERT_EQ((*waiting)->state, IncomingState::receiving);
    const auto settled = v.settle_sender();
    ASSERT_EQ(sent_of(settled).fins.size(), 1u) << "nothing sends FIN: each side waits on the other";
    for (const auto& o : settled.outbox) {
      ASSERT_TRUE(std::holds_alternative<ps::TransferFin>(o.message));
      EXPECT_EQ(std::get<StreamKey>(o.target), v.key);
      EXPECT_FALSE(o.end_stream);
    }
    {
      auto held = v.engine->store->sender.lock_ignoring_poison();
      auto row = sx::load(*held, id);
      ASSERT_TRUE(row && *row);
      EXPECT_EQ((*row)->state, OutgoingState::awaiting_verify);
      EXPECT_EQ((*row)->acked_offset, v.content.size());
    }
    // A second pass finds nothing more to send.
    EXPECT_TRUE(sent_of(v.settle_sender()).fins.empty());

    // The receiver takes the FIN, verifies and answers with its own; the sender completes.
    Effects verified;
    {
      auto held = v.engine->store->receiver.lock_ignoring_poison();
      ReceiverState& rs = *held;
      auto fx = rx::on_fin(rs, v.key, ps::TransferFin{id});
      ASSERT_TRUE(fx && fx->verifications.size() == 1);
      auto req = std::move(fx->verifications[0]);
      auto outcome = transfer::fs::promote(req);
      auto done = rx::finish_verification(rs, std::move(req), std::move(outcome));
      ASSERT_TRUE(done) << done.error().fmt();
      verified = std::move(*done);
    }
    ASSERT_EQ(sent_of(verified).fins.size(), 1u);
    {
      auto held = v.engine->store->sender.lock_ignoring_poison();
      ASSERT_TRUE(sx::on_fin(*held, v.f.t0, v.f.peer, id));
      auto row = sx::load(*held, id);
      ASSERT_TRUE(row && *row);
      EXPECT_EQ((*row)->state, OutgoingState::completed);
    }
    auto in_row = rx::load(v.f.db, v.f.peer, id);
    ASSERT_TRUE(in_row && *in_row);
    EXPECT_EQ((*in_row)->state, IncomingState::completed);
    ASSERT_TRUE((*in_row)->final_path);
    EXPECT_EQ(read_file(*(*in_row)->final_path), v.content);
  }
}

}  // namespace
}  // namespace vantor::testing
