#pragma once
// A state database as a damaged or foreign file can hold it, for the targets that fuzz
// the readers of stored rows: the tables of the real schema with every column, but
// without types or checks, filled with values of any storage class taken from the input.
//
// Input, table by table (meta, peers, relays, peer_addresses, incoming_transfers,
// outgoing_transfers): one byte for the row count (0..3), then one value per column.
// A value is a tag byte, then:
//   0 NULL; 1 INTEGER (8 bytes, big-endian); 2 REAL (8 bytes); 3 TEXT, 4 BLOB (a length
//   byte, then the bytes); 5 a small INTEGER (1 byte, signed); 6 a text the readers
//   compare against (state texts, meta keys, ids), picked by the next byte.
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "state/schema.hpp"
#include "store/sqlite.hpp"
#include "input_reader.hpp"

namespace fuzz_stored {

using vantor::ByteView;
using vantor::store::Connection;
using vantor::store::Statement;

inline constexpr std::string_view TABLES[] = {"meta", "peers", "relays", "peer_addresses", "incoming_transfers",
                                              "outgoing_transfers"};

// The texts the readers look for, so that rows reach past their first comparison.
inline constexpr std::string_view WORDS[] = {
    "display_name", "discovery_secret_enc", "confirmed_relays", "secrets_update_seq", "state_key_check",
    "trusted", "revoked", "needs_repair", "ask", "auto", "deny", "pairing", "mdns", "observed",
    "pending_accept", "receiving", "paused", "verifying", "completed", "cancelled", "failed",
    "hashing", "queued", "offered", "sending", "awaiting_verify", "user", "space",
    "0123456789abcdef0123456789abcdef", "wss://relay.example:443/", "192.0.2.7:40123", "[fe80::1%2]:1",
    "/tmp/in", "/tmp/in/.brindlex-00000000000000000000000000000000.part", "a.txt", "",
};

using fuzz_input::Reader;

// Column names of each table as the real schema creates them.
inline std::vector<std::vector<std::string>> real_columns() {
  std::vector<std::vector<std::string>> out;
  auto c = Connection::open_in_memory();
  if (!c || !c->exec_batch(vantor::state::SCHEMA_V3)) return out;
  for (auto table : TABLES) {
    std::vector<std::string> cols;
    auto st = c->prepare("SELECT name FROM pragma_table_info('" + std::string(table) + "') ORDER BY cid");
    if (!st) return {};
    while (true) {
      auto row = st->step();
      if (!row || !*row) break;
      auto name = st->column_text(0);
      if (name) cols.push_back(std::move(*name));
    }
    out.push_back(std::move(cols));
  }
  return out;
}

// Binds one value read from the input to parameter i.
inline bool bind_value(Statement& st, int i, Reader& in) {
  switch (in.byte() % 7) {
    case 0: return st.bind_null(i).has_value();
    case 1: return st.bind(i, static_cast<std::int64_t>(in.u64())).has_value();
    case 2: {
      const std::uint64_t bits = in.u64();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return sqlite3_bind_double(st.raw(), i, d) == 0;
    }
    case 3: {
      ByteView b = in.take(in.byte());
      return st.bind(i, std::string_view(reinterpret_cast<const char*>(b.data()), b.size())).has_value();
    }
    case 4: return st.bind(i, in.take(in.byte())).has_value();
    case 5: return st.bind(i, static_cast<std::int64_t>(static_cast<std::int8_t>(in.byte()))).has_value();
    default: return st.bind(i, WORDS[in.byte() % std::size(WORDS)]).has_value();
  }
}

// Creates the tables without types or checks, once per connection.
inline bool create(Connection& c, const std::vector<std::vector<std::string>>& columns) {
  for (std::size_t t = 0; t < std::size(TABLES); ++t) {
    std::string create = "CREATE TABLE " + std::string(TABLES[t]) + " (";
    for (std::size_t i = 0; i < columns[t].size(); ++i) create += (i ? ", " : "") + columns[t][i];
    if (!c.exec_batch(create + ");")) return false;
  }
  return true;
}

// Empties the tables and fills them from the input, in one transaction. The connection
// is kept from run to run: opening one per run spends most of the time in allocation.
inline bool fill(Connection& c, const std::vector<std::vector<std::string>>& columns, Reader& in) {
  if (!c.exec_batch("BEGIN")) return false;
  bool ok = true;
  for (std::size_t t = 0; ok && t < std::size(TABLES); ++t) {
    ok = c.exec_batch("DELETE FROM " + std::string(TABLES[t])).has_value();
    std::string insert = "INSERT INTO " + std::string(TABLES[t]) + " VALUES (";
    for (std::size_t i = 0; i < columns[t].size(); ++i) insert += (i ? ", ?" : "?") + std::to_string(i + 1);
    insert += ")";
    for (int r = in.byte() % 4; ok && r > 0; --r) {
      auto st = c.cached(insert);
      ok = st.has_value();
      for (std::size_t i = 0; ok && i < columns[t].size(); ++i) ok = bind_value(*st, static_cast<int>(i + 1), in);
      ok = ok && st->execute().has_value();
    }
  }
  return c.exec_batch(ok ? "COMMIT" : "ROLLBACK") && ok;
}

}  // namespace fuzz_stored
