/*
 * Gives the database tests their directories, keys, connections and SQL. A test makes a DbDir,
 * opens its state.db with a key from key_of, or any file with raw_open, and then works on the
 * connection with exec and the query helpers. The helpers report to gtest where a step fails but
 * differ in what follows: open_state_db_or_throw ends the test by an exception, while exec and the
 * query helpers return and let the caller go on. The schema strings and insert_peer_sql are only
 * text until a test executes them.
 */
#pragma once
// Real state.db files in temporary directories, and hand-made old schemas.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "state/open.hpp"
#include "state/temp_dir.hpp"
#include "store/sqlite.hpp"

namespace vantor::testing {

// The same fill gives an equal key, so a test can close a state.db and open it again with another
// key_of(7). Tests also recognise a key by its first byte, which is the fill.
inline state::StateKeyBytes key_of(std::uint8_t fill) {
  state::StateKeyBytes k;
  for (auto& b : k.reveal_mut()) b = fill;
  return k;
}

// A private directory, as the claim would leave it.
struct DbDir {
  // The member tmp is built before this body runs, so the directory already exists. Setting the
  // mode here makes it independent of how TempDir created it.
  DbDir() { ::chmod(tmp.path.c_str(), 0700); }
  std::filesystem::path db_path() const { return tmp.path / "state.db"; }
  const std::filesystem::path& path() const { return tmp.path; }
  TempDir tmp;
};

// A fixture that cannot open its state.db has nothing to test. The throw ends only the
// test that made it, which gtest reports with the open's error; going on with the failed
// open ended the whole executable.
struct FixtureCannotStart : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Takes the directory, not the path of state.db. The key is moved on into the open, and the opened
// database is moved out of the result, so the caller becomes its owner.
inline state::OpenedDb open_state_db_or_throw(const std::filesystem::path& dir, state::StateKeyBytes key) {
  auto d = state::open_state_db(dir, std::move(key));
  if (!d) throw FixtureCannotStart("state.db in " + dir.string() + " does not open: " + d.error().fmt());
  return std::move(*d);
}

// Goes past state::open_state_db and takes no key, so a test can build a file with an old schema
// or look into an existing one. A missing file is created.
inline store::Connection raw_open(const std::filesystem::path& p) {
  auto c = store::Connection::open(p.string(), store::OpenMode::read_write_create);
  if (!c) ADD_FAILURE() << c.error().fmt();
  return std::move(*c);
}

// Returns void because gtest's ASSERT macros need that. A failure leaves only this function, and
// the calling test continues with its next line.
inline void exec(store::Connection& c, const std::string& sql) {
  auto r = c.exec_batch(sql);
  ASSERT_TRUE(r) << sql << ": " << r.error().fmt();
}

// Reads the first column of the first row. A failed prepare or a missing row is recorded as a
// failure and gives -999, a value no count can have, so a comparison with the expected count fails
// as well. A column that cannot be read gives -999 without a record of its own.
inline std::int64_t query_int(store::Connection& c, const std::string& sql) {
  auto st = c.prepare(sql);
  if (!st) { ADD_FAILURE() << sql << ": " << st.error().fmt(); return -999; }
  auto row = st->step();
  // Two different things are tested: an empty result means the step failed, a false value inside
  // it means there are no more rows.
  if (!row || !*row) { ADD_FAILURE() << sql << ": no row"; return -999; }
  auto v = st->column_int64(0);
  return v ? *v : -999;
}

inline std::string query_text(store::Connection& c, const std::string& sql) {
  auto st = c.prepare(sql);
  if (!st) { ADD_FAILURE() << sql << ": " << st.error().fmt(); return {}; }
  auto row = st->step();
  // Unlike query_int, no row is not a failure here. The caller gets an empty string, the same as
  // for an empty text value.
  if (!row || !*row) return {};
  auto v = st->column_text(0);
  return v ? *v : std::string();
}

// The first schema, as the earliest release created it.
inline const char* SCHEMA_V1 = R"sql(
CREATE TABLE meta (key TEXT PRIMARY KEY, value ANY NOT NULL) STRICT;
CREATE TABLE relays (
  id INTEGER PRIMARY KEY,
  url TEXT NOT NULL UNIQUE,
  access_token_enc BLOB NOT NULL,
  shared INTEGER NOT NULL DEFAULT 0 CHECK (shared IN (0, 1)),
  added_at INTEGER NOT NULL
) STRICT;
CREATE UNIQUE INDEX one_shared_relay ON relays(shared) WHERE shared = 1;
CREATE TABLE peers (
  peer_id TEXT PRIMARY KEY CHECK (length(peer_id) = 32),
  static_public BLOB NOT NULL UNIQUE CHECK (length(static_public) = 32),
  display_name TEXT NOT NULL,
  alias TEXT,
  status TEXT NOT NULL CHECK (status IN ('trusted', 'revoked', 'needs_repair')),
  paired_at INTEGER NOT NULL,
  revoked_at INTEGER,
  last_seen_at INTEGER,
  discovery_secret_enc BLOB,
  relay_rendezvous_key_enc BLOB,
  supplied_relay_url TEXT,
  supplied_relay_token_enc BLOB,
  accept_mode TEXT NOT NULL DEFAULT 'ask' CHECK (accept_mode IN ('ask', 'auto', 'deny')),
  max_file_size INTEGER,
  max_incomplete_bytes INTEGER,
  max_pending_transfers INTEGER NOT NULL DEFAULT 8,
  clip_send INTEGER NOT NULL DEFAULT 1 CHECK (clip_send IN (0, 1)),
  clip_receive INTEGER NOT NULL DEFAULT 0 CHECK (clip_receive IN (0, 1)),
  secrets_update_acked INTEGER NOT NULL DEFAULT 0,
  peer_update_applied INTEGER NOT NULL DEFAULT 0
) STRICT;
CREATE TABLE used_pairing_codes (cap_hash BLOB PRIMARY KEY CHECK (length(cap_hash) = 32), expires_at INTEGER NOT NULL) STRICT;
CREATE TABLE peer_addresses (
  peer_id TEXT NOT NULL REFERENCES peers(peer_id) ON DELETE CASCADE,
  address TEXT NOT NULL,
  source TEXT NOT NULL CHECK (source IN ('pairing', 'mdns', 'observed')),
  last_success_at INTEGER,
  PRIMARY KEY (peer_id, address)
) STRICT;
CREATE TABLE incoming_transfers (
  peer_id TEXT NOT NULL REFERENCES peers(peer_id),
  transfer_id BLOB NOT NULL CHECK (length(transfer_id) = 16),
  file_name TEXT NOT NULL,
  file_size INTEGER NOT NULL CHECK (file_size >= 0),
  hash_alg INTEGER NOT NULL,
  expected_hash BLOB NOT NULL,
  chunk_size INTEGER NOT NULL,
  mime_type TEXT,
  part_id BLOB NOT NULL UNIQUE CHECK (length(part_id) = 16),
  destination_dir TEXT,
  part_path TEXT,
  final_path TEXT,
  received_offset INTEGER NOT NULL DEFAULT 0 CHECK (received_offset BETWEEN 0 AND file_size),
  state TEXT NOT NULL CHECK (state IN ('pending_accept', 'receiving', 'paused', 'verifying', 'completed', 'cancelled', 'failed')),
  sender_paused INTEGER NOT NULL DEFAULT 0 CHECK (sender_paused IN (0, 1)),
  receiver_paused INTEGER NOT NULL DEFAULT 0 CHECK (receiver_paused IN (0, 1)),
  receiver_pause_reason TEXT CHECK (receiver_pause_reason IN ('user', 'space')) CHECK ((receiver_paused = 0) = (receiver_pause_reason IS NULL)),
  reason_code INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  last_activity_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  PRIMARY KEY (peer_id, transfer_id)
) STRICT;
CREATE TABLE outgoing_transfers (
  transfer_id BLOB PRIMARY KEY CHECK (length(transfer_id) = 16),
  peer_id TEXT NOT NULL REFERENCES peers(peer_id),
  source_path TEXT NOT NULL,
  file_name TEXT NOT NULL,
  file_size INTEGER NOT NULL CHECK (file_size >= 0),
  source_mtime_ns INTEGER NOT NULL,
  hash_alg INTEGER NOT NULL,
  file_hash BLOB,
  chunk_size INTEGER NOT NULL,
  acked_offset INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL CHECK (state IN ('hashing', 'queued', 'offered', 'pending_accept', 'sending', 'paused', 'awaiting_verify', 'completed', 'cancelled', 'failed')),
  sender_paused INTEGER NOT NULL DEFAULT 0 CHECK (sender_paused IN (0, 1)),
  receiver_paused INTEGER NOT NULL DEFAULT 0 CHECK (receiver_paused IN (0, 1)),
  reason_code INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  last_activity_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL
) STRICT;
CREATE INDEX incoming_by_state ON incoming_transfers(state, expires_at);
CREATE INDEX outgoing_by_state ON outgoing_transfers(state, expires_at);
)sql";

