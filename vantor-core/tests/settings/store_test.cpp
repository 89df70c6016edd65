/*
 * Tests the database side of settings directly, without the engine's change path: which rows
 * loading accepts, whether a failed write leaves earlier rows alone, and what a poisoned
 * connection reports. It also covers the clipboard clock, a single number kept in the same meta
 * table. Rows are inserted and read back by plain SQL next to the store's own calls, so the tests
 * see what is really in the table.
 */
#include <gtest/gtest.h>

#include "settings_fixture.hpp"

namespace vantor::engine::settings {
namespace {

using testing::MetaDb;

TEST(SettingsStore, LoadChecksEveryRowAgainstItsLimits) {
  struct Case { const char* name; const char* key; std::string value; bool good; };
  // The slash counts towards the length: 1 + 4095 letters is the allowed 4096 bytes, and one more
  // letter is too long. The single quotes belong to the SQL literal, since values are pasted into
  // the INSERT as written.
  const std::string path4096 = "'/" + std::string(4095, 'a') + "'";
  const std::string path4097 = "'/" + std::string(4096, 'a') + "'";
  const Case cases[] = {
      {"size below the minimum", "max_clipboard_size", "4095", false},
      {"size at the minimum", "max_clipboard_size", "4096", true},
      {"size at the maximum", "max_clipboard_size", "1048448", true},
      {"size above the maximum", "max_clipboard_size", "1048449", false},
      {"size as text", "max_clipboard_size", "'4096'", false},
      {"bool 0", "clipboard_sync", "0", true},
      {"bool 1", "clipboard_sync", "1", true},
      {"bool 2", "clipboard_sync", "2", false},
      {"bool as text", "clipboard_sync", "'true'", false},
      {"bool as real", "show_source_device", "1.0", false},
      {"empty path", "incoming_dir", "''", false},
      {"path of 4096 bytes", "incoming_dir", path4096, true},
      {"path of 4097 bytes", "incoming_dir", path4097, false},
      {"path as integer", "incoming_dir", "5", false},
      {"margin 0", "min_free_space_margin", "0", true},
      {"margin 2^50", "min_free_space_margin", "1125899906842624", true},
      {"margin 2^50 + 1", "min_free_space_margin", "1125899906842625", false},
      {"negative margin", "min_free_space_margin", "-1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database for each case, so that the counts below refer to exactly one row.
    MetaDb m;
    m.exec("INSERT INTO meta(key, value) VALUES ('setting." + std::string(c.key) + "', " + c.value + ")");
    SqliteSettingsStore store(m.db);
    auto got = store.load_all();
    ASSERT_TRUE(got) << got.error().fmt();
    // A bad row does not make loading fail. Its id goes to bad_ids and not to entries, so the
    // caller can tell an unusable row from a missing one.
    EXPECT_EQ(got->entries.size(), c.good ? 1u : 0u);
    EXPECT_EQ(got->bad_ids.size(), c.good ? 0u : 1u);
    // A bad row stays as it was.
    EXPECT_NE(m.row("setting." + std::string(c.key)), "<none>");
  }
}

TEST(SettingsStore, WriteIsAllOrNothing) {
  MetaDb m;
  SqliteSettingsStore store(m.db);
  ASSERT_TRUE(store.write({{1, SettingValue(false)}, {5, SettingValue(std::string("/srv/in"))}}));
  EXPECT_EQ(m.row("setting.clipboard_sync"), "0");
  EXPECT_EQ(m.row("setting.incoming_dir"), "'/srv/in'");

  struct Case { const char* name; std::vector<SettingChange> changes; std::string text; };
  // In each list the first change is valid and the second fails, so a store that wrote as it went
  // would leave a trace: a size row of 8192 in one case, a deleted clipboard_sync row in the
  // other. 2^63 is one more than the largest signed 64-bit INTEGER.
  const Case failing[] = {
      {"unknown id second", {{2, SettingValue(std::uint64_t{8192})}, {9, SettingValue(true)}},
       "I/O error: a setting this engine does not know"},
      {"value above INTEGER second",
       {{1, std::nullopt}, {6, SettingValue(std::uint64_t{1} << 63)}},
       "I/O error: value exceeds INTEGER"},
  };
  for (const auto& c : failing) {
    SCOPED_TRACE(c.name);
    auto r = store.write(c.changes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().fmt(), c.text);
    EXPECT_EQ(m.row("setting.max_clipboard_size"), "<none>");
    EXPECT_EQ(m.row("setting.clipboard_sync"), "0");
  }
  // The same kinds of change succeed once the list has no failing entry. A change without a value
  // deletes the row.
  ASSERT_TRUE(store.write({{1, std::nullopt}, {2, SettingValue(std::uint64_t{8192})}}));
  EXPECT_EQ(m.row("setting.clipboard_sync"), "<none>");
  EXPECT_EQ(m.row("setting.max_clipboard_size"), "8192");
}

TEST(SettingsStore, PoisonedConnectionIsRefused) {
  MetaDb m;
  {
    auto held = m.db.lock();
    try {
      // Moves the lock guard into the try block, so that it is destroyed while the exception
      // unwinds. This is what poisons the lock; held itself would be destroyed normally after the
      // catch.
      auto inner = std::move(*held);
      throw 1;
    } catch (int) {
    }
  }
  SqliteSettingsStore store(m.db);
  auto r = store.load_all();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fmt(), "I/O error: state.db mutex poisoned");
}

TEST(ClipboardClock, ReadsAndClamps) {
  MetaDb m;
  // Without a row the clock reads 0, and a negative value below is raised to 0 as well.
  EXPECT_EQ(*clipboard::store::read_hlc(m.db), 0u);
  m.exec("INSERT INTO meta(key, value) VALUES ('clipboard_hlc', -1)");
  EXPECT_EQ(*clipboard::store::read_hlc(m.db), 0u);
  // All 64 bits set is more than an INTEGER can hold, so 2^63 - 1 is stored and read back.
  ASSERT_TRUE(clipboard::store::write_hlc(m.db, ~std::uint64_t{0}));
  EXPECT_EQ(m.row("clipboard_hlc"), "9223372036854775807");
  EXPECT_EQ(*clipboard::store::read_hlc(m.db), 9223372036854775807u);
  m.exec("UPDATE meta SET value = 'x' WHERE key = 'clipboard_hlc'");
  // Numbers out of range are clamped, but text is an error and does not read as 0.
  auto bad = clipboard::store::read_hlc(m.db);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), state::StateErrc::Database);
}

}  // namespace
}  // namespace vantor::engine::settings
