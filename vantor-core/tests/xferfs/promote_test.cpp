// Promotion of part files, the rehash thread, and BLAKE3 against b3sum.
#include <gtest/gtest.h>

#include <random>

#include "crypto/hash.hpp"
#include "state/command_output.hpp"
#include "state/temp_dir.hpp"
#include "transfer/names.hpp"
#include "transfer/promote.hpp"
#include "transfer/rehash.hpp"
#include "util/encoding.hpp"

namespace vantor::transfer::fs {
namespace {

using vantor::testing::b3sum;
using vantor::testing::command_output;

using ::vantor::engine::CrashPoint;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A crash hook that fires at one chosen point. Without a point it never fires, since an empty
// optional equals no value.
class StopAt final : public engine::CrashHook {
 public:
  explicit StopAt(std::optional<CrashPoint> p) : p_(p) {}
  bool stop_at(CrashPoint p) const override { return p_ == p; }

 private:
  std::optional<CrashPoint> p_;
};

// A hook whose moves always meet another file system.
class OtherVolumeHook final : public ForwardingFileHook {
 public:
  OtherVolumeHook() : ForwardingFileHook(os_file_hook()) {}
  int moves = 0;
  PlaceOutcome place_final(const std::filesystem::path& s, const std::filesystem::path& d, PlaceMode m,
                           const CrashCallback& c) override {
    // Only the part file is held back. The staging copy has another suffix and goes to the real
    // hook; if it were refused as well, no promotion through this hook could ever finish.
    if (s.filename().string().ends_with(".part")) {
      ++moves;
      return PlaceOutcome{PlaceOutcome::Kind::OtherVolume, {}, {}};
    }
    return inner_->place_final(s, d, m, c);
  }
};

// The same size and seed give the same bytes on every call, so tests compare against a new
// bytes_of(n) and need not keep the content. Another seed gives other bytes of equal length.
std::string bytes_of(std::size_t n, std::uint32_t seed = 1) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

// A request that would succeed as it stands; each test then changes what it is about. The part
// file lies in the destination folder itself, so placing it stays on one file system unless the
// hook says otherwise.
struct Fixture {
  TempDir t;
  PromotionRequest req;
  Fixture(const std::string& content, std::optional<CrashPoint> stop = std::nullopt) {
    req.peer_id = "p";
    req.destination_dir = t.path.string();
    req.file_name = "photo.jpg";
    // Must be set before part_path, whose name is built from it.
    req.part_id.fill(0x42);
    req.part_path = (t.path / staging_name(req.part_id, StagingKind::part)).string();
    req.crash_points = std::make_shared<StopAt>(stop);
    req.file_hook = os_file_hook();
    // Size and digest are taken from the content given here. A test that overwrites the part file
    // later therefore creates a mismatch, as the request is not updated.
    req.file_size = content.size();
    req.expected_hash = crypto::blake3(as_bytes(content));
    write_file(*req.part_path, content);
  }
};

TEST(Promote, PlacesAVerifiedFileAndTriesTheNextNameWhenTaken) {
  Fixture f(bytes_of(5000));
  write_file(f.t.path / "photo.jpg", "user's");
  auto out = promote(f.req);
  EXPECT_EQ(out.kind, PromotionOutcome::Kind::NameTaken);
  EXPECT_EQ(read_file(f.t.path / "photo.jpg"), "user's");
  // promote does not look for a free name by itself: after NameTaken the caller raises the attempt
  // and calls again with the same request. Attempt 1 turns "photo.jpg" into "photo (1).jpg".
  f.req.name_attempt = 1;
  EXPECT_EQ(plan_final_path(f.req), (f.t.path / "photo (1).jpg").string());
  out = promote(f.req);
  ASSERT_EQ(out.kind, PromotionOutcome::Kind::Promoted) << out.error.text();
  EXPECT_EQ(out.final_path, (f.t.path / "photo (1).jpg").string());
  EXPECT_EQ(read_file(out.final_path), bytes_of(5000));
  EXPECT_FALSE(std::filesystem::exists(*f.req.part_path));
}

TEST(Promote, LengthAndDigestChecks) {
  struct Case {
    const char* name;
    std::string part;
    PromotionOutcome::Kind want;
  };
  const std::string good = bytes_of(3000);
  const Case cases[] = {
      {"one byte short", good.substr(0, 2999), PromotionOutcome::Kind::Io},
      {"one byte long", good + "x", PromotionOutcome::Kind::HashMismatch},
      {"same length other bytes", bytes_of(3000, 2), PromotionOutcome::Kind::HashMismatch},
  };
  for (const auto& c : cases) {
    Fixture f(good);
    // The request still expects the 3000 good bytes. With 2999 the data ends too early, which is a
    // read error and not a wrong digest; 3001 bytes, or 3000 others, give HashMismatch.
    write_file(*f.req.part_path, c.part);
    auto out = promote(f.req);
    EXPECT_EQ(out.kind, c.want) << c.name;
    if (c.want == PromotionOutcome::Kind::Io) {
      EXPECT_EQ(out.error.kind, IoKind::unexpected_eof);
    }
    EXPECT_FALSE(std::filesystem::exists(f.t.path / "photo.jpg")) << c.name;
  }
  // A known digest decides on length alone.
  Fixture k(good);
  // The digest handed in equals the expected one, so it cannot cause the refusal. The two extra
  // bytes must, which shows that the length is still checked when the file is not hashed again.
  k.req.hash_known = true;
  k.req.known_hash = k.req.expected_hash;
  write_file(*k.req.part_path, good + "zz");
  EXPECT_EQ(promote(k.req).kind, PromotionOutcome::Kind::HashMismatch);
  // No part file for a non-empty file.
  Fixture n(good);
  n.req.part_path.reset();
  auto none = promote(n.req);
  EXPECT_EQ(none.kind, PromotionOutcome::Kind::Io);
  EXPECT_EQ(none.error.text(), "no part file");
}

TEST(Promote, EmptyFilesNeedNoPartFile) {
  Fixture f("");
  // With a size of 0 there is nothing to move, so promote creates the empty file itself.
  f.req.part_path.reset();
  auto out = promote(f.req);
  ASSERT_EQ(out.kind, PromotionOutcome::Kind::Promoted);
  EXPECT_EQ(read_file(out.final_path), "");
  // The file made by the first call now holds the name, and even an empty file is not replaced.
  EXPECT_EQ(promote(f.req).kind, PromotionOutcome::Kind::NameTaken);
  // The digest counts for empty files too. Attempt 1 picks a name that is still free, so the
  // refusal can only come from the digest.
  f.req.expected_hash.fill(1);
  f.req.name_attempt = 1;
  EXPECT_EQ(promote(f.req).kind, PromotionOutcome::Kind::HashMismatch);
}

TEST(Promote, CopiesAcrossVolumesAndReusesACopyWhoseNameWasTaken) {
  Fixture f(bytes_of(10000));
  auto hook = std::make_shared<OtherVolumeHook>();
  f.req.file_hook = hook;
  const auto copy = f.t.path / staging_name(f.req.part_id, StagingKind::copy);
  write_file(f.t.path / "photo.jpg", "user's");
  auto out = promote(f.req);
  EXPECT_EQ(out.kind, PromotionOutcome::Kind::NameTaken);
  // promote records in the request that a finished copy exists. The next call must get this same
  // request, or it would not know about the copy.
  EXPECT_TRUE(f.req.copy_ready);
  EXPECT_TRUE(std::filesystem::exists(copy));
  EXPECT_EQ(read_file(f.t.path / "photo.jpg"), "user's");

  // The next attempt places the copy without copying again: a changed part file is
  // not read.
  write_file(*f.req.part_path, "changed");
  f.req.name_attempt = 1;
  // Supplies the digest, so that the changed part file is not hashed and refused before the copy
  // is reached.
  f.req.hash_known = true;
  f.req.known_hash = f.req.expected_hash;
  // Brings the part file back to the expected length, padded with zeros, so the length check
  // passes. Its bytes are still wrong, and a second copy would show in the final file.
  std::filesystem::resize_file(*f.req.part_path, 10000);
  out = promote(f.req);
  ASSERT_EQ(out.kind, PromotionOutcome::Kind::Promoted) << out.error.text();
  EXPECT_EQ(read_file(out.final_path), bytes_of(10000));
  // Success clears the flag and removes both the staging copy and the part file.
  EXPECT_FALSE(f.req.copy_ready);
  EXPECT_FALSE(std::filesystem::exists(copy));
  EXPECT_FALSE(std::filesystem::exists(*f.req.part_path));
}

TEST(Promote, CrashPointsLeaveTheDiskAsDescribed) {
  {
    Fixture f(bytes_of(100), CrashPoint::PromotionAfterCopy);
    f.req.file_hook = std::make_shared<OtherVolumeHook>();
    auto out = promote(f.req);
    EXPECT_EQ(out.kind, PromotionOutcome::Kind::Crash);
    EXPECT_EQ(out.point, CrashPoint::PromotionAfterCopy);
    // After the copy, both staging files exist and the final name does not, so the transfer can
    // still be completed from either one.
    EXPECT_TRUE(std::filesystem::exists(*f.req.part_path));
    EXPECT_TRUE(std::filesystem::exists(f.t.path / staging_name(f.req.part_id, StagingKind::copy)));
    EXPECT_FALSE(std::filesystem::exists(f.t.path / "photo.jpg"));
  }
  {
    Fixture f(bytes_of(100), CrashPoint::PromotionAfterRename);
    auto out = promote(f.req);
    EXPECT_EQ(out.point, CrashPoint::PromotionAfterRename);
    // Once the rename is done the file is complete under its final name, even though promote
    // itself did not finish.
    EXPECT_EQ(read_file(f.t.path / "photo.jpg"), bytes_of(100));
  }
}

TEST(Rehash, FollowsTheWatermarkAndFailsWhenAbandoned) {
  TempDir t;
  // 17 bytes past 3 MiB, so the last piece to hash is not a full block.
  const std::string content = bytes_of(3 * 1024 * 1024 + 17);
  write_file(t.path / "p", "");
  auto hook = os_file_hook();
  auto file = hook->open_read_write((t.path / "p").string());
  ASSERT_TRUE(file);
  // Nothing to hash means no rehash object: callers have to expect a null pointer here.
  EXPECT_EQ(Rehash::start(**file, 0, 0), nullptr);
  // Started while the file is still empty, so the hashing has to wait for the writes below.
  auto rh = Rehash::start(**file, content.size(), 0);
  ASSERT_TRUE(rh);
  // Five steps: four of 700,000 bytes and a last one of 345,745.
  for (std::size_t off = 0; off < content.size(); off += 700'000) {
    const auto n = std::min<std::size_t>(700'000, content.size() - off);
    ASSERT_TRUE((*file)->write_all_at(off, as_bytes(std::string_view(content).substr(off, n))));
    // Comes after the write, since the mark promises that all bytes below it can be read.
    rh->advance(off + n);
    rh->advance(off);  // lower values change nothing
  }
  auto got = rh->wait();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->hashed, content.size());
  EXPECT_EQ(got->digest, crypto::blake3(as_bytes(content)));

  // Wants ten bytes more than the file has, so it can never complete. After close(), wait() must
  // return without a digest and not block.
  auto stalled = Rehash::start(**file, content.size() + 10, 100);
  ASSERT_TRUE(stalled);
  stalled->close();
  EXPECT_FALSE(stalled->wait());
}

TEST(Blake3, HashPartMatchesB3sumAroundChunkAndKibBoundaries) {
  if (command_output("command -v b3sum").empty()) GTEST_SKIP() << "b3sum is not installed (Debian package b3sum)";
  TempDir t;
  auto hook = os_file_hook();
  // Sizes just below, at and above BLAKE3's 1024-byte chunk, 64 KiB and 1 MiB, where a slip in
  // splitting the input would show, as well as zero and 3 MiB + 1.
  for (std::size_t n : {0UL, 1UL, 1023UL, 1024UL, 1025UL, 2048UL, 65535UL, 65536UL, 65537UL, 1048575UL, 1048576UL,
                        1048577UL, 3145729UL}) {
    const auto path = t.path / ("f" + std::to_string(n));
    const auto content = bytes_of(n, static_cast<std::uint32_t>(n));
    write_file(path, content);
    auto h = hash_part(*hook, path.string());
    ASSERT_TRUE(h);
    EXPECT_EQ(h->hashed, n);
    const auto want = b3sum(path);
    EXPECT_EQ(hex_encode(h->digest), want) << n;
    // The same content again in pieces of 1000 bytes, which do not line up with 1024-byte chunks,
    // so update() has to carry partial chunks over. For n = 0 the loop never runs, and finalize()
    // gives the digest of empty input.
    crypto::Blake3 inc;
    for (std::size_t off = 0; off < n; off += 1000)
      inc.update(as_bytes(std::string_view(content).substr(off, std::min<std::size_t>(1000, n - off))));
    EXPECT_EQ(hex_encode(inc.finalize()), want) << n;
  }
}

}  // namespace
}  // namespace vantor::transfer::fs
