/*
 * Covers Unicode normalisation and validation, log filtering with an observer, and a mutex that
 * reports when a holder threw. The log filter is shared by the whole process, so the log test puts
 * it back to info at its end.
 */
#include <gtest/gtest.h>

#include "util/log.hpp"
#include "util/named_mutex.hpp"
#include "util/unicode.hpp"

using namespace vantor;

TEST(Unicode, NormalisesToNfcAndLowerCases) {
  EXPECT_EQ(unicode::to_nfc("Cafe\xCC\x81"), "Caf\xC3\xA9");  // e + combining acute
  EXPECT_TRUE(unicode::is_nfc("Caf\xC3\xA9"));
  EXPECT_FALSE(unicode::is_nfc("Cafe\xCC\x81"));
  EXPECT_EQ(unicode::to_lower("\xC3\x89TAT"), "\xC3\xA9tat");
  EXPECT_EQ(unicode::to_lower("\xC4\xB0"), "i\xCC\x87");  // full mapping: two code points
  EXPECT_FALSE(unicode::to_nfc("\xC0\x80"));               // overlong
  EXPECT_FALSE(unicode::is_valid_utf8("\xED\xA0\x80"));    // surrogate
  EXPECT_FALSE(unicode::is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_TRUE(unicode::is_white_space(0x3000));
  EXPECT_FALSE(unicode::is_white_space(0x200B));
}

TEST(Log, FiltersByTargetAndReportsBadDirectives) {
  // The bad directive is returned while the other two still apply. A target also covers its
  // children after "::", so engine=debug reaches engine::dbq, but engineer falls back to warn.
  auto bad = log::init("warn,vantor_core::engine=debug,nonsense=loud");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0], "nonsense=loud");
  EXPECT_TRUE(log::enabled(log::Level::debug, "vantor_core::engine::dbq"));
  EXPECT_FALSE(log::enabled(log::Level::debug, "vantor_core::engineer"));
  EXPECT_FALSE(log::enabled(log::Level::info, "vantor_core::session"));
  std::vector<log::Record> seen;
  {
    // The inner block ends the observer, so the later debug record is not collected although its
    // level is enabled.
    log::Observer obs([&](const log::Record& r) { seen.push_back(r); });
    log::debug("vantor_core::engine", "job done", {{"elapsed_ms", 12u}, {"step", "open db"}});
    log::info("vantor_core::session", "dropped");
  }
  log::debug("vantor_core::engine", "after observer");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].message, "job done");
  EXPECT_EQ(seen[0].fields[0], (std::pair<std::string, std::string>{"elapsed_ms", "12"}));
  log::init("info");
}

TEST(NamedMutex, HolderThatThrowsPoisonsIt) {
  Mutexed<int> m("state.db mutex", 1);
  { auto g = m.lock(); ASSERT_TRUE(g); **g = 2; }
  try {
    auto g = m.lock();
    // Unwinding destroys the guard, and that release marks the mutex as poisoned; the normal
    // release above did not.
    throw 1;
  } catch (int) {
  }
  auto again = m.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "state.db mutex poisoned");
  // The 2 written before the throw is still there: poisoning blocks lock() but leaves the value
  // alone.
  EXPECT_EQ(*m.lock_ignoring_poison(), 2);
}
