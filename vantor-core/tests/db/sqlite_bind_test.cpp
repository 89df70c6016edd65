// Empty values bind as empty values of their own storage class, never as NULL.
#include <gtest/gtest.h>

#include "db_fixture.hpp"

namespace vantor::testing {
namespace {

// A default-constructed view has a null data pointer, and SQLite's own bind functions store NULL
// when handed one. An empty value would then break a NOT NULL column, so the wrapper has to keep
// the two apart. Only an empty optional is meant to become NULL.
TEST(SqliteBind, EmptyValuesKeepTheirStorageClass) {
  struct Case {
    const char* name;
    std::function<store::DbResult<void>(store::Statement&)> bind;
    const char* type;
  };
  const Case cases[] = {
      {"default string_view", [](store::Statement& st) { return st.bind(1, std::string_view()); }, "text"},
      {"empty string", [](store::Statement& st) { return st.bind(1, std::string()); }, "text"},
      {"default byte view", [](store::Statement& st) { return st.bind(1, ByteView()); }, "blob"},
      {"no text", [](store::Statement& st) { return st.bind(1, std::optional<std::string>()); }, "null"},
  };
  auto c = store::Connection::open_in_memory();
  ASSERT_TRUE(c);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // typeof on a bare parameter reports the storage class exactly as bound, with no column type
    // to convert it.
    auto st = c->prepare("SELECT typeof(?1), length(?1)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(k.bind(*st));
    auto row = st->step();
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(st->column_text(0).value_or("?"), k.type);
  }
}

}  // namespace
}  // namespace vantor::testing
