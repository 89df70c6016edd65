#pragma once
// Damage done on purpose to a checkpointed state.db (no -wal beside it): one page
// overwritten whole, or 64 random bytes written over the cells of a page.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "store/sqlite.hpp"

namespace vantor::testing::damage {

enum class Kind { whole_page, cell_bytes };

// One trusted peer and `rows` cancelled incoming transfers (file names of 75 bytes),
// then a checkpoint: enough rows for several leaf pages in the table and its indexes.
inline std::string history_sql(int rows) {
  const std::string peer(32, 'a');
  return "INSERT INTO peers(peer_id, static_public, display_name, status, paired_at) VALUES ('" + peer +
         "', zeroblob(32), 'Laptop', 'trusted', 1000);"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) +
         ") INSERT INTO incoming_transfers(peer_id, transfer_id, file_name, file_size, hash_alg, expected_hash, "
         "chunk_size, part_id, state, created_at, updated_at, last_activity_at, expires_at) "
         "SELECT '" + peer + "', CAST(printf('t%015d', i) AS BLOB), printf('file-%04d-', i) || hex(zeroblob(60)), "
         "100, 1, zeroblob(32), 65536, CAST(printf('p%015d', i) AS BLOB), 'cancelled', 1000 + i, 1000 + i, "
         "1000 + i, 9000000000000 FROM n;"
         "PRAGMA wal_checkpoint(TRUNCATE);";
}

inline std::int64_t page_size(const std::filesystem::path& db) {
  auto c = store::Connection::open(db.string(), store::OpenMode::read_only);
  EXPECT_TRUE(c);
  auto st = c->prepare("PRAGMA page_size");
  EXPECT_TRUE(st && *st->step());
  return *st->column_int64(0);
}

// The leaf pages of a table or index, in key order: the first is the one a read of its
// first row meets.
inline std::vector<std::int64_t> leaf_pages(const std::filesystem::path& db, const std::string& name) {
  auto c = store::Connection::open(db.string(), store::OpenMode::read_only);
  EXPECT_TRUE(c);
  auto st = c->prepare("SELECT pageno FROM dbstat WHERE name = ?1 AND pagetype = 'leaf' ORDER BY path");
  EXPECT_TRUE(st) << st.error().fmt();
  std::vector<std::int64_t> out;
  if (!st || !st->bind(1, name)) return out;
  for (auto row = st->step(); row && *row; row = st->step()) out.push_back(*st->column_int64(0));
  return out;
}

inline void apply(const std::filesystem::path& db, std::int64_t page, Kind kind, std::uint32_t seed) {
  const auto size = page_size(db);
  const auto at = static_cast<std::streamoff>((page - 1) * size);
  std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f);
  std::mt19937 rng(seed);
  std::string bytes;
  std::streamoff where = at;
  if (kind == Kind::whole_page) {
    bytes.assign(static_cast<std::size_t>(size), '\x5a');
  } else {
    // The page header says where the cells begin (page 1 has the file header first).
    const std::streamoff header = page == 1 ? 100 : 0;
    unsigned char start[2];
    f.seekg(at + header + 5);
    f.read(reinterpret_cast<char*>(start), 2);
    const std::streamoff cells = (start[0] << 8) | start[1];
    where = at + std::min<std::streamoff>(cells, size - 64);
    for (int i = 0; i < 64; ++i) bytes.push_back(static_cast<char>(rng() & 0xff));
  }
  f.seekp(where);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(f);
}

}  // namespace vantor::testing::damage
