#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "noise/primitives.hpp"

namespace vantor::noise::prim {
namespace {

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 8));
  return out;
}

std::array<std::uint8_t, KEYLEN> key_of(std::uint8_t seed) {
  std::array<std::uint8_t, KEYLEN> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed * 7 + i);
  return k;
}

// One run over many messages gives, byte for byte, what the one-message primitive gives
// for each (whatever the split of the plaintext into its two parts), and opens it again.
TEST(AeadRun, SealsAndOpensAsTheOneMessagePrimitive) {
  const auto key = key_of(3);
  AeadRun run(key);
  const std::uint64_t nonces[] = {0, 1, 0xFFFFFFFFull, 0x100000000ull, std::numeric_limits<std::uint64_t>::max() - 1};
  std::size_t n = 0;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65},
                           std::size_t{4097}, std::size_t{65519}}) {
    const Bytes pt = pattern(size, static_cast<std::uint8_t>(size));
    for (std::size_t split : {std::size_t{0}, std::size_t{1}, size / 2, size}) {
      if (split > size) continue;
      const std::uint64_t nonce = nonces[n++ % std::size(nonces)];
      SCOPED_TRACE(testing::Message() << size << " split " << split << " nonce " << nonce);
      Bytes want(size + TAGLEN), got(size + TAGLEN, 0xEE);
      ASSERT_TRUE(seal(key, nonce, {}, pt, want.data()));
      ASSERT_TRUE(run.seal(nonce, ByteView(pt).first(split), ByteView(pt).subspan(split), got.data()));
      EXPECT_TRUE(got == want);
      Bytes opened(size, 0xEE);
      ASSERT_TRUE(run.open(nonce, want, opened.data()));
      EXPECT_TRUE(opened == pt);
    }
  }
}

// A message that fails to open (a changed byte, the wrong nonce, another key) leaves no
// plaintext, and the run opens the messages after it as before.
TEST(AeadRun, AFailedOpenLeavesNothingAndTheRunGoesOn) {
  const auto key = key_of(5);
  const Bytes pt = pattern(3000, 9);
  auto sealed_with = [&](const std::array<std::uint8_t, KEYLEN>& k, std::uint64_t nonce) {
    Bytes ct(pt.size() + TAGLEN);
    EXPECT_TRUE(seal(k, nonce, {}, pt, ct.data()));
    return ct;
  };
  Bytes body_changed = sealed_with(key, 1), tag_changed = sealed_with(key, 1);
  body_changed[10] ^= 1;
  tag_changed.back() ^= 0x80;
  struct Case { const char* name; Bytes ct; std::uint64_t nonce; };
  const Case bad[] = {
      {"a body byte changed", body_changed, 1},
      {"a tag byte changed", tag_changed, 1},
      {"the wrong nonce", sealed_with(key, 2), 3},
      {"another key", sealed_with(key_of(6), 4), 4},
  };
  AeadRun run(key);
  std::uint64_t next = 100;
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    Bytes out(pt.size(), 0xEE);
    EXPECT_FALSE(run.open(c.nonce, c.ct, out.data()));
    EXPECT_TRUE(out == Bytes(pt.size(), 0));
    const Bytes good = sealed_with(key, next);
    Bytes again(pt.size());
    ASSERT_TRUE(run.open(next++, good, again.data()));
    EXPECT_TRUE(again == pt);
  }
  Bytes too_short(TAGLEN - 1), out(1);
  EXPECT_FALSE(run.open(0, too_short, out.data()));
}

}  // namespace
}  // namespace vantor::noise::prim
