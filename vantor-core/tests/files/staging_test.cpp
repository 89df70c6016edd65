/*
 * Checks three parts of the transfer file layer: the parser that recognises staging file names,
 * the probe that tells whether a directory accepts new files, and the hook through which files are
 * created and opened. The parser is driven by a table of texts and touches no disk. The probe and
 * the hook work on a temporary directory of their own in each test, so no test depends on what
 * another left behind.
 */
#include <gtest/gtest.h>

#include <string>

#include "state/temp_dir.hpp"
#include "transfer/fs.hpp"

namespace vantor::transfer::fs {
namespace {

// Spells the 16 bytes of `want` below; the accepted rows all encode this one id, so a single
// expected array serves them.
const std::string HEX32 = "00112233445566778899aabbccddeeff";

TEST(StagingName, ParsesOnlyTheExactForm) {
  // `kind` is compared only for accepted rows, so refused rows leave it as `{}`.
  struct Case { const char* name; std::string text; bool ok; StagingKind kind; };
  const Case cases[] = {
      {"part", ".brindlex-" + HEX32 + ".part", true, StagingKind::part},
      {"copy", ".brindlex-" + HEX32 + ".copy", true, StagingKind::copy},
      {"upper-case digits", ".brindlex-00112233445566778899AABBCCDDEEFF.part", true, StagingKind::part},
      {"upper-case suffix", ".brindlex-" + HEX32 + ".PART", false, {}},
      {"31 digits", ".brindlex-" + HEX32.substr(1) + ".part", false, {}},
      {"33 digits", ".brindlex-0" + HEX32 + ".part", false, {}},
      {"non-hex digit", ".brindlex-g0112233445566778899aabbccddeeff.part", false, {}},
      {"other suffix", ".brindlex-" + HEX32 + ".tmp0", false, {}},
      {"other prefix", ".brindlez-" + HEX32 + ".part", false, {}},
      {"probe file", ".brindlex-probe-0011223344556677", false, {}},
      {"empty", "", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_staging_name(c.text);
    ASSERT_EQ(got.has_value(), c.ok);
    // The assertion above has already settled a refusal; going on would dereference an empty
    // optional.
    if (!got) continue;
    EXPECT_EQ(got->kind, c.kind);
    const std::array<std::uint8_t, 16> want{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                            0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    EXPECT_EQ(got->part_id, want);
  }
}

TEST(ProbeWritableDir, TrueOnlyWhereAFileCanBeCreatedAndLeavesNothing) {
  testing::TempDir t;
  EXPECT_TRUE(probe_writable_dir(t.path));
  // Must come before `write_file` below, which leaves a file of the test's own here.
  EXPECT_TRUE(std::filesystem::is_empty(t.path));
  EXPECT_FALSE(probe_writable_dir(t.path / "missing"));
  testing::write_file(t.path / "file", "x");
  EXPECT_FALSE(probe_writable_dir(t.path / "file"));
  EXPECT_FALSE(probe_writable_dir("/proc"));  // refuses new files even to root
}

TEST(OsFileHook, OpensThroughTheDurableFile) {
  testing::TempDir t;
  auto hook = os_file_hook();
  auto made = hook->create_new(t.path / "a");
  ASSERT_TRUE(made);
  const std::uint8_t data[] = {1, 2, 3};
  ASSERT_TRUE((*made)->write_all_at(0, data));
  // Creating over an existing file has to fail without truncating it; the length of 3 read below
  // confirms the content survived.
  auto again = hook->create_new(t.path / "a");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, IoKind::already_exists);
  auto rw = hook->open_read_write(t.path / "a");
  ASSERT_TRUE(rw);
  EXPECT_EQ(*(*rw)->len(), 3u);
  auto ro = hook->open_read(t.path / "a");
  ASSERT_TRUE(ro);
  EXPECT_FALSE((*ro)->write_all_at(0, data));
  // POSIX lets a directory be opened read-only, so the refusal has to come from a look at the file
  // type.
  auto dir = hook->open_read(t.path);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(), "not a regular file");
}

}  // namespace
}  // namespace vantor::transfer::fs
