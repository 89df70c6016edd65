/*
 * Checks the hashing of transfer files against a one-shot BLAKE3 digest of the same bytes held in
 * memory. Source files are hashed through a handle, then checked again for a changed size or
 * modification time. A partial file is hashed by Rehash while it is still being written: start
 * takes the total and the first watermark, advance raises the watermark, and wait gives the
 * result. Each test works in a temporary directory of its own.
 */
#include <sys/stat.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "crypto/hash.hpp"
#include "keyfile/durable_file.hpp"
#include "state/temp_dir.hpp"
#include "transfer/hash.hpp"

namespace vantor::transfer::fs {
namespace {

using testing::TempDir;
using testing::write_file;

// Byte i is (i * 131 + 7) mod 256, so the content starts 7, 138, 13. As 131 is odd, the values
// repeat only after 256 bytes.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  return s;
}

Digest digest_of(const std::string& s) {
  return crypto::blake3(ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

std::unique_ptr<HookFile> open(const std::filesystem::path& p) {
  // The error text is read only when the expectation fails, so a successful open never touches
  // error().
  auto f = os_file_hook()->open_read(p);
  EXPECT_TRUE(f) << f.error().text();
  return f ? std::move(*f) : nullptr;
}

TEST(HashFile, MatchesOneShotDigestAcrossReadBlocks) {
  TempDir t;
  // Covers no data, less than a block, exactly one block, and two full blocks with a 17-byte tail.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, HASH_READ_BLOCK, HASH_READ_BLOCK * 2 + 17}) {
    SCOPED_TRACE(n);
    const auto data = pattern(n);
    write_file(t.path / "f", data);
    auto f = open(t.path / "f");
    auto got = hash_file(*f, n);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, n);
    EXPECT_EQ(got->digest, digest_of(data));
  }
  EXPECT_EQ(empty_digest(), digest_of(""));
}

TEST(HashSource, SucceedsForAQuietFileAndRefusesOneThatShrankOrWasTouched) {
  TempDir t;
  const auto data = pattern(3 * HASH_READ_BLOCK);
  write_file(t.path / "src", data);
  auto ok = hash_source(*os_file_hook(), std::nullopt, t.path / "src");
  ASSERT_TRUE(std::holds_alternative<HashSuccess>(ok));
  EXPECT_EQ(std::get<HashSuccess>(ok).size, data.size());
  EXPECT_EQ(std::get<HashSuccess>(ok).digest, digest_of(data));
  EXPECT_GT(std::get<HashSuccess>(ok).mtime_ns, 0);

  auto f = open(t.path / "src");
  // Taken before utimes runs below, as the baseline for the check.
  const auto mtime = stored_mtime_ns(f->modified());
  auto hashed = hash_file(*f, data.size());
  ASSERT_TRUE(hashed);
  // Same size, new modification time: changed.
  struct timeval tv[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimes((t.path / "src").c_str(), tv), 0);
  auto touched = check_source_unchanged(*f, data.size(), mtime, *hashed);
  ASSERT_TRUE(std::holds_alternative<HashFailure>(touched));
  EXPECT_EQ(std::get<HashFailure>(touched).text, SOURCE_CHANGED_WHILE_HASHING);
  // Fewer bytes hashed than seen at open (the file shrank while read): changed.
  Hashed short_read = *hashed;
  short_read.bytes -= 1;
  // The modification time is read afresh, so the earlier touch cannot cause this failure; only the
  // missing byte can.
  EXPECT_TRUE(std::holds_alternative<HashFailure>(
      check_source_unchanged(*f, data.size(), stored_mtime_ns(f->modified()), short_read)));

  EXPECT_TRUE(std::holds_alternative<HashFailure>(hash_source(*os_file_hook(), std::nullopt, t.path / "missing")));
  EXPECT_TRUE(std::holds_alternative<HashFailure>(hash_source(*os_file_hook(), std::nullopt, t.path)));
}

TEST(StoredMtime, BeforeNineteenSeventyOrMissingIsZero) {
  EXPECT_EQ(stored_mtime_ns(std::nullopt), 0);
  EXPECT_EQ(stored_mtime_ns(-5), 0);
  EXPECT_EQ(stored_mtime_ns(42), 42);
}

TEST(Rehash, FollowsTheWatermarkAndMatchesTheWholeFile) {
  TempDir t;
  const auto data = pattern(2 * HASH_READ_BLOCK + 100);
  auto part = keyfile::DurableFile::create_new(t.path / "part");
  ASSERT_TRUE(part);
  auto r = Rehash::start(**part, data.size(), 0);
  ASSERT_TRUE(r);
  const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
  std::size_t written = 0;
  // The steps add up to the data size: 10 + B + (B + 90) = 2B + 100, with B the read block.
  for (std::size_t step : {std::size_t{10}, HASH_READ_BLOCK, HASH_READ_BLOCK + 90}) {
    ASSERT_TRUE((*part)->write_all_at(written, std::span(p + written, step)));
    written += step;
    // Raised only after the write, since the watermark tells the reader which bytes are there.
    r->advance(written);
  }
  auto got = r->wait();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->hashed, data.size());
  EXPECT_EQ(got->digest, digest_of(data));
  r->close();  // finished: returns at once
}

TEST(Rehash, ClosedBeforeTheDataArrivedFailsAndEndsItsThread) {
  TempDir t;
  auto part = keyfile::DurableFile::create_new(t.path / "part");
  ASSERT_TRUE(part);
  // A total of zero bytes gives no Rehash at all.
  EXPECT_EQ(Rehash::start(**part, 0, 0), nullptr);
  auto r = Rehash::start(**part, 100, 0);
  ASSERT_TRUE(r);
  r->advance(0);  // not above the watermark: nothing to read yet
  r->close();
  EXPECT_FALSE(r->wait());
}

TEST(Rehash, AFileThatEndsEarlyIsDoneWithFewerBytes) {
  TempDir t;
  write_file(t.path / "part", "abc");
  auto part = os_file_hook()->open_read(t.path / "part");
  ASSERT_TRUE(part);
  // The watermark starts at the full total, so no advance is needed. The file holds 3 of the 10
  // bytes, and wait still succeeds: callers must compare hashed with the size they expect.
  auto r = Rehash::start(**part, 10, 10);
  ASSERT_TRUE(r);
  auto got = r->wait();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->hashed, 3u);
  EXPECT_EQ(got->digest, digest_of("abc"));
}

}  // namespace
}  // namespace vantor::transfer::fs
