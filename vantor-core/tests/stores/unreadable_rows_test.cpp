// A row that SQLite reads back but that does not decode is left out of the peer and
// relay lists with a warning; the other rows are still listed.
#include <gtest/gtest.h>

#include <mutex>

#include "store/peers.hpp"
#include "store/relays.hpp"
#include "store_fixture.hpp"
#include "util/log.hpp"

namespace vantor::testing {
namespace {

// The observer is declared last because its callback uses mutex and seen: it is built after them
// and destroyed before them.
struct Warnings {
  Warnings() { log::init("info"); }
  // Matches the whole message, and copies the records out under the lock that the observer also
  // takes.
  std::vector<log::Record> with(std::string_view message) {
    std::lock_guard l(mutex);
    std::vector<log::Record> out;
    for (const auto& r : seen)
      if (r.message == message) out.push_back(r);
    return out;
  }
  std::mutex mutex;
  std::vector<log::Record> seen;
  log::Observer observer{[this](const log::Record& r) {
    std::lock_guard l(mutex);
    seen.push_back(r);
  }};
};

TEST(UnreadableRows, APeerRowThatDoesNotDecodeIsLeftOutOfThePeerList) {
  struct Case {
    const char* name;
    const char* set;  // applied to the second of three peers
  };
  // CAST from a blob keeps the bytes as they are. ff cannot occur in UTF-8, and c3 opens a
  // two-byte character whose second byte is absent.
  const Case cases[] = {
      {"a status that matches nothing", "status = 'Trusted'"},
      {"a name that is not UTF-8", "display_name = CAST(x'ff41' AS TEXT)"},
      {"an alias that is not UTF-8", "alias = CAST(x'c3' AS TEXT)"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    StoreDb t;
    const auto a = t.pair(1, 10), b = t.pair(2, 20), c = t.pair(3, 30);
    // Lets the UPDATE store a status that a CHECK constraint would refuse.
    t.exec("PRAGMA ignore_check_constraints = ON");
    t.exec(std::string("UPDATE peers SET ") + k.set + " WHERE peer_id = '" + b + "'");
    // Created after the setup, so it collects only what the listing logs.
    Warnings w;
    auto list = store::list_peers(t.c());
    ASSERT_TRUE(list) << list.error().fmt();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].peer_id, a);
    EXPECT_EQ((*list)[1].peer_id, c);
    const auto warned = w.with("a peer row cannot be read; it is left out of the list");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::warn);
    // The message is the same for each row, so the peer id has to be found in the fields.
    const auto fields = ::testing::PrintToString(warned[0].fields);
    EXPECT_NE(fields.find(b), std::string::npos) << fields;
  }
}

TEST(UnreadableRows, ARelayRowThatDoesNotDecodeIsLeftOutOfTheRelayList) {
  StoreDb t;
  const auto peer = t.pair(1);
  // The one-byte tokens do not matter to the overview: the first and third rows are listed with
  // them. Only the URL of the second is unreadable.
  t.exec("INSERT INTO relays(url, access_token_enc, shared, added_at) VALUES "
         "('wss://one.example', x'00', 0, 1), (CAST(x'ff' AS TEXT), x'00', 0, 2), ('wss://three.example', x'00', 0, 3)");
  t.exec("UPDATE peers SET supplied_relay_url = CAST(x'fe' AS TEXT) WHERE peer_id = '" + peer + "'");
  const auto second = t.pair(2);
  t.exec("UPDATE peers SET supplied_relay_url = 'wss://peer.example' WHERE peer_id = '" + second + "'");
  Warnings w;
  auto list = store::relay_overview(t.c());
  ASSERT_TRUE(list) << list.error().fmt();
  std::vector<std::string> urls;
  for (const auto& e : *list) urls.push_back(e.url);
  // Rows from relays come first, then the URLs supplied by peers.
  EXPECT_EQ(urls, (std::vector<std::string>{"wss://one.example", "wss://three.example", "wss://peer.example"}));
  // One warning comes from the relays row and one from the first peer's supplied URL.
  EXPECT_EQ(w.with("a relay row cannot be read; it is left out of the list").size(), 2u);
}

}  // namespace
}  // namespace vantor::testing
