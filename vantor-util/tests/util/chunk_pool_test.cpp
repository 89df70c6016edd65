#include <gtest/gtest.h>

#include <vector>

#include "util/chunk_pool.hpp"

using namespace vantor;

namespace {

// Empties the pool, so each test starts from nothing kept.
void drain() {
  std::vector<Bytes> held;
  while (chunk_pool::kept() > 0) held.push_back(chunk_pool::take_empty(chunk_pool::MIN_POOLED));
}

TEST(ChunkPool, AGivenBufferComesBackWithItsPagesAndBytes) {
  drain();
  Bytes a = chunk_pool::take(512 * 1024);
  ASSERT_EQ(a.size(), 512u * 1024);
  a[0] = 0x11;
  a[a.size() - 1] = 0x22;
  const std::uint8_t* storage = a.data();
  chunk_pool::give(std::move(a));
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(chunk_pool::kept(), 1u);

  // Smaller requests are served from it, shrunk and not cleared.
  Bytes b = chunk_pool::take(300 * 1024);
  EXPECT_EQ(b.data(), storage);
  EXPECT_EQ(b.size(), 300u * 1024);
  EXPECT_EQ(b[0], 0x11);
  chunk_pool::give(std::move(b));
  Bytes c = chunk_pool::take(512 * 1024);
  EXPECT_EQ(c.data(), storage);
  EXPECT_EQ(c[0], 0x11);
  EXPECT_EQ(chunk_pool::kept(), 0u);

  // Appending starts from empty with room for the whole request.
  chunk_pool::give(std::move(c));
  Bytes d = chunk_pool::take_empty(400 * 1024);
  EXPECT_TRUE(d.empty());
  EXPECT_GE(d.capacity(), 400u * 1024);
  EXPECT_EQ(d.data(), storage);
}

TEST(ChunkPool, TooSmallOrTooManyAreFreed) {
  drain();
  chunk_pool::give(Bytes(chunk_pool::MIN_POOLED - 1));
  EXPECT_EQ(chunk_pool::kept(), 0u);
  for (std::size_t i = 0; i < chunk_pool::MAX_KEPT + 5; ++i) chunk_pool::give(Bytes(chunk_pool::MIN_POOLED));
  EXPECT_EQ(chunk_pool::kept(), chunk_pool::MAX_KEPT);
  // A request bigger than every kept buffer is a new one; the kept ones stay.
  Bytes big = chunk_pool::take(2 * chunk_pool::MIN_POOLED);
  EXPECT_EQ(big.size(), 2 * chunk_pool::MIN_POOLED);
  EXPECT_EQ(chunk_pool::kept(), chunk_pool::MAX_KEPT);
  drain();
}

}  // namespace
