/*
 * Runs a real engine on a temporary directory and lets a test reach it two ways. Requests go
 * through dispatch with the fixture's context, and SQL goes straight to the engine's own database
 * connection under its lock. Tests can therefore plant rows with SQL and read them back through a
 * method, or call a method and inspect the tables. The engine starts in the constructor and stops
 * in the destructor, and its background tasks run in between, so planted rows can be changed by
 * them.
 */
#pragma once
// One engine record assembled by hand over a real state.db in a temporary directory,
// with the parts the API methods under test reach, and a request context on it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "db/db_fixture.hpp"
#include "engine_runtime/engine_fixture.hpp"
#include "engine/api/dispatch.hpp"
#include "engine/api/methods.hpp"
#include "engine/engine_parts.hpp"
#include "protocol/api_put.hpp"
#include "state/open.hpp"

namespace vantor::engine::api {
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ApiError.
inline void PrintTo(const ApiError& e, std::ostream* os) {
  *os << "ApiError{" << e.code << ", " << (e.message ? "\"" + *e.message + "\"" : std::string("no text")) << "}";
}
}  // namespace vantor::engine::api

namespace vantor::testing {

namespace api = engine::api;
using protocol::cbor::Map;
using protocol::cbor::Value;

inline Value u(std::uint64_t n) { return Value::from_u64(n); }
inline Value text(std::string s) { return Value::from_text(std::move(s)); }
inline Value bytes(Bytes b) { return Value::from_bytes(std::move(b)); }
// Gives the same 16 bytes as hex16() does in SQL: id16(0x0a) matches a row added with id 0x0a.
inline Value id16(std::uint8_t fill) { return Value::from_bytes(Bytes(16, fill)); }

// {key: value, ...} from pairs.
template <class... V>
Map params(V&&... kv) {
  Map m;
  // Takes each pair as an rvalue so the value can be moved; pass kv(...) directly, since a named
  // pair does not compile. The fold below puts the pairs in argument order.
  auto add = [&](std::pair<std::uint64_t, Value>&& p) { protocol::api::put(m, p.first, std::move(p.second)); };
  (add(std::forward<V>(kv)), ...);
  return m;
}
inline std::pair<std::uint64_t, Value> kv(std::uint64_t k, Value v) { return {k, std::move(v)}; }

// Null means either that the value is no map or that the key is absent. The pointer leads into the
// map passed in, so keep that value alive while using it.
inline const Value* field(const Value& map, std::uint64_t key) {
  const auto* m = map.if_map();
  if (!m) return nullptr;
  for (const auto& e : *m)
    if (e.key == key) return &e.value;
  return nullptr;
}

inline const api::ApiError SCHEMA = api::ApiError::invalid_params(api::PARAMS_SCHEMA_TEXT);
inline const api::ApiError NOT_FOUND{protocol::ErrorCode::NotFound, std::nullopt};
inline const api::ApiError UNKNOWN_METHOD{protocol::ErrorCode::IpcUnknownMethod, std::nullopt};

// Member order matters: incoming is built from dir, and destruction runs backwards, so the runtime
// goes before the directory it worked in.
struct ApiFixture {
  DbDir dir;
  std::filesystem::path incoming = dir.path() / "incoming";
  rt::Runtime rt{2, 2};
  engine::Engine engine;
  api::RequestContext ctx;

  // Received files go to a directory beside "state", not inside it. If the start fails, the throw
  // skips the destructor body, but the members already built are still destroyed.
  explicit ApiFixture(std::shared_ptr<clipboard::ClipboardBackend> backend = nullptr) {
    std::filesystem::create_directories(incoming);
    auto o = engine::testing::options_for(dir.path() / "state");
    o.incoming_dir = incoming;
    o.clipboard = std::move(backend);
    auto started = engine::testing::start_on(rt, std::move(o));
    // The tests reach the engine directly: without one they cannot go on.
    if (!started) throw FixtureCannotStart("the engine does not start: " + started.error().display());
    engine = *started;
    ctx = engine::start_helper(engine);
  }
  // Stopping needs the runtime, which is still alive here because members are destroyed only after
  // this body.
  ~ApiFixture() {
    if (engine) engine::testing::stop(rt, engine);
  }

