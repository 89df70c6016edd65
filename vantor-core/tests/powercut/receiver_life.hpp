#pragma once
// A receiver's disk (state.db and its incoming folder) that outlives the receiver, one
// life of the receiver on it (its transfer store on real SQLite, jobs run by the
// store's own runner and group commit), and a sender played by the test: offers, DATA,
// pauses and FIN as messages, and the receiver's durability and verification work run
// as the engine's tasks run them, each file's in turn. What the receiver tells the
// sender is taken from the jobs' results, which are handed back only once durable.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <future>
#include <memory>

#include "pairing/sqlite_store.hpp"
#include "receiver/receiver_fixture.hpp"
#include "transfer/store_jobs.hpp"
#include "transfer/whole_file.hpp"

namespace vantor::testing::powercut {

namespace te = transfer::engine;
namespace rcv = transfer::receiver;
using boost::asio::awaitable;
using transfer::store::IncomingTransferRow;

struct FileSpec {
  std::string name;
  std::string content;
  std::uint32_t chunk = 4096;
  std::size_t pause_after = 0;  // chunks sent before the sender pauses (0: none) and later resumes
};

// What the sender was told of one file.
struct Told {
  std::uint64_t acked = 0;                   // the highest offset acknowledged
  std::uint64_t first_ack = 0;               // the first checkpoint's offset
  std::optional<std::uint64_t> last_accept;  // the offset of the last ACCEPT
  bool fin = false;
  bool cancelled = false;
};

// Hundreds of images are written and restarted on: on a memory file system their
// flushes cost nothing, so a busy disk cannot stretch the run. What a flush keeps is
// the recorder's model, not the disk's.
inline std::string site_base() {
  return std::filesystem::is_directory("/dev/shm") ? std::string("/dev/shm") : temp_base();
}

struct Site {
  TempDir tmp{site_base()};
  std::filesystem::path state = tmp.path / "state";
  std::filesystem::path in = tmp.path / "in";
  std::string peer;

  Site() {
    std::filesystem::create_directories(state);
    std::filesystem::permissions(state, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(in);
    auto db = open();
    pairing::PairedPeer p;
    p.display_name = "peer";
    p.static_public.fill(1);
    for (auto& b : p.discovery_secret.reveal_mut()) b = 1;
    for (auto& b : p.relay_rendezvous_key.reveal_mut()) b = 2;
    auto id = pairing::sqlite_store::commit_paired_peer_locked(db, p, 1000, std::nullopt);
    EXPECT_TRUE(id) << id.error().fmt();
    peer = id ? *id : std::string();
    exec(db.connection, "UPDATE peers SET accept_mode = 'auto'");
  }
  state::OpenedDb open() const { return open_state_db_or_throw(state, key_of(7)); }
};

// Makes each part file early on the thread that notes it, inside the offer's job: the
// create then always lands before the row that names its transfer, the order a cut
// finds hardest.
struct InlineCreates final : rcv::WholeFileRunner {
  void post(std::function<void()> fn) override { fn(); }
  void carry_on(rcv::WholeFileStep) override {}
  void dispose(rcv::WholeFileHint, std::unique_ptr<transfer::fs::HookFile>) override {}
};

struct Life {
  rt::Runtime rt{1, 2};
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  std::shared_ptr<TestCrash> crash = std::make_shared<TestCrash>();
  std::shared_ptr<TestSpace> space = std::make_shared<TestSpace>();
  const Site& site;
  store::StateDb db;
  te::TransferStorePtr store;
  std::shared_ptr<rcv::WholeFiles> whole_files = std::make_shared<rcv::WholeFiles>();
  Instant t0 = Instant{} + std::chrono::hours(1);
  std::function<void(std::size_t file, const char* what, std::uint64_t offset)> on_told;
  std::vector<engine::EngineError> errors;  // of the jobs whose results were lost

  Life(const Site& s, transfer::fs::FileHookPtr hook) : site(s), db(s.open()) {
    ReceiverState rs(db, clock, crash, hook, space);
    rs.incoming_dir = s.in.string();
    rs.min_free_space_margin = 0;
    rs.whole_files = whole_files;
    whole_files->lend(std::make_shared<InlineCreates>());
    store = std::make_shared<te::TransferStore>(std::move(rs), transfer::sender::SenderState(db, clock, crash, hook),
                                                false);
  }

  template <class Aw>
  auto wait(Aw aw) {
    return rt::block_on(rt, std::move(aw));
  }

  // Stream keys name the file: its number in the low bits, the attempt above.
  static StreamKey key_of_file(std::size_t file, std::uint32_t attempt) {
    return StreamKey{(std::uint64_t{attempt} << 16) | (file + 1), attempt};
  }