// Runs on the first schema's peers table. Rows already there get NULL, which the CHECK allows; of
// the numbers, 255 passes and 256 is refused.
inline const char* V2_STEP = "ALTER TABLE peers ADD COLUMN platform INTEGER CHECK (platform IS NULL OR platform BETWEEN 0 AND 255);";

// The 32 copies satisfy the schema's CHECK on the length of peer_id.
inline std::string peer_id_of(char c) { return std::string(32, c); }

// A peer row valid in every schema version (no platform column).
inline std::string insert_peer_sql(char id, int key_byte, const std::string& status = "trusted") {
  // Room for two hex digits and the closing zero, so key_byte must lie between 0 and 255. For 97
  // the text is "61", and 32 repeats give the 64 digits of a 32-byte blob, as the CHECK on
  // static_public demands. That column is also UNIQUE, so each peer in a database needs its own
  // key_byte.
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02x", key_byte);
  std::string key;
  for (int i = 0; i < 32; ++i) key += hex;
  // The values are pasted in without escaping, so id and status must not contain a quote. The
  // columns left out take their default or NULL.
  return "INSERT INTO peers(peer_id, static_public, display_name, status, paired_at) VALUES ('" + peer_id_of(id) +
         "', x'" + key + "', 'peer " + std::string(1, id) + "', '" + status + "', 1000);";
}

inline mode_t file_mode(const std::filesystem::path& p) {
  struct stat st;
  // lstat looks at a symbolic link itself, not at its target. A path that cannot be examined gives
  // 0.
  if (::lstat(p.c_str(), &st) != 0) return 0;
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so a
  // result compares directly with 0600 or 0700.
  return st.st_mode & 07777;
}

}  // namespace vantor::testing
