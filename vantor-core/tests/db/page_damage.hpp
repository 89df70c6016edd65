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
