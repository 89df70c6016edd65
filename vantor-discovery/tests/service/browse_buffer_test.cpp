#include "discovery/browse_buffer.hpp"

#include <gtest/gtest.h>

namespace vantor::discovery::backend {
namespace {

browse::Resolved resolved(const std::string& name, std::uint16_t port) {
  return browse::Resolved{ResolvedAnnouncement{name, {}, {}, port}};
}

std::string name_of(const BrowseEvent& ev) {
  if (const auto* r = std::get_if<browse::Resolved>(&ev)) return r->announcement.name;
  return std::get<browse::Removed>(ev).name;
}

// The browse loop stalls while a chatty network keeps bringing new instances and
// taking them away: what waits for it stays bounded by what it has been told.
TEST(BrowseBuffer, AStalledReaderHoldsOnlyTheLatestStateOfWhatItWasTold) {
  rt::Runtime rt{1, 1};
  BrowseBuffer buf(rt::Inbox<std::uint8_t>::bounded(rt.executor(), 1));
  for (int i = 0; i < 3; ++i) buf.put("told-" + std::to_string(i), resolved("told-" + std::to_string(i), 1));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(buf.take());

  buf.put("told-0", browse::Removed{"told-0"});
  buf.put("told-1", resolved("told-1", 2));
  for (int i = 0; i < 10000; ++i) {
    const std::string n = "junk-" + std::to_string(i);
    buf.put(n, resolved(n, 9));
    buf.put(n, browse::Removed{n});
  }
  buf.put("told-2", resolved("told-2", 3));
  buf.put("told-2", browse::Removed{"told-2"});
  EXPECT_EQ(buf.pending(), 3u);

  std::vector<std::string> order;
  while (auto ev = buf.take()) order.push_back(name_of(*ev) + (std::holds_alternative<browse::Removed>(*ev) ? " gone" : ""));
  EXPECT_EQ(order, (std::vector<std::string>{"told-0 gone", "told-1", "told-2 gone"}));
  // Once its removal went out, a name is new again: a removal alone tells nothing.
  buf.put("told-0", browse::Removed{"told-0"});
  EXPECT_EQ(buf.pending(), 0u);
}

}  // namespace
}  // namespace vantor::discovery::backend
