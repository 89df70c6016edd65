// What an engine start leaves for its first client: rows that the last run left in
// the middle of something are settled before the start returns, and the passes that
// wait for no one (stale offers, rows past their time) follow by themselves soon after.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "db/db_fixture.hpp"
#include "engine/api/dispatch.hpp"
#include "engine/api/methods.hpp"
#include "engine_fixture.hpp"
#include "protocol/api_put.hpp"
#include "protocol/api_records.hpp"

namespace vantor::engine {
namespace {

using protocol::api::TransferState;
using protocol::cbor::Map;
using protocol::cbor::Value;
using testing::options_for;
using testing::start_on;
using testing::stop;
using vantor::testing::TempDir;

constexpr std::int64_t DAY_MS = 86'400'000;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string hex16(std::uint8_t b) {
  char h[3];
  std::snprintf(h, sizeof h, "%02x", b);
  std::string out;
  for (int i = 0; i < 16; ++i) out += h;
  return out;
}

struct Row {
  std::uint8_t id;
  const char* state;
  std::int64_t created_at, expires_at;
};

std::string incoming_sql(const Row& r) {
  return "INSERT INTO incoming_transfers(peer_id, transfer_id, file_name, file_size, hash_alg, expected_hash, "
         "chunk_size, part_id, state, created_at, updated_at, last_activity_at, expires_at) VALUES ('" +
         vantor::testing::peer_id_of('a') + "', x'" + hex16(r.id) + "', 'in.bin', 100, 1, zeroblob(32), 65536, x'" +
         hex16(static_cast<std::uint8_t>(r.id ^ 0x80)) + "', '" + r.state + "', " + std::to_string(r.created_at) +
         ", " + std::to_string(r.created_at) + ", " + std::to_string(r.created_at) + ", " +
         std::to_string(r.expires_at) + ");";
}

std::string outgoing_sql(const Row& r) {
  return "INSERT INTO outgoing_transfers(transfer_id, peer_id, source_path, file_name, file_size, source_mtime_ns, "
         "hash_alg, chunk_size, state, created_at, updated_at, last_activity_at, expires_at) VALUES (x'" +
         hex16(r.id) + "', '" + vantor::testing::peer_id_of('a') + "', '/tmp/out.bin', 'out.bin', 100, 0, 1, 65536, '" +
         r.state + "', " + std::to_string(r.created_at) + ", " + std::to_string(r.created_at) + ", " +
         std::to_string(r.created_at) + ", " + std::to_string(r.expires_at) + ");";
}

struct Client {
  rt::Runtime& rt;
  api::RequestContext ctx;

  api::Outcome call(std::uint16_t method, Map p) {
    return rt::block_on(rt, api::dispatch(api::Request{0, method, std::move(p)}, ctx));
  }
  // The row's state as transfer.get reports it; none when the row is gone.
  std::optional<TransferState> state_of(std::uint8_t id, std::uint64_t direction) {
    Map p;
    protocol::api::put(p, 1, Value::from_bytes(Bytes(16, id)));
    protocol::api::put(p, 2, Value::from_text(vantor::testing::peer_id_of('a')));
    protocol::api::put(p, 3, Value::from_u64(direction));
    auto out = call(36, std::move(p));
    if (!out || !*out) return std::nullopt;
    for (const auto& e : *(*out)->if_map())
      if (e.key == 7) return static_cast<TransferState>(*e.value.if_unsigned());
    return std::nullopt;
  }
};

constexpr std::uint64_t IN = 1, OUT = 2;

TEST(StartOrder, AClientCallingAtOnceSeesSettledRowsAndThePassesOverTheHistoryFollow) {
  rt::Runtime rt(2, 2);
  TempDir tmp;
  const auto dir = tmp.path / "state";
  auto first = start_on(rt, options_for(dir));
  ASSERT_TRUE(first) << first.error().display();
  stop(rt, *first);

  const std::int64_t now = now_ms(), later = now + 7 * DAY_MS;
  {
    auto c = store::Connection::open((dir / "state.db").string(), store::OpenMode::read_write_create);
    ASSERT_TRUE(c) << c.error().fmt();
    std::string seed = vantor::testing::insert_peer_sql('a', 1);
    seed += incoming_sql({0x11, "receiving", now, later});              // cut off mid-download
    seed += incoming_sql({0x12, "completed", now - 9 * DAY_MS, now - DAY_MS});  // past its time
    seed += incoming_sql({0x13, "pending_accept", now - 2 * DAY_MS, later});    // an offer nobody answered
    seed += outgoing_sql({0x21, "sending", now, later});                // cut off mid-upload
    seed += outgoing_sql({0x22, "queued", now - 9 * DAY_MS, now - DAY_MS});     // never sent, past its time
    auto r = c->exec_batch(seed);
    ASSERT_TRUE(r) << r.error().fmt();
  }

  auto e = start_on(rt, options_for(dir));
  ASSERT_TRUE(e) << e.error().display();
  Client client{rt, start_helper(*e)};
  Map hello;
  protocol::api::put(hello, 1, Value::from_u64(api::IPC_MAJOR));
  protocol::api::put(hello, 2, Value::from_u64(api::IPC_MINOR));
  protocol::api::put(hello, 3, Value::from_text("tests"));
  ASSERT_TRUE(client.call(0, std::move(hello)));

  // Settled before the start returned: no session can find a half-done row.
  EXPECT_EQ(client.state_of(0x11, IN), TransferState::paused);
  EXPECT_EQ(client.state_of(0x21, OUT), TransferState::paused);
  EXPECT_EQ(client.state_of(0x12, IN), std::nullopt) << "an expired finished row outlived the start";

  // The passes over the whole history run once the engine is up; the next ones are an
  // hour away, so these changes show that the start ran them.
  auto settled = [&] {
    return client.state_of(0x13, IN) == TransferState::cancelled && client.state_of(0x22, OUT) == TransferState::failed;
  };
  for (int i = 0; i < 200 && !settled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(client.state_of(0x13, IN), TransferState::cancelled);
  EXPECT_EQ(client.state_of(0x22, OUT), TransferState::failed);
  stop(rt, *e);
}

}  // namespace
}  // namespace vantor::engine
