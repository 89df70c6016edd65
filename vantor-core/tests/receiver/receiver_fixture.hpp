/*
 * Lets a test call the receiver's functions directly and inspect the Effects they return, with
 * time, free space and stop points under its control. offer, data and fin each turn one message
 * into Effects; run_checkpoints_of and run_verifications carry out the work queued there and merge
 * the results back until none is left. sent_of then sorts the outbox for assertions. The helpers
 * share one ReceiverState and one database, so calls build on each other: offer first, then data,
 * then fin.
 */
#pragma once
// A receiver half over a real state.db and a real incoming directory, driven the way a
// peer and the engine would drive it: offers, DATA and FIN as messages, and the
// engine's flushes and promotions run in place.
#include <gtest/gtest.h>

#include <random>

#include "crypto/hash.hpp"
#include "state/temp_dir.hpp"
#include "stores/store_fixture.hpp"
#include "transfer/names.hpp"
#include "transfer/receiver.hpp"
#include "transfer/store_jobs.hpp"
#include "util/encoding.hpp"

namespace vantor::testing {

namespace ps = protocol::session;
using transfer::engine::Effects;
using transfer::engine::Instant;
using transfer::engine::StreamKey;
using transfer::receiver::ReceiverState;
using transfer::store::IncomingState;

class TestClock final : public transfer::engine::Clock {
 public:
  // Stands still until a test assigns it, so deadlines can be compared exactly.
  std::int64_t now = 1'700'000'000'000;
  std::int64_t now_ms() const override { return now; }
};

class TestCrash final : public transfer::engine::CrashHook {
 public:
  std::optional<engine::CrashPoint> at;
  int skip = 0;  // stop only after this many passes of the point
  // Mutable because stop_at is const. It counts passes of the chosen point alone, since other
  // points return earlier.
  mutable int seen = 0;
  bool stop_at(engine::CrashPoint p) const override {
    // An empty at is unequal to every point, so by default nothing stops.
    if (at != p) return false;
    // Compares the count before this pass: with skip = 2 the first two passes go on (0 and 1), and
    // the third (2) and later ones stop.
    return seen++ >= skip;
  }
};

class TestSpace final : public transfer::engine::FreeSpaceProbe {
 public:
  // Half the maximum is ample for a test and leaves room to add a margin without wrapping round.
  std::optional<std::uint64_t> free = UINT64_MAX / 2;  // none: the probe fails
  Result<std::uint64_t, IoError> available(const std::string&) const override {
    if (!free) return unexpected(IoError::with_message(IoKind::other, "probe failed"));
    return *free;
  }
};

// The generator's output is fixed by the C++ standard, so the same seed gives the same bytes on
// each run, and a shorter result is a prefix of a longer one.
inline std::string bytes_of(std::size_t n, std::uint32_t seed = 7) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

inline transfer::store::Id16 id16(std::uint8_t b) {
  transfer::store::Id16 id{};
  id.fill(b);
  return id;
}

// What came back on the wire, by kind.
struct Sent {
  std::vector<std::pair<StreamKey, ps::TransferAccept>> acks;
  std::vector<std::pair<StreamKey, ps::TransferCancel>> cancels;
  std::vector<std::pair<StreamKey, std::uint32_t>> errors;
  std::vector<StreamKey> fins, pauses;
  std::vector<std::string> resumes_to_peer;
  // Codes of cancels addressed to the peer rather than to a stream; the others are in cancels with
  // their stream.
  std::vector<std::uint32_t> peer_cancels;
};

// Reads the outbox without consuming it. Kinds not listed, such as TransferStatus, are passed
// over, so a test that wants them must look in the outbox itself.
inline Sent sent_of(const Effects& fx) {
  Sent s;
  for (const auto& e : fx.outbox) {
    const auto* sk = std::get_if<StreamKey>(&e.target);
    std::visit(
        [&](const auto& m) {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, ps::TransferAccept>) s.acks.emplace_back(*sk, m);
          if constexpr (std::is_same_v<M, ps::TransferCancel>) {
            if (sk) s.cancels.emplace_back(*sk, m);
            else s.peer_cancels.push_back(m.code);
          }
          if constexpr (std::is_same_v<M, ps::ErrorMessage>) s.errors.emplace_back(*sk, m.code);
          // A FIN not addressed to a stream is kept under a default key, so the count still holds.
          if constexpr (std::is_same_v<M, ps::TransferFin>) s.fins.push_back(sk ? *sk : StreamKey{});
          if constexpr (std::is_same_v<M, ps::TransferPause>) s.pauses.push_back(sk ? *sk : StreamKey{});
          // std::get throws if a RESUME is addressed to a stream, which makes the test fail
          // instead of miscounting.
          if constexpr (std::is_same_v<M, ps::TransferResume>)
            s.resumes_to_peer.push_back(std::get<transfer::engine::PeerTarget>(e.target).peer_id);
        },
        e.message);
  }
  return s;
}

struct ReceiverFixture {
  StoreDb sdb;
  std::string peer = sdb.pair(1);
  std::string other_peer = sdb.pair(2);
  TempDir dir;
  // Shared with rs, so a test can change the clock, crash point or free space while the receiver
  // is using them.
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  std::shared_ptr<TestCrash> crash = std::make_shared<TestCrash>();
  std::shared_ptr<TestSpace> space = std::make_shared<TestSpace>();
  transfer::fs::FileHookPtr hook = transfer::fs::os_file_hook();
  // Takes the database over from sdb. Members are initialised in declaration order, so both peers
  // must be paired above this line, and later access goes through db.
  store::StateDb db{std::move(sdb.db)};
  ReceiverState rs{db, clock, crash, hook, space};
  // The Instant passed with each offer and data message. It does not move with clock, and tests
  // add to it to reach a later time.
  Instant t0 = Instant{} + std::chrono::hours(1);
  Effects collected;  // everything the engine would have applied

