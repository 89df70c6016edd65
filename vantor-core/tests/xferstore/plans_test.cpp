// The plans SQLite picks for the queries that run per file or per page: each is served
// by an index in its own order, so its cost follows what it returns, not how many rows
// the tables hold. The statements are caught as the store runs them, so the plan is
// that of the real text.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

#include "xferstore/xfer_fixture.hpp"

namespace vantor::testing {
namespace {

using namespace transfer::store;

int remember_statement(unsigned, void* ctx, void* stmt, void*) {
  const char* sql = ::sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
  if (sql) static_cast<std::vector<std::string>*>(ctx)->push_back(sql);
  return 0;
}

// The statements that `run` starts on the connection, in order.
std::vector<std::string> statements_of(store::Connection& c, const std::function<void()>& run) {
  std::vector<std::string> seen;
  ::sqlite3_trace_v2(c.raw(), SQLITE_TRACE_STMT, remember_statement, &seen);
  run();
  ::sqlite3_trace_v2(c.raw(), 0, nullptr, nullptr);
  return seen;
}

// The plan's lines ("SEARCH outgoing_transfers USING INDEX ...") joined by newlines.
std::string plan_of(store::Connection& c, const std::string& sql) {
  auto st = c.prepare("EXPLAIN QUERY PLAN " + sql);
  EXPECT_TRUE(st) << sql;
  if (!st) return {};
  std::string out;
  while (*st->step()) out += *st->column_text(3) + "\n";
  return out;
}

struct Case {
  const char* name;
  std::function<void(XferDb&)> run;
  const char* index;  // every line that reads the table names this index
};

TEST(QueryPlans, PerFileAndPerPageQueriesUseAnIndexInTheirOrder) {
  const Case cases[] = {
      {"next queued outgoing row of a peer",
       [](XferDb& x) { ASSERT_TRUE(next_queued_outgoing_for_peer(x.c(), x.a, 4)); }, "outgoing_by_peer"},
      {"paused outgoing rows of a peer", [](XferDb& x) { ASSERT_TRUE(resumable_outgoing_for_peer(x.c(), x.a)); },
       "outgoing_by_peer"},
      {"unfinished incoming rows of a peer",
       [](XferDb& x) { ASSERT_TRUE(count_unfinished_incoming_for_peer(x.c(), x.a)); }, "incoming_by_peer"},
      {"pending incoming bytes of a peer",
       [](XferDb& x) { ASSERT_TRUE(pending_incoming_bytes_for_peer(x.c(), x.a)); }, "incoming_by_peer"},
      {"page of incoming rows, finished included",
       [](XferDb& x) {
         PageQuery q;
         q.fetch = 100;
         q.include_final = true;
         ASSERT_TRUE(page_incoming(x.c(), q));
       },
       "incoming_by_listing"},
      {"page of outgoing rows, finished included",
       [](XferDb& x) {
         PageQuery q;
         q.fetch = 100;
         q.include_final = true;
         ASSERT_TRUE(page_outgoing(x.c(), q));
       },
       "outgoing_by_listing"},
  };
  XferDb x;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto seen = statements_of(x.c(), [&] { c.run(x); });
    ASSERT_EQ(seen.size(), 1u);
    const std::string plan = plan_of(x.c(), seen.front());
    EXPECT_NE(plan.find(std::string("INDEX ") + c.index + " "), std::string::npos) << plan;
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;  // no sort of what was read
    EXPECT_EQ(plan.find("SCAN"), std::string::npos) << plan;         // entered at its key, not read whole
  }
}

// The passes that every engine start runs over the history: the folders rows name
// come from the small index of rows that name one, each staging file found is one
// lookup, and the per-peer caps are counted in an index, never in the wide rows.
TEST(QueryPlans, TheStartUpSweepsReadIndexesOnly) {
  XferDb x;
  for (std::uint8_t id = 1; id <= 20; ++id) {
    x.put(x.incoming(x.a, id, IncomingState::completed));
    x.put(x.outgoing(x.b, id, OutgoingState::completed));
  }
  auto part = x.incoming(x.a, 21, IncomingState::paused);
  part.part_path = "/in/.brindlex-part";
  x.put(part);
  const Case cases[] = {
      {"folders rows name", [](XferDb& x) { ASSERT_TRUE(incoming_staging_places(x.c())); }, "incoming_staging_places"},
      {"owner of a part id", [&](XferDb& x) { ASSERT_TRUE(incoming_part_owner(x.c(), part.part_id)); },
       "sqlite_autoindex_incoming_transfers_1"},
      {"incoming peers over a cap", [](XferDb& x) { ASSERT_TRUE(incoming_peers_over(x.c(), 10, 1)); },
       "incoming_by_peer"},
      {"outgoing peers over a cap", [](XferDb& x) { ASSERT_TRUE(outgoing_peers_over(x.c(), 10, 1)); },
       "outgoing_by_peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto seen = statements_of(x.c(), [&] { c.run(x); });
    ASSERT_EQ(seen.size(), 1u);
    const std::string plan = plan_of(x.c(), seen.front());
    EXPECT_NE(plan.find(std::string("INDEX ") + c.index), std::string::npos) << plan;
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
    for (std::size_t at = plan.find("SCAN"); at != std::string::npos; at = plan.find("SCAN", at + 1)) {
      const std::string line = plan.substr(at, plan.find('\n', at) - at);
      EXPECT_NE(line.find("COVERING INDEX"), std::string::npos) << "reads the table: " << line;
    }
  }
  auto places = incoming_staging_places(x.c());
  ASSERT_EQ(places->size(), 1u);
  EXPECT_EQ(places->front().part_path, part.part_path);
}

}  // namespace
}  // namespace vantor::testing
