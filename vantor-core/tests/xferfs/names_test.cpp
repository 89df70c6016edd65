// Peer file names, collision candidates and staging names.
#include <gtest/gtest.h>

#include "transfer/names.hpp"

namespace vantor::transfer::fs {
namespace {

// One row of the table: a name as a peer sent it and the exact bytes expected back. Both are built
// from string literals, so a row cannot hold an embedded zero byte.
struct Case {
  std::string in;
  std::string want;
};

// One underscore stands for a whole refused character, not for each of its bytes: U+0085 takes two
// bytes and U+202E three, yet each becomes a single "_". Device names match in any letter case on
// the part before the first dot, spaces at its end ignored, so "Con .tar.gz" is marked while
// "COM10" and ".con" pass. The mark on ".brindlex-x" keeps a peer's name from starting like a
// staging name; without the hyphen there is nothing to mark.
TEST(SanitizeFileName, Table) {
  const Case cases[] = {
      {"", "file"},
      {"   ", "file"},
      {"...", "file"},
      {"  a.txt  ", "a.txt"},
      {"name. . .", "name"},
      {".profile", ".profile"},
      {"a<b>c", "a_b_c"},
      {"q\"*/:?\\|x", "q_______x"},
      {"tab\there", "tab_here"},
      {"del\x7f", "del_"},
      {"c1\xc2\x85.txt", "c1_.txt"},
      {"rlo\u202egnp.exe", "rlo_gnp.exe"},
      {"zw\u200bj\u2060b\ufeff", "zw_j_b_"},
      {"alm\u061c", "alm_"},
      {"iso\u2066x\u2069", "iso_x_"},
      {"nb\u00a0sp", "nb\u00a0sp"},
      {"e\u0301", "\u00e9"},
      {".brindlex-x", "_.brindlex-x"},
      {".brindlex", ".brindlex"},
      {"CON", "_CON"},
      {"con.txt", "_con.txt"},
      {"Con .tar.gz", "_Con .tar.gz"},
      {"Aux.tar.gz", "_Aux.tar.gz"},
      {"COM1.log", "_COM1.log"},
      {"LPT9", "_LPT9"},
      {"COM\u00b9", "_COM\u00b9"},
      {"conin$", "_conin$"},
      {"COM0", "COM0"},
      {"COM10", "COM10"},
      {"CONSOLE", "CONSOLE"},
      {"NULL.txt", "NULL.txt"},
      {".con", ".con"},
      {"console.txt", "console.txt"},
      {"bad\xff" "byte", "bad_byte"},
      {"e\u0301\xff.txt", "\u00e9_.txt"},  // a stray byte does not keep the rest from being normalised
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.want) << c.in;
}

TEST(SanitizeFileName, LongNamesAreCutOnCharacterBoundaries) {
  // 240 bytes is the longest name that passes uncut.
  EXPECT_EQ(sanitize_file_name(std::string(240, 'a')), std::string(240, 'a'));

  // 300 bytes in all: ".txt" is kept whole, and the stem gets the remaining 240 - 4 = 236.
  const std::string ascii = std::string(296, 'a') + ".txt";
  EXPECT_EQ(sanitize_file_name(ascii), std::string(236, 'a') + ".txt");

  // An extension has a bound too: 32 bytes with its dot. Here that leaves "." and 31 letters, and
  // 240 - 32 = 208 bytes of stem.
  const std::string long_ext = std::string(260, 'b') + "." + std::string(49, 'e');
  const auto cut = sanitize_file_name(long_ext);
  EXPECT_EQ(cut, std::string(208, 'b') + "." + std::string(31, 'e'));

  // 100 three-byte characters then ".txt": the stem is cut back to a boundary.
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\u20ac";
  const auto w = sanitize_file_name(wide + ".txt");
  EXPECT_LE(w.size(), 240u);
  EXPECT_GE(w.size(), 237u);
  EXPECT_TRUE(w.ends_with(".txt"));
  // The stem has room for 236 bytes, which holds 78 whole characters (234 bytes), 238 in all. Of
  // the sizes 237 to 240 let through above, only 238 passes this check.
  EXPECT_EQ((w.size() - 4) % 3, 0u);

  // The cut leaves a device name before the extension: marked, and the mark cut for.
  const std::string device_after_cut = "CON" + std::string(230, ' ') + "~._" + std::string(30, 'x');
  // The "~" keeps the uncut stem from being a device name. Cutting the stem to 208 bytes drops it
  // and leaves "CON" and 205 spaces; the mark then costs one more space, so 4 + 204 bytes of stem
  // and 32 of extension make 240 again.
  const std::string marked = "_CON" + std::string(204, ' ') + "._" + std::string(30, 'x');
  EXPECT_EQ(sanitize_file_name(device_after_cut), marked);
  // A name already cut and marked comes back as it is, with no second mark.
  EXPECT_EQ(sanitize_file_name(marked), marked);

  // A stem that ends in dots after the cut loses them.
  EXPECT_EQ(sanitize_file_name(std::string(235, 'c') + "......" + std::string(40, 'x')).find_last_not_of('.'),
            sanitize_file_name(std::string(235, 'c') + "......" + std::string(40, 'x')).size() - 1);
}

// Counter 0 means the plain name. A leading dot does not start an extension, so ".profile" takes
// its counter at the end.
TEST(FinalNameCandidate, CountersGoBeforeTheLastExtension) {
  const struct {
    const char* name;
    std::uint32_t n;
    const char* want;
  } cases[] = {
      {"photo.jpg", 0, "photo.jpg"},   {"photo.jpg", 2, "photo (2).jpg"},
      {"archive.tar.gz", 1, "archive.tar (1).gz"}, {".profile", 3, ".profile (3)"},
      {"README", 10000, "README (10000)"},
  };
  for (const auto& c : cases) EXPECT_EQ(final_name_candidate(c.name, c.n), c.want) << c.name;
}

TEST(StagingNames, RoundTripAndRefusals) {
  std::array<std::uint8_t, 16> id{};
  // The bytes run from 0xa0 to 0xaf, all different, so a swapped or dropped one shows in the hex
  // text.
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xa0 + i);
  const auto part = staging_name(id, StagingKind::part);
  EXPECT_EQ(part, ".brindlex-a0a1a2a3a4a5a6a7a8a9aaabacadaeaf.part");
  auto parsed = parse_staging_name(part);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->part_id, id);
  EXPECT_EQ(parsed->kind, StagingKind::part);
  EXPECT_EQ(parse_staging_name(staging_name(id, StagingKind::copy))->kind, StagingKind::copy);
  // Hex digits are read in either case, although staging_name writes lower case. The suffix is
  // stricter, as the first refusal below shows.
  EXPECT_TRUE(parse_staging_name(".brindlex-A0A1A2A3A4A5A6A7A8A9AAABACADAEAF.part"));
  // In turn: a suffix in the wrong case, 31 digits, 33 digits, a digit that is not hex, and a
  // probe name that has neither an id of full length nor a kind.
  for (const char* bad : {".brindlex-a0a1a2a3a4a5a6a7a8a9aaabacadaeaf.PART",
                          ".brindlex-a0a1a2a3a4a5a6a7a8a9aaabacadaea.part",
                          ".brindlex-a0a1a2a3a4a5a6a7a8a9aaabacadaeaf0.part",
                          ".brindlex-g0a1a2a3a4a5a6a7a8a9aaabacadaeaf.part", ".brindlex-probe-0011223344556677"})
    EXPECT_FALSE(parse_staging_name(bad)) << bad;
  // A bare file name has an empty parent path, which no directory call can open; "." names the
  // same folder.
  EXPECT_EQ(parent_or_dot("a.part"), ".");
  EXPECT_EQ(parent_or_dot("/in/a.part"), "/in");
  EXPECT_TRUE(cancel_code_ends_as_cancelled(303));
  EXPECT_FALSE(cancel_code_ends_as_cancelled(203));
}

}  // namespace
}  // namespace vantor::transfer::fs
