#pragma once
// A sender on a real state.db with two paired peers, source files in a temporary
// directory, and helpers that drive it as the engine would.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "state/temp_dir.hpp"
#include "stores/store_fixture.hpp"
#include "transfer/sender.hpp"

namespace vantor::transfer::sender::testing {

using namespace std::chrono_literals;
using ::vantor::testing::StoreDb;
using ::vantor::testing::TempDir;
using ::vantor::testing::write_file;
namespace ps = protocol::session;

class FakeClock final : public transfer::engine::Clock {
 public:
  std::int64_t now_ms() const override { return ms; }
  std::int64_t ms = 1'000'000;
};

// A plan that puts data on its stream: a read to make by a second handle, or DATA read
// in place.
inline bool plans_data(const ReadOutcome& plan) {
  if (std::holds_alternative<ReadRequest>(plan)) return true;
  const auto* done = std::get_if<Emitted>(&plan);
  return done && std::any_of(done->effects.outbox.begin(), done->effects.outbox.end(), [](const auto& out) {
           return std::holds_alternative<ps::TransferData>(out.message);
         });
}

struct SenderFixture {
  // Every source goes through the hash job unless a test asks for hashing at create.
  SenderFixture() { s.inline_hash_limit.reset(); }

  StoreDb seed;
  std::string a = seed.pair(1);
  std::string b = seed.pair(2);
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  SenderState s{::vantor::store::StateDb(std::move(seed.db)), clock, transfer::engine::never_crash(),
                fs::os_file_hook()};
  TempDir files;
  Instant t0 = Instant{} + 1000s;

  std::string source(const std::string& name, std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    write_file(files.path / name, data);
    return (files.path / name).string();
  }

  void connect(const std::string& peer, std::uint64_t sid, std::uint64_t message_limit = 1048576,
               std::uint64_t slots = 4, std::uint64_t window = 8 * 1048576) {
    PeerLimits l;
    l.max_message_size = message_limit;
    l.max_streams = slots;
    l.window = window;
    s.peer_sessions.register_session(peer, sid, l);
  }

  OutgoingTransferRow row(const TransferId& id) {
    auto r = load(s, id);
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : OutgoingTransferRow{};
  }

  // A queued transfer: created and hashed.
  TransferId queued(const std::string& peer, const std::string& path) {
    auto made = create(s, peer, path);
    EXPECT_TRUE(made) << (made ? "" : made.error().fmt());
    const auto id = made->first;
    auto outcome = fs::hash_source(*s.file_hook, std::nullopt, path);
    auto fx = finish_hashing(s, t0, id, std::move(outcome));
    EXPECT_TRUE(fx);
    return id;
  }

  // The runner's binding of the entry's offer to the stream the hub opened for it.
  void bind(const TransferId& id, StreamKey key) {
    const auto* e = s.in_flight.find(id);
    ASSERT_NE(e, nullptr) << "nothing in flight to bind";
    if (e->stream) return;
    auto fx = bind_offer(s, id, e->generation, key);
    ASSERT_TRUE(fx) << fx.error().fmt();
  }

  ps::TransferAccept accept(const TransferId& id, std::optional<std::uint64_t> offset) {
    ps::TransferAccept a;
    a.transfer_id = id;
    a.offset = offset;
    return a;
  }
};

}  // namespace vantor::transfer::sender::testing
