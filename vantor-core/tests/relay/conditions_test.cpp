/*
 * Checks two small pieces of engine state: the set of conditions currently raised and the bounded
 * list of recent exports. The condition set reports changes through a callback and lists what is
 * present in ascending order. Health reports feed the same set, with false raising a condition and
 * true clearing it.
 */
#include <gtest/gtest.h>

#include "engine/export_registry.hpp"
#include "engine/flags.hpp"

namespace vantor::engine {
namespace {

TEST(ConditionSet, ListsPresentConditionsAscendingAndSkipsOtherNumbers) {
  std::vector<std::pair<Condition, bool>> published;
  ConditionSet set([&](Condition c, bool on) { published.emplace_back(c, on); });
  EXPECT_TRUE(set.list().empty());
  set.set(Condition::clipboard_backend_failed, true);
  set.set(Condition::key_store_unreachable, true);
  EXPECT_EQ(set.list(), (std::vector<Condition>{Condition::key_store_unreachable, Condition::clipboard_backend_failed}));
  EXPECT_TRUE(set.contains(Condition::clipboard_backend_failed));
  set.set(static_cast<Condition>(5), true);  // not a condition: never listed
  EXPECT_EQ(set.list().size(), 2u);
  EXPECT_FALSE(set.set(Condition::storage_failure, false));  // absent: no change, no event
  // Two real conditions and the number 5 make three events: an unlisted number is still published,
  // while clearing something absent is not.
  EXPECT_EQ(published.size(), 3u);
}

TEST(ConditionSet, HealthCallbacksRaiseOnFalseAndClearOnTrue) {
  ConditionSet set;
  report_health(set, Condition::storage_failure, false);
  EXPECT_TRUE(set.contains(Condition::storage_failure));
  // Raising is not counted: after two failures a single healthy report clears the condition.
  report_health(set, Condition::storage_failure, false);
  report_health(set, Condition::storage_failure, true);
  EXPECT_FALSE(set.contains(Condition::storage_failure));
}

TEST(ExportRegistry, KeepsTheLatestSixtyFour) {
  api::ExportRegistry registry;
  auto held = registry.lock_ignoring_poison();
  // Ids 0 to 64 are 65 pushes, one more than fits, so exactly the oldest is pushed out.
  for (std::uint8_t i = 0; i < 65; ++i) {
    api::ExportId id{};
    id.fill(i);
    api::ExportRegistry::push(*held, id, {id, "/tmp/x", "x"});
  }
  ASSERT_EQ(held->size(), api::EXPORT_REGISTRY_CAPACITY);
  EXPECT_EQ(held->front().id[0], 1);  // the first export is gone
  EXPECT_EQ(held->back().id[0], 64);
}

}  // namespace
}  // namespace vantor::engine
