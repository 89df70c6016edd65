// The schema a new state.db gets, the one a migrated database ends with, and the rules
// its constraints enforce.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "db_fixture.hpp"
#include "state/schema.hpp"

namespace vantor::testing {
namespace {

using Columns = std::vector<std::string>;

// "name type notnull default pk" per column, from SQLite's own view of the table.
std::vector<std::string> describe_table(store::Connection& c, const std::string& table) {
  // Columns come out in declared order, so a position in the result is the position in the table.
  // The tests below index into it.
  std::vector<std::string> out;
  auto st = c.prepare("SELECT name, type, \"notnull\", coalesce(dflt_value, '-'), pk FROM pragma_table_xinfo(?1)");
  EXPECT_TRUE(st);
  EXPECT_TRUE(st->bind(1, table));
  while (*st->step()) {
    // Five fields with one space between them, such as "peer_id TEXT 1 - 1": a TEXT column, NOT
    // NULL, without default, first in the primary key. The name must stay in front, because a test
    // cuts it off at the first space.
    out.push_back(*st->column_text(0) + " " + *st->column_text(1) + " " + std::to_string(*st->column_int64(2)) + " " +
                  *st->column_text(3) + " " + std::to_string(*st->column_int64(4)));
  }
  return out;
}

// Maps each index name to the CREATE text that SQLite stored for it, so two databases can be
// compared by definition and not just by name.
std::map<std::string, std::string> named_indexes(store::Connection& c) {
  std::map<std::string, std::string> out;
  // Indexes that SQLite makes itself for PRIMARY KEY and UNIQUE constraints have NULL in sql and
  // are left out; only those made by a CREATE INDEX statement remain.
  auto st = c.prepare("SELECT name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL");
  while (*st->step()) out[*st->column_text(0)] = *st->column_text(1);
  return out;
}

// Column names per table in declared order. Whole lists are compared, so a column added, dropped
// or moved fails the test. The migration test takes its table names from here too, so a new table
// needs an entry here as well as a higher table count below.
const std::map<std::string, Columns> EXPECTED_COLUMNS = {
    {"meta", {"key", "value"}},
    {"relays", {"id", "url", "access_token_enc", "shared", "added_at", "provisioned", "token_expires_at"}},
    {"peers", {"peer_id", "static_public", "display_name", "alias", "status", "paired_at", "revoked_at",
               "last_seen_at", "discovery_secret_enc", "relay_rendezvous_key_enc", "supplied_relay_url",
               "supplied_relay_token_enc", "accept_mode", "max_file_size", "max_incomplete_bytes",
               "max_pending_transfers", "clip_send", "clip_receive", "secrets_update_acked", "peer_update_applied",
               "platform"}},
    {"used_pairing_codes", {"cap_hash", "expires_at"}},
    {"peer_addresses", {"peer_id", "address", "source", "last_success_at"}},
    {"incoming_transfers", {"peer_id", "transfer_id", "file_name", "file_size", "hash_alg", "expected_hash",
                            "chunk_size", "mime_type", "part_id", "destination_dir", "part_path", "final_path",
                            "received_offset", "state", "sender_paused", "receiver_paused", "receiver_pause_reason",
                            "reason_code", "created_at", "updated_at", "last_activity_at", "expires_at"}},
    {"outgoing_transfers", {"transfer_id", "peer_id", "source_path", "file_name", "file_size", "source_mtime_ns",
                            "hash_alg", "file_hash", "chunk_size", "acked_offset", "state", "sender_paused",
                            "receiver_paused", "reason_code", "created_at", "updated_at", "last_activity_at",
                            "expires_at"}},
};

// Lets open_state_db build the schema, then hands back a second, plain connection to the same
// file. The engine's own handle closes when this function returns. Settings such as foreign_keys
// belong to one connection in SQLite, so a test that needs them sets them on the connection it
// gets from here.
store::Connection fresh_db(DbDir& dir) {
  auto db = state::open_state_db(dir.path(), key_of(7));
  EXPECT_TRUE(db) << db.error().fmt();
  return raw_open(dir.db_path());
}

TEST(Schema, NewDatabaseHasEveryTableStrictInOrder) {
  DbDir dir;
  auto c = fresh_db(dir);
  EXPECT_EQ(query_int(c, "PRAGMA user_version"), 3);
  // The loop below only looks at tables it knows by name; this count is what catches an extra one.
  // An AUTOINCREMENT column would raise it too, since SQLite then adds its sqlite_sequence table.
  EXPECT_EQ(query_int(c, "SELECT count(*) FROM sqlite_master WHERE type = 'table'"), 7);
  for (const auto& [table, cols] : EXPECTED_COLUMNS) {
    SCOPED_TRACE(table);
    EXPECT_EQ(query_int(c, "SELECT strict FROM pragma_table_list WHERE name = '" + table + "'"), 1);
    Columns got;
    // "peer_id TEXT 1 - 1" is cut at its first space to "peer_id".
    for (const auto& d : describe_table(c, table)) got.push_back(d.substr(0, d.find(' ')));
    EXPECT_EQ(got, cols);
  }
  // Spot checks of declared types, defaults and keys.
  auto peers = describe_table(c, "peers");
  EXPECT_EQ(peers[0], "peer_id TEXT 1 - 1");  // a STRICT table's key is NOT NULL
  // Positions count from 0 in the order of EXPECTED_COLUMNS, so a column inserted before one of
  // these shifts its number. The default is the SQL text as declared, which is why 'ask' keeps its
  // quotes while 8 has none.
  EXPECT_EQ(peers[12], "accept_mode TEXT 1 'ask' 0");
  EXPECT_EQ(peers[15], "max_pending_transfers INTEGER 1 8 0");
  EXPECT_EQ(peers[20], "platform INTEGER 0 - 0");
  // ANY in a STRICT table stores a value without converting it; the test of meta's value types
  // below depends on this.
  EXPECT_EQ(describe_table(c, "meta")[1], "value ANY 1 - 0");
  EXPECT_EQ(describe_table(c, "relays")[5], "provisioned INTEGER 1 0 0");

  auto idx = named_indexes(c);
  // Three indexes are compared by their text and five by name, which makes 8. The size has to be
  // checked before the lookups, because operator[] adds an empty entry for a name that is missing.
  ASSERT_EQ(idx.size(), 8u);
  EXPECT_EQ(idx["one_shared_relay"], "CREATE UNIQUE INDEX one_shared_relay ON relays(shared) WHERE shared = 1");
  EXPECT_EQ(idx["incoming_by_state"], "CREATE INDEX incoming_by_state ON incoming_transfers(state, expires_at)");
  EXPECT_EQ(idx["outgoing_by_state"], "CREATE INDEX outgoing_by_state ON outgoing_transfers(state, expires_at)");
  // The query indexes the engine adds when it opens the database.
  for (const char* name :
       {"outgoing_by_peer", "incoming_by_peer", "incoming_by_listing", "outgoing_by_listing", "incoming_staging_places"})
    EXPECT_EQ(idx.count(name), 1u) << name;
  // Opening a new database leaves one row in meta, the check value for the state key.
  EXPECT_EQ(query_int(c, "SELECT count(*) FROM meta"), 1);
  EXPECT_EQ(query_text(c, "SELECT key FROM meta"), "state_key_check");
}

// Builds a version 1 database by hand, opens it through the engine and compares the result with a
// new database. A change to the schema therefore has to be made both for new databases and in the
// migration.
TEST(Schema, MigratedFromVersionOneEqualsNewDatabase) {
  DbDir fresh_dir, old_dir;
  auto fresh = fresh_db(fresh_dir);
  {
    // Each raw connection lives in its own block, so it is closed before open_state_db opens the
    // same file.
    auto c = raw_open(old_dir.db_path());
    exec(c, SCHEMA_V1);
    exec(c, insert_peer_sql('a', 1));
    // The version number is what marks the file as an old one; a database that has never had it
    // set reports 0.
    exec(c, "PRAGMA user_version = 1");
  }
  // An engine-state database without a check value: give it one under the key first.
  {
    auto c = raw_open(old_dir.db_path());
    // Sealed under key_of(7), the key that open_state_db is given below, and labelled with the
    // table, column and row key under which it is then stored.
    auto sealed = crypto::seal_secret(key_of(7).reveal(), "meta", "value", "state_key_check",
                                      as_bytes(crypto::STATE_KEY_CHECK_TEXT));
    auto st = c.prepare("INSERT INTO meta(key, value) VALUES ('state_key_check', ?1)");
    ASSERT_TRUE(st->bind(1, *sealed));
    ASSERT_TRUE(st->execute());
  }
  auto db = state::open_state_db(old_dir.path(), key_of(7));
  ASSERT_TRUE(db) << db.error().fmt();
  auto migrated = raw_open(old_dir.db_path());
  for (const auto& [table, cols] : EXPECTED_COLUMNS) {
    SCOPED_TRACE(table);
    // Compares type, NOT NULL, default and key of each column as well as its name and place.
    EXPECT_EQ(describe_table(migrated, table), describe_table(fresh, table));
  }
  // The stored CREATE text is compared too, so the same index written with other spacing in the
  // migration counts as a difference.
  EXPECT_EQ(named_indexes(migrated), named_indexes(fresh));
  // When relays holds no row, the second SELECT supplies the 0. The query still cannot be prepared
  // unless the provisioned column exists.
  EXPECT_EQ(query_int(migrated, "SELECT provisioned FROM relays UNION ALL SELECT 0 LIMIT 1"), 0);
}

// One statement run against the rows the test sets up, and whether the database must take it.
struct ConstraintCase {
  const char* name;
  const char* sql;
  bool accepted;
};

// The statements rely on rows the test inserts first: peers 'a' and 'q', one shared relay and one
// transfer of 'q'. printf('%.32c', 'a') repeats the letter 32 times, so 31 and 33 sit on either
// side of the valid length. With a file_size of 10, a received_offset of 10 is accepted and 11 is
// not. A STRICT INTEGER column turns the text '12' into a number but refuses 'soon'. A pause
// reason and the receiver_paused flag have to come together, so each is tried without the other.
const ConstraintCase CONSTRAINTS[] = {
    {"second shared relay", "INSERT INTO relays(url, access_token_enc, shared, added_at) VALUES ('wss://b', x'', 1, 0)", false},
    {"many unshared relays", "INSERT INTO relays(url, access_token_enc, shared, added_at) VALUES ('wss://c', x'', 0, 0)", true},
    {"provisioned and shared", "INSERT INTO relays(url, access_token_enc, shared, added_at, provisioned) VALUES ('wss://d', x'', 1, 0, 1)", false},
    {"provisioned 2", "INSERT INTO relays(url, access_token_enc, added_at, provisioned) VALUES ('wss://e', x'', 0, 2)", false},
    {"meta NULL value", "INSERT INTO meta VALUES ('x', NULL)", false},
    {"text in an INTEGER column", "INSERT INTO used_pairing_codes VALUES (zeroblob(32), 'soon')", false},
    {"numeric text in an INTEGER column", "INSERT INTO used_pairing_codes VALUES (zeroblob(32), '12')", true},
    {"peer_id of 31", "INSERT INTO peers(peer_id, static_public, display_name, status, paired_at) VALUES (printf('%.31c', 'b'), zeroblob(32), 'n', 'trusted', 0)", false},
    {"peer_id of 33", "INSERT INTO peers(peer_id, static_public, display_name, status, paired_at) VALUES (printf('%.33c', 'b'), zeroblob(32), 'n', 'trusted', 0)", false},
    {"static_public of 31", "INSERT INTO peers(peer_id, static_public, display_name, status, paired_at) VALUES (printf('%.32c', 'b'), zeroblob(31), 'n', 'trusted', 0)", false},
    {"same static_public", "INSERT INTO peers(peer_id, static_public, display_name, status, paired_at) VALUES (printf('%.32c', 'b'), (SELECT static_public FROM peers), 'n', 'trusted', 0)", false},
    {"unknown peer status", "INSERT INTO peers(peer_id, static_public, display_name, status, paired_at) VALUES (printf('%.32c', 'b'), zeroblob(32), 'n', 'Revoked', 0)", false},
    {"offset beyond size", "INSERT INTO incoming_transfers(peer_id, transfer_id, file_name, file_size, hash_alg, expected_hash, chunk_size, part_id, received_offset, state, created_at, updated_at, last_activity_at, expires_at) VALUES (printf('%.32c', 'a'), zeroblob(16), 'f', 10, 1, x'', 1, x'01010101010101010101010101010101', 11, 'receiving', 0, 0, 0, 0)", false},
    {"offset equal to size", "INSERT INTO incoming_transfers(peer_id, transfer_id, file_name, file_size, hash_alg, expected_hash, chunk_size, part_id, received_offset, state, created_at, updated_at, last_activity_at, expires_at) VALUES (printf('%.32c', 'a'), zeroblob(16), 'f', 10, 1, x'', 1, x'01010101010101010101010101010101', 10, 'receiving', 0, 0, 0, 0)", true},
    {"paused without reason", "INSERT INTO incoming_transfers(peer_id, transfer_id, file_name, file_size, hash_alg, expected_hash, chunk_size, part_id, state, receiver_paused, created_at, updated_at, last_activity_at, expires_at) VALUES (printf('%.32c', 'a'), x'02020202020202020202020202020202', 'f', 10, 1, x'', 1, x'02020202020202020202020202020202', 'paused', 1, 0, 0, 0, 0)", false},
    {"reason without pause", "INSERT INTO incoming_transfers(peer_id, transfer_id, file_name, file_size, hash_alg, expected_hash, chunk_size, part_id, state, receiver_pause_reason, created_at, updated_at, last_activity_at, expires_at) VALUES (printf('%.32c', 'a'), x'02020202020202020202020202020202', 'f', 10, 1, x'', 1, x'02020202020202020202020202020202', 'paused', 'user', 0, 0, 0, 0)", false},
    {"unknown pause reason", "INSERT INTO incoming_transfers(peer_id, transfer_id, file_name, file_size, hash_alg, expected_hash, chunk_size, part_id, state, receiver_paused, receiver_pause_reason, created_at, updated_at, last_activity_at, expires_at) VALUES (printf('%.32c', 'a'), x'02020202020202020202020202020202', 'f', 10, 1, x'', 1, x'02020202020202020202020202020202', 'paused', 1, 'disk', 0, 0, 0, 0)", false},
    {"same part_id", "INSERT INTO incoming_transfers(peer_id, transfer_id, file_name, file_size, hash_alg, expected_hash, chunk_size, part_id, state, created_at, updated_at, last_activity_at, expires_at) VALUES (printf('%.32c', 'a'), x'03030303030303030303030303030303', 'f', 10, 1, x'', 1, x'09090909090909090909090909090909', 'receiving', 0, 0, 0, 0)", false},
    {"unknown outgoing state", "INSERT INTO outgoing_transfers(transfer_id, peer_id, source_path, file_name, file_size, source_mtime_ns, hash_alg, chunk_size, state, created_at, updated_at, last_activity_at, expires_at) VALUES (zeroblob(16), printf('%.32c', 'a'), '/x', 'x', 1, 0, 1, 1, 'done', 0, 0, 0, 0)", false},
    {"address of unknown peer", "INSERT INTO peer_addresses VALUES (printf('%.32c', 'z'), '1.2.3.4:5', 'mdns', NULL)", false},
};

TEST(Schema, ConstraintsAcceptAndRejectAsDeclared) {
  DbDir dir;
  auto c = fresh_db(dir);
  // SQLite ignores this setting inside a transaction, and the savepoints below open one, so it has
  // to come before the loop. Without it, the address of an unknown peer would be accepted.
  exec(c, "PRAGMA foreign_keys = ON");
  exec(c, insert_peer_sql('a', 1));
  // Takes the single place that the partial unique index leaves for a shared relay.
  exec(c, "INSERT INTO relays(url, access_token_enc, shared, added_at) VALUES ('wss://a', x'', 1, 0)");
  // Another peer's transfer holds the part id the "same part_id" case reuses.
  exec(c, insert_peer_sql('q', 2));
  // Peer and transfer id both differ from those of the "same part_id" case, so the part id is all
  // that the two rows have in common.
  exec(c, "INSERT INTO incoming_transfers(peer_id, transfer_id, file_name, file_size, hash_alg, expected_hash, chunk_size, part_id, state, created_at, updated_at, last_activity_at, expires_at) VALUES (printf('%.32c', 'q'), zeroblob(16), 'f', 1, 1, x'', 1, x'09090909090909090909090909090909', 'receiving', 0, 0, 0, 0)");
  for (const auto& k : CONSTRAINTS) {
    SCOPED_TRACE(k.name);
    // Undoing each case keeps an accepted row, such as the transfer whose offset equals its size,
    // from colliding with a later case.
    exec(c, "SAVEPOINT t");
    // A constraint failure undoes only its own statement by default, so the savepoint is still
    // there to roll back to.
    auto r = c.exec_batch(k.sql);
    EXPECT_EQ(r.has_value(), k.accepted) << (r ? "" : r.error().fmt());
    // ROLLBACK TO undoes the changes but leaves the savepoint open. RELEASE removes it, so that
    // the next round does not nest inside this one.
    exec(c, "ROLLBACK TO t; RELEASE t");
  }
}

TEST(Schema, MetaKeepsEachValueWithItsOwnType) {
  DbDir dir;
  auto c = fresh_db(dir);
  exec(c, "INSERT INTO meta VALUES ('i', 42), ('t', 'text'), ('b', x'00ff')");
  // The inner query sorts by key, giving b, i, t, hence blob, integer, text. The key filter leaves
  // out the state_key_check row that a new database already has.
  EXPECT_EQ(query_text(c, "SELECT group_concat(typeof(value), ',') FROM (SELECT value FROM meta WHERE key IN ('i','t','b') ORDER BY key)"),
            "blob,integer,text");
}

// The two tables that refer to a peer behave differently: addresses go with the peer, while a
// transfer stops the peer from being deleted. Both rules work only with foreign_keys on.
TEST(Schema, DeletingAPeerTakesItsAddressesButNotItsTransfers) {
  DbDir dir;
  auto c = fresh_db(dir);
  exec(c, "PRAGMA foreign_keys = ON");
  exec(c, insert_peer_sql('a', 1));
  exec(c, insert_peer_sql('b', 2));
  exec(c, "INSERT INTO peer_addresses VALUES (printf('%.32c', 'a'), '1.2.3.4:5', 'mdns', NULL)");
  exec(c, "INSERT INTO outgoing_transfers(transfer_id, peer_id, source_path, file_name, file_size, source_mtime_ns, hash_alg, chunk_size, state, created_at, updated_at, last_activity_at, expires_at) VALUES (zeroblob(16), printf('%.32c', 'b'), '/x', 'x', 1, 0, 1, 1, 'queued', 0, 0, 0, 0)");
  // Peer 'a' has an address but no transfer, so nothing holds this delete back.
  exec(c, "DELETE FROM peers WHERE peer_id = printf('%.32c', 'a')");
  EXPECT_EQ(query_int(c, "SELECT count(*) FROM peer_addresses"), 0);
  auto r = c.exec_batch("DELETE FROM peers WHERE peer_id = printf('%.32c', 'b')");
  // An ASSERT, because the next line reads the error and there is none if the delete went through.
  ASSERT_FALSE(r);
  // The primary code is the low byte of SQLite's extended code: a foreign key failure, 787, is 3 *
  // 256 + 19.
  EXPECT_EQ(r.error().db_error()->primary_code(), 19);  // SQLITE_CONSTRAINT
  // Of the two peers 'a' is gone, and 'b' survived the failed delete.
  EXPECT_EQ(query_int(c, "SELECT count(*) FROM peers"), 1);
}

}  // namespace
}  // namespace vantor::testing
