/*
 * Exercises DurableFile on real files in a temporary directory: reads and writes at offsets,
 * length changes, duplicates, timestamps and the rules of its two ways to open. A test usually
 * prepares a path, works through the object that open_existing or create_new returns, then reads
 * the path again with read_file, so that the result is judged from outside the object. Failures
 * are compared by system error code, kind or text, whichever the case fixes. The last test needs
 * Linux, because it lists /proc/self/fd.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "keyfile/durable_file.hpp"
#include "state/temp_dir.hpp"

namespace vantor::keyfile {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
using Access = DurableFile::Access;

// The span only borrows the characters, which is enough for the literals passed here. The closing
// NUL is not part of it: "ab" gives 2 bytes.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The result is cut to the count that read_at reports, and the 0xEE filling would show if that
// count were too high. A failed read returns "<error>", so it cannot pass for the empty result at
// the end of a file.
std::string read_text(transfer::fs::HookFile& f, std::uint64_t offset, std::size_t n) {
  std::vector<std::uint8_t> buf(n, 0xEE);
  auto got = f.read_at(offset, buf);
  EXPECT_TRUE(got) << got.error().text();
  return got ? std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got)) : "<error>";
}

TEST(DurableFile, ReadsAtOffsetsWithShortReadsAtTheEnd) {
  TempDir t;
  write_file(t.path / "f", "hello world");
  auto f = DurableFile::open_existing(t.path / "f", Access::read);
  ASSERT_TRUE(f) << f.error().text();
  struct Case { const char* name; std::uint64_t offset; std::size_t n; const char* want; };
  // The file has 11 bytes, so asking for 10 at offset 6 gives the 5 that remain. The largest
  // offset does not fit a signed file offset, and must still read as past the end instead of
  // turning negative.
  const Case cases[] = {
      {"inside", 0, 5, "hello"},
      {"overlapping the end", 6, 10, "world"},
      {"at the end", 11, 4, ""},
      {"past the end", 100, 4, ""},
      {"empty buffer", 0, 0, ""},
      {"beyond any file offset", std::numeric_limits<std::uint64_t>::max(), 4, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_text(**f, c.offset, c.n), c.want);
  }
}

// Offset 2 leaves bytes 0 and 1 unwritten, and offset 10 leaves 4 to 9. All of them read as zeros,
// and the length is 10 + 3 = 13.
TEST(DurableFile, WriteBeyondTheEndLeavesAZeroGap) {
  TempDir t;
  auto f = DurableFile::create_new(t.path / "f");
  ASSERT_TRUE(f) << f.error().text();
  auto w = (*f)->write_all_at(2, bytes_of("ab"));
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, 2u);
  ASSERT_TRUE((*f)->write_all_at(10, bytes_of("xyz")));
  EXPECT_EQ(*(*f)->len(), 13u);
  // The explicit 13 is needed: built from the literal alone, the string would end at its first NUL
  // and be empty.
  EXPECT_EQ(read_file(t.path / "f"), std::string("\0\0ab\0\0\0\0\0\0xyz", 13));
  // Overwrite in the middle: nothing around it moves.
  ASSERT_TRUE((*f)->write_all_at(3, bytes_of("QQ")));
  EXPECT_EQ(read_file(t.path / "f"), std::string("\0\0aQQ\0\0\0\0\0xyz", 13));
  EXPECT_TRUE((*f)->sync());
}

TEST(DurableFile, SetLenCutsAndExtends) {
  TempDir t;
  write_file(t.path / "f", "abcdef");
  auto f = DurableFile::open_existing(t.path / "f", Access::read_write);
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->set_len(3));
  EXPECT_EQ(*(*f)->len(), 3u);
  ASSERT_TRUE((*f)->set_len(5));
  EXPECT_EQ(*(*f)->len(), 5u);
  // After the cut to 3, growing to 5 must bring zeros and not the old "de".
  EXPECT_EQ(read_file(t.path / "f"), std::string("abc\0\0", 5));
  ASSERT_TRUE((*f)->set_len(0));
  EXPECT_EQ(read_file(t.path / "f"), "");
  auto huge = (*f)->set_len(std::numeric_limits<std::uint64_t>::max());
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().os_code, 0);
}

// An empty write has nothing to change, so it succeeds with 0 even without write access. For the
// length change only some error code is required, since systems differ in which one they give.
TEST(DurableFile, ReadOnlyObjectRefusesChangesButAcceptsAnEmptyWrite) {
  TempDir t;
  write_file(t.path / "f", "keep");
  auto f = DurableFile::open_existing(t.path / "f", Access::read);
  ASSERT_TRUE(f);
  auto empty = (*f)->write_all_at(0, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0u);
  auto w = (*f)->write_all_at(0, bytes_of("gone"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().os_code, EBADF);
  auto s = (*f)->set_len(0);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().os_code, 0);
  EXPECT_EQ(read_file(t.path / "f"), "keep");
}

// The end of this write would be 2^64 - 2 + 3, which wraps to 1 in 64 bits. A check of the bare
// sum would let it through. The length of 0 shows that no part was written.
TEST(DurableFile, WriteAtAnOffsetNoFileCanHoldFailsAtOnce) {
  TempDir t;
  auto f = DurableFile::create_new(t.path / "f");
  ASSERT_TRUE(f);
  auto w = (*f)->write_all_at(std::numeric_limits<std::uint64_t>::max() - 1, bytes_of("abc"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().os_code, EFBIG);
  EXPECT_EQ(*(*f)->len(), 0u);
}

// The duplicate has a descriptor of its own, with the same access as the original: it can still
// write after the original is gone.
TEST(DurableFile, DuplicateOutlivesTheOriginal) {
  TempDir t;
  write_file(t.path / "f", "shared");
  auto f = DurableFile::open_existing(t.path / "f", Access::read_write);
  ASSERT_TRUE(f);
  auto dup = (*f)->duplicate();
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(read_text(*dup, 0, 6), "shared");
  f->reset();  // closes only the original's descriptor
  ASSERT_TRUE(dup->write_all_at(6, bytes_of("!")));
  EXPECT_EQ(*dup->len(), 7u);
  EXPECT_EQ(read_text(*dup, 0, 16), "shared!");
  EXPECT_EQ(read_file(t.path / "f"), "shared!");
}

TEST(DurableFile, ModifiedIsNanosecondsSince1970) {
  TempDir t;
  write_file(t.path / "f", "x");
  // The first entry is the access time, left alone by UTIME_OMIT, and the second the modification
  // time. The expected value is 1,700,000,000 × 10^9 + 123,456,789, so rounding to micro- or
  // milliseconds would fail.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (t.path / "f").c_str(), times, 0), 0);
  auto f = DurableFile::open_existing(t.path / "f", Access::read);
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)->modified(), std::optional<std::int64_t>(1'700'000'000'123'456'789));
}

TEST(DurableFile, OpenRefusesWhatIsNotARegularFile) {
  TempDir t;
  write_file(t.path / "target", "secret");
  // The link leads to a regular file, so only an open that does not follow links can refuse it.
  ASSERT_EQ(::symlink((t.path / "target").c_str(), (t.path / "link").c_str()), 0);
  ASSERT_EQ(::mkdir((t.path / "dir").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((t.path / "fifo").c_str(), 0600), 0);  // would block a plain open
  for (const char* name : {"link", "dir", "fifo"}) {
    for (Access a : {Access::read, Access::read_write}) {
      SCOPED_TRACE(std::string(name) + (a == Access::read ? " read" : " read-write"));
      auto f = DurableFile::open_existing(t.path / name, a);
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().text(), "not a regular file");
    }
  }
  auto missing = DurableFile::open_existing(t.path / "missing", Access::read);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoKind::not_found);
}

TEST(DurableFile, CreateNewRefusesAnythingAtThePath) {
  TempDir t;
  write_file(t.path / "file", "old");
  // The target does not exist, so a check that follows the link would report a free path and then
  // create the file elsewhere.
  ASSERT_EQ(::symlink((t.path / "elsewhere").c_str(), (t.path / "dangling").c_str()), 0);
  for (const char* name : {"file", "dangling"}) {
    SCOPED_TRACE(name);
    auto f = DurableFile::create_new(t.path / name);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind, IoKind::already_exists);
  }
  EXPECT_EQ(read_file(t.path / "file"), "old");
  EXPECT_FALSE(std::filesystem::exists(t.path / "elsewhere"));  // the link was not followed
}

// Without close-on-exec a program started by the engine would inherit the open file. The flag is
// kept per descriptor, so the duplicate needs it as well as the original.
TEST(DurableFile, DescriptorsAreNotInherited) {
  TempDir t;
  auto f = DurableFile::create_new(t.path / "f");
  ASSERT_TRUE(f);
  auto dup = (*f)->duplicate();
  ASSERT_NE(dup, nullptr);
  // Every descriptor of ours that names the file must carry close-on-exec.
  int seen = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // The error code form does not throw, so an entry that cannot be read is passed over.
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (ec || target != t.path / "f") continue;
    ++seen;
    const int fd = std::stoi(e.path().filename().string());
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
  }
  // Two are expected, the original and its duplicate. The count also keeps the test from passing
  // when the loop matches nothing.
  EXPECT_EQ(seen, 2);
}

}  // namespace
}  // namespace vantor::keyfile