  // Carries out a job's Effects as the engine would: the durability steps and the
  // verifications they hand on, in turn; what goes to the sender is noted.
  awaitable<void> apply(rcv::R<Effects> got, std::vector<Told>& told) {
    if (!got) {
      errors.push_back(got.error());
      co_return;
    }
    Effects fx = std::move(*got);
    for (const auto& e : fx.outbox) {
      const auto* sk = std::get_if<StreamKey>(&e.target);
      if (!sk) continue;
      const std::size_t file = (sk->session_id & 0xffff) - 1;
      if (file >= told.size()) continue;
      Told& t = told[file];
      if (const auto* a = std::get_if<ps::TransferAccept>(&e.message)) {
        t.last_accept = a->offset;
        if (a->offset && *a->offset > t.acked) t.acked = *a->offset;
        if (a->offset && on_told) on_told(file, "ack", *a->offset);
      } else if (std::holds_alternative<ps::TransferFin>(e.message)) {
        t.fin = true;
        if (on_told) on_told(file, "fin", 0);
      } else if (std::holds_alternative<ps::TransferCancel>(e.message)) {
        t.cancelled = true;
        if (on_told) on_told(file, "cancel", 0);
      }
    }
    for (auto& item : fx.receive_progress) {
      auto it = std::make_shared<te::DurabilityItem>(std::move(item));
      auto sync = [it] { return te::sync_part_file(*it); };
      auto check = [it](ReceiverState& r, std::optional<te::DurabilityOutcome> o) -> rcv::R<Effects> {
        if (!o) return rcv::fail_stream_job(r, it->stream, it->peer_id, it->transfer_id, it->generation, it->offset);
        return rcv::checkpoint(r, std::move(*it), *o);
      };
      auto done = co_await te::run_receiver_job_after(rt, store, std::move(sync), std::move(check));
      const bool lost = !done;
      co_await apply(std::move(done), told);
      if (!lost) continue;
      // As the engine's task: a checkpoint whose result is lost fails its stream.
      auto fail = [it](ReceiverState& r) -> rcv::R<Effects> { return rcv::fail_stream(r, it->stream, it->transfer_id); };
      auto failed = co_await te::run_receiver_job(rt, store, std::move(fail));
      co_await apply(std::move(failed), told);
    }
    for (auto& v : fx.verifications) {
      auto req = std::make_shared<transfer::fs::PromotionRequest>(std::move(v));
      if (req->expect_completion) req->coming = req->expect_completion();
      auto promote = [req] { return transfer::fs::promote(*req); };
      // As the engine's task: a verification whose result is lost leaves its entry to no one.
      using Left = std::vector<std::pair<rcv::TransferKey, std::uint64_t>>;
      auto left = std::make_shared<Left>();
      auto finish = [req, left](ReceiverState& r, std::optional<transfer::fs::PromotionOutcome> o) -> rcv::R<Effects> {
        store::GroupFlush::keep_until_given(std::move(req->coming));
        const rcv::TransferKey key{req->peer_id, req->transfer_id};
        if (const auto* ls = r.streams.find(key); ls && ls->closing) left->emplace_back(key, ls->serial);
        if (!o) return unexpected(engine::EngineError::io_other("promotion failed"));
        return rcv::finish_verification(r, std::move(*req), std::move(*o));
      };
      auto done = co_await te::run_receiver_job_after(rt, store, std::move(promote), std::move(finish));
      if (!done && !left->empty()) {
        auto drop = [left](ReceiverState& r) -> rcv::R<void> {
          rcv::drop_closing(r, *left);
          return {};
        };
        (void)co_await te::run_receiver_job(rt, store, std::move(drop));
      }
      co_await apply(std::move(done), told);
    }
  }

  template <class Op>
  awaitable<void> job(Op op, std::vector<Told>& told) {
    auto got = co_await te::run_receiver_job(rt, store, std::move(op));
    co_await apply(std::move(got), told);
  }
  // A message of the stream's: as the engine's routing, a storage error fails the stream
  // and the sender is told so.
  template <class Op>
  awaitable<void> stream_job(Op op, StreamKey key, const transfer::store::Id16& id, std::vector<Told>& told) {
    auto got = co_await te::run_receiver_job(rt, store, std::move(op));
    const bool failed = !got;
    co_await apply(std::move(got), told);
    if (failed) co_await fail_on_stream(key, id, told);
  }
  awaitable<void> fail_on_stream(StreamKey key, const transfer::store::Id16& id, std::vector<Told>& told) {
    auto fail = [key, id](ReceiverState& r) -> rcv::R<Effects> { return rcv::fail_stream(r, key, id); };
    auto got2 = co_await te::run_receiver_job(rt, store, std::move(fail));
    if (!got2) {
      Effects fx;
      fx.send_cancel(key, id, 302);
      got2 = std::move(fx);
    }
    co_await apply(std::move(got2), told);
  }

