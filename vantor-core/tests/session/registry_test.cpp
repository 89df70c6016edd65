// The dial registry: ids, the chosen dial and the duplicate-dial rule.
#include <gtest/gtest.h>

#include "session/registry.hpp"

namespace vantor::session::hub {
namespace {

using Ids = std::vector<std::uint64_t>;

TEST(Registry, IdsStartAtOneAndRefusalUsesNone) {
  Registry r;
  EXPECT_EQ(r.insert("p", false).id, 1u);
  auto refused = r.insert("p", true);
  EXPECT_TRUE(refused.refused);
  EXPECT_EQ(r.insert("q", false).id, 2u);
}

TEST(Registry, FirstAttachIsChosenLaterOneLoses) {
  Registry r;
  auto a = r.insert("p", false).id, b = r.insert("p", false).id, c = r.insert("p", false).id;
  auto others = r.others_of("p", b);
  ASSERT_TRUE(others);
  EXPECT_EQ(*others, (Ids{a, c}));
  ASSERT_NE(r.of("p"), nullptr);
  ASSERT_EQ(r.of("p")->size(), 1u);
  EXPECT_TRUE(r.of("p")->front().chosen);
  // A loser that attaches anyway (its own id was already taken out) gets nothing.
  EXPECT_EQ(r.others_of("p", a), std::nullopt);
  // The chosen one asking again: it is removed, the list stays though empty.
  EXPECT_EQ(r.others_of("p", b), std::nullopt);
  ASSERT_NE(r.of("p"), nullptr);
  EXPECT_TRUE(r.of("p")->empty());
}

TEST(Registry, LaterRegistrationLosesToChosenOne) {
  Registry r;
  auto a = r.insert("p", false).id;
  ASSERT_TRUE(r.others_of("p", a));
  auto late = r.insert("p", false).id;
  EXPECT_EQ(r.others_of("p", late), std::nullopt);
  EXPECT_TRUE(r.sessions_of("p").empty());  // the late one is gone already
  ASSERT_NE(r.of("p"), nullptr);
  EXPECT_EQ(r.of("p")->size(), 1u);
}

TEST(Registry, SessionsOfKeepsChosenAndDropsEmptyPeer) {
  Registry r;
  auto a = r.insert("p", false).id, b = r.insert("p", false).id;
  EXPECT_EQ(r.sessions_of("p"), (Ids{a, b}));
  EXPECT_EQ(r.of("p"), nullptr);
  auto c = r.insert("q", false).id;
  ASSERT_TRUE(r.others_of("q", c));
  auto d = r.insert("q", false).id;
  EXPECT_EQ(r.sessions_of("q"), (Ids{d}));
  ASSERT_NE(r.of("q"), nullptr);
  r.remove("q", c);
  EXPECT_EQ(r.of("q"), nullptr);
  EXPECT_TRUE(r.sessions_of("unknown").empty());
}

}  // namespace
}  // namespace vantor::session::hub