  // Blocks the test thread until the method has answered.
  api::Outcome call(std::uint16_t method, Map p = {}) {
    api::Request req{0, method, std::move(p)};
    return rt::block_on(rt, api::dispatch(std::move(req), ctx));
  }
  // The error of a call that must fail.
  api::ApiError refusal(std::uint16_t method, Map p = {}) {
    // An unexpected success is recorded as a failure and a default error returned, so the test
    // runs on.
    auto out = call(method, std::move(p));
    if (out) {
      ADD_FAILURE() << "method " << method << " succeeded";
      return {};
    }
    return out.error();
  }
  Value answer(std::uint16_t method, Map p = {}) {
    auto out = call(method, std::move(p));
    if (!out) {
      ADD_FAILURE() << "method " << method << " failed with " << out.error().code << " "
                    << out.error().message.value_or("");
      return {};
    }
    // Success without a result becomes null, which is not a failure; a failed call is reported
    // above and gives a default Value.
    if (!*out) return Value::null();
    return std::move(**out);
  }
  // The assertion leaves only this function, so the calling test continues even when the greeting
  // is refused.
  void hello(std::uint16_t minor) {
    ASSERT_TRUE(call(0, params(kv(1, u(1)), kv(2, u(minor)), kv(3, text("tests")))));
  }

  // Holds the database lock for the whole text, so jobs of the engine cannot run between its
  // statements. No API method is involved, so none of their parameter checks apply.
  void sql(const std::string& s) {
    auto held = engine->parts->db.db.lock();
    ASSERT_TRUE(held);
    exec((*held)->connection, s);
  }
  std::int64_t sql_int(const std::string& s) {
    auto held = engine->parts->db.db.lock();
    return query_int((*held)->connection, s);
  }
  std::string sql_text(const std::string& s) {
    auto held = engine->parts->db.db.lock();
    return query_text((*held)->connection, s);
  }
  // A peer 'c' x 32 with key bytes k, paired at `paired_at`.
  void add_peer(char c, int k, const std::string& status = "trusted", std::int64_t paired_at = 1000) {
    // The insert sets its own pairing time, which the update then replaces. Each call takes the
    // lock separately, so the engine can briefly see the first value.
    sql(insert_peer_sql(c, k, status));
    sql("UPDATE peers SET paired_at = " + std::to_string(paired_at) + " WHERE peer_id = '" + peer_id_of(c) + "'");
  }
  // A time for rows the engine's sweeper must leave alone: a pending offer made at a
  // time long past is cancelled as stale whenever the sweep runs.
  static std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  void add_incoming(char peer, std::uint8_t id, const std::string& state, std::int64_t created_at,
                    const std::string& name = "in.bin") {
    // Flipping the top bit gives the part an id unlike its transfer's: 0x01 becomes 0x81. Names
    // and states are pasted into the SQL unescaped, so they must hold no single quote. The expiry,
    // in milliseconds, lies in the year 2255, so these rows do not run out during a test.
    const std::string hex_id = hex16(id), part = hex16(static_cast<std::uint8_t>(id ^ 0x80));
    sql("INSERT INTO incoming_transfers(peer_id, transfer_id, file_name, file_size, hash_alg, expected_hash, "
        "chunk_size, part_id, state, created_at, updated_at, last_activity_at, expires_at) VALUES ('" +
        peer_id_of(peer) + "', x'" + hex_id + "', '" + name + "', 100, 1, zeroblob(32), 65536, x'" + part + "', '" +
        state + "', " + std::to_string(created_at) + ", " + std::to_string(created_at) + ", " +
        std::to_string(created_at) + ", 9000000000000)");
  }
  void add_outgoing(char peer, std::uint8_t id, const std::string& state, std::int64_t created_at,
                    const std::string& name = "out.bin") {
    // The source path is only text in the row; no file is made there, so a test that needs the
    // contents must write them itself.
    sql("INSERT INTO outgoing_transfers(transfer_id, peer_id, source_path, file_name, file_size, source_mtime_ns, "
        "hash_alg, chunk_size, state, created_at, updated_at, last_activity_at, expires_at) VALUES (x'" +
        hex16(id) + "', '" + peer_id_of(peer) + "', '/tmp/" + name + "', '" + name + "', 100, 0, 1, 65536, '" + state +
        "', " + std::to_string(created_at) + ", " + std::to_string(created_at) + ", " + std::to_string(created_at) +
        ", 9000000000000)");
  }
  static std::string hex16(std::uint8_t b) {
    // Two digits and the terminating NUL. The padding to two digits matters: 0x0a must give "0a",
    // so that sixteen repeats make the 32 digits of a 16-byte blob literal.
    char h[3];
    std::snprintf(h, sizeof h, "%02x", b);
    std::string out;
    for (int i = 0; i < 16; ++i) out += h;
    return out;
  }
};

}  // namespace vantor::testing