  ReceiverFixture() {
    // Only named here, not created: a test that plants files in it before an offer has to create
    // it first.
    rs.incoming_dir = (dir.path / "in").string();
    rs.min_free_space_margin = 1000;
  }

  std::string incoming() const { return rs.incoming_dir; }

  // extra is pasted in after the mode, so it must start with a comma to set further columns.
  // other_peer keeps its own mode.
  void set_mode(const std::string& mode, const std::string& extra = "") {
    exec("UPDATE peers SET accept_mode = '" + mode + "'" + extra + " WHERE peer_id = '" + peer + "'");
  }
  void exec(const std::string& sql) {
    auto held = db.lock();
    // Qualified because the member exec hides the free function of the same name. The SQL goes
    // past the receiver, so its live entries are not told of the change.
    testing::exec((**held).connection, sql);
  }
  std::int64_t count(const std::string& sql) {
    auto held = db.lock();
    return query_int((**held).connection, sql);
  }

  // Reads the database afresh on each call. A missing row is recorded as a failure and an empty
  // row returned, so the test runs on.
  transfer::store::IncomingTransferRow row(std::uint8_t id, const std::string& p = "") {
    auto r = transfer::receiver::load(db, p.empty() ? peer : p, id16(id));
    EXPECT_TRUE(r && *r) << "no row";
    return r && *r ? **r : transfer::store::IncomingTransferRow{};
  }
  bool has_row(std::uint8_t id) { return *transfer::receiver::load(db, peer, id16(id)) != std::nullopt; }

  // Size and hash are taken from the content, so an unchanged offer passes verification. A test
  // changes a field afterwards to provoke a failure.
  static ps::TransferOffer offer_of(std::uint8_t id, const std::string& content, std::uint32_t chunk = 4096,
                                    const std::string& name = "file.bin") {
    ps::TransferOffer o;
    o.transfer_id = id16(id);
    o.name = name;
    o.size = content.size();
    o.hash = crypto::blake3(as_bytes(content));
    o.chunk_size = chunk;
    return o;
  }

  Effects offer(StreamKey s, const ps::TransferOffer& o) {
    auto fx = transfer::receiver::on_offer(rs, t0, peer, s, o);
    EXPECT_TRUE(fx) << fx.error().fmt();
    return fx ? std::move(*fx) : Effects{};
  }

  // One DATA message; then runs the engine's checkpoints in place (unless told not to).
  Effects data(StreamKey s, std::uint64_t offset, std::string_view bytes, bool run_checkpoints = true) {
    ps::TransferData d;
    d.offset = offset;
    d.data.assign(bytes.begin(), bytes.end());
    // on_data gets no peer or transfer id: the stream key alone has to lead to the transfer, so
    // the offer must have bound it first.
    auto fx = transfer::receiver::on_data(rs, t0, s, d);
    EXPECT_TRUE(fx) << fx.error().fmt();
    if (!fx) return {};
    // When skipped, the items stay in receive_progress of the returned Effects, and the test can
    // run them later.
    if (run_checkpoints) run_checkpoints_of(*fx);
    return std::move(*fx);
  }

  // The engine's durability step and the checkpoint job for each item, repeatedly.
  void run_checkpoints_of(Effects& fx) {
    while (!fx.receive_progress.empty()) {
      auto items = std::move(fx.receive_progress);
      // A moved-from vector has no guaranteed content, so it is cleared before merge can add new
      // items.
      fx.receive_progress.clear();
      for (auto& item : items) {
        // The flush comes first and its outcome goes to checkpoint, so progress is not recorded
        // before the result of the flush is known.
        auto outcome = transfer::engine::sync_part_file(item);
        auto more = transfer::receiver::checkpoint(rs, std::move(item), outcome);
        ASSERT_TRUE(more) << more.error().fmt();
        fx.merge(std::move(*more));
      }
    }
  }

  // The engine's verify-and-promote step and finish_verification, until settled.
  void run_verifications(Effects& fx) {
    // Loops because finish_verification may return a new request, as it does when a name is taken
    // and the next one is to be tried.
    while (!fx.verifications.empty()) {
      auto reqs = std::move(fx.verifications);
      fx.verifications.clear();
      for (auto& req : reqs) {
        auto outcome = transfer::fs::promote(req);
        auto more = transfer::receiver::finish_verification(rs, std::move(req), outcome);
        ASSERT_TRUE(more) << more.error().fmt();
        fx.merge(std::move(*more));
      }
    }
  }

  // Leaves any verification queued in the result, so a test can act before it runs; send_all runs
  // it at once.
  Effects fin(StreamKey s, std::uint8_t id) {
    auto fx = transfer::receiver::on_fin(rs, s, ps::TransferFin{id16(id)});
    EXPECT_TRUE(fx) << fx.error().fmt();
    return fx ? std::move(*fx) : Effects{};
  }

  // Sends the whole content from `from` in chunks, then FIN, then verification.
  Effects send_all(StreamKey s, std::uint8_t id, const std::string& content, std::uint32_t chunk = 4096,
                   std::uint64_t from = 0) {
    Effects all;
    // With 5,000 bytes and a chunk of 4,096 this sends 4,096 bytes at offset 0 and 904 at 4,096.
    // With from = 4,096 it sends just the second.
    for (std::uint64_t off = from; off < content.size(); off += chunk)
      all.merge(data(s, off, std::string_view(content).substr(off, chunk)));
    auto f = fin(s, id);
    run_verifications(f);
    all.merge(std::move(f));
    return all;
  }
};

}  // namespace vantor::testing