  // As the engine's data path: a DATA that carries the whole file its stream expects is
  // written and flushed outside the half's lock, then taken in by the job after it.
  awaitable<void> whole_file(rcv::WholeFileStep step, std::vector<Told>& told) {
    auto h = std::make_shared<rcv::WholeFileHint>(std::move(step.hint));
    auto data = std::move(step.data);
    auto work = [h, data, early = std::move(step.file)]() mutable {
      return rcv::write_whole_file(*h, std::move(early), data->data);
    };
    auto take = [this, h, data](ReceiverState& r, std::optional<std::optional<rcv::WholeFileWrite>> w) {
      std::optional<rcv::WholeFileWrite> written;
      if (w) written = std::move(*w);
      return rcv::on_whole_file(r, t0, *h, std::move(written), *data);
    };
    auto got = co_await te::run_receiver_job_after(rt, store, std::move(work), std::move(take));
    const bool failed = !got;
    co_await apply(std::move(got), told);
    if (failed) co_await fail_on_stream(h->stream, h->key.transfer_id, told);
  }

  // Offers the file on a new stream and sends what the receiver asks for: all of it, or
  // up to the pause (the first attempt of a file that pauses), then FIN.
  awaitable<void> send_file(const std::vector<FileSpec>& files, std::size_t i, std::uint32_t attempt,
                            std::vector<Told>& told) {
    const FileSpec& f = files[i];
    const StreamKey key = key_of_file(i, attempt);
    const std::string peer = site.peer;
    auto offer = [this, key, peer, o = ReceiverFixture::offer_of(static_cast<std::uint8_t>(i + 1), f.content, f.chunk,
                                                               f.name),
                  window = std::uint64_t{4} * f.chunk](ReceiverState& rs) {
      transfer::PeerLimits limits;
      limits.window = window;  // checkpoints inside the file, not only at its end
      rs.streams.insert(key.session_id, limits);
      return rcv::on_offer(rs, t0, peer, key, o);
    };
    const auto id = id16(static_cast<std::uint8_t>(i + 1));
    told[i].last_accept.reset();
    co_await stream_job(std::move(offer), key, id, told);
    if (!told[i].last_accept) co_return;  // completed already, refused, or paused
    const std::uint64_t from = *told[i].last_accept;
    const bool pauses = f.pause_after != 0 && attempt == 1;
    std::size_t sent = 0;
    for (std::uint64_t off = from; off < f.content.size(); off += f.chunk, ++sent) {
      if (pauses && sent == f.pause_after) {
        auto pause = [peer, key, id](ReceiverState& rs) { return rcv::on_sender_pause(rs, peer, key, id); };
        co_await job(std::move(pause), told);
        co_return;
      }
      ps::TransferData d;
      d.offset = off;
      const auto part = std::string_view(f.content).substr(off, f.chunk);
      d.data.assign(part.begin(), part.end());
      rcv::WholeFileStep step;
      if (whole_files->take(key, d, step) == rcv::WholeFiles::Took::step) {
        co_await whole_file(std::move(step), told);
      } else {
        auto data = [this, key, d = std::move(d)](ReceiverState& rs) { return rcv::on_data(rs, t0, key, d); };
        co_await stream_job(std::move(data), key, id, told);
      }
      if (told[i].cancelled) co_return;
    }
    auto fin = [key, id](ReceiverState& rs) { return rcv::on_fin(rs, key, ps::TransferFin{id}); };
    co_await stream_job(std::move(fin), key, id, told);
  }

  // The settling pass after refused writes, as the engine's: what it tells again stays
  // owed until its outcome came back.
  bool settle(std::vector<Told>& told) {
    auto op = [](ReceiverState& rs) { return rcv::settle_undriven(rs); };
    auto got = wait(te::run_receiver_job(rt, store, std::move(op)));
    const bool settled = got.has_value();
    wait(apply(std::move(got), told));
    if (!settled) return false;
    auto done = [](ReceiverState& rs) -> rcv::R<void> {
      rcv::completions_told(rs);
      return {};
    };
    return wait(te::run_receiver_job(rt, store, std::move(done))).has_value();
  }

  // The receiver's reconcile at start, and the verifications it hands on.
  void reconcile(std::vector<Told>& told) {
    auto op = [](ReceiverState& rs) { return rcv::reconcile_at_start(rs); };
    auto got = wait(te::run_receiver_job(rt, store, std::move(op)));
    ASSERT_TRUE(got) << got.error().fmt();
    wait(apply(std::move(got), told));
  }

  std::vector<IncomingTransferRow> rows() {
    auto held = db.lock();
    EXPECT_TRUE(held);
    auto r = transfer::store::list_incoming_for_peer((**held).connection, site.peer);
    EXPECT_TRUE(r);
    return r ? *r : std::vector<IncomingTransferRow>{};
  }
};

}  // namespace vantor::testing::powercut
