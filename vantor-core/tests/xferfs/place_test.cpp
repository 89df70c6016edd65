// The OS file hook on a real file system: opens that refuse links and FIFOs, placement
// that never replaces a name, and directory flushes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "state/temp_dir.hpp"
#include "transfer/fs.hpp"

namespace vantor::transfer::fs {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Returns a temporary string. Its c_str() may be handed straight to a system call, since the
// temporary lives to the end of that full expression, but the pointer must not be kept longer.
std::string p(const TempDir& t, const char* name) { return (t.path / name).string(); }

TEST(OsHookOpen, RefusesLinksDirectoriesAndFifosWithoutBlocking) {
  TempDir t;
  auto hook = os_file_hook();
  write_file(t.path / "f", "abc");
  ASSERT_EQ(::symlink(p(t, "f").c_str(), p(t, "link").c_str()), 0);
  // "none" is never created: it makes this link dangle and later serves as the missing name.
  ASSERT_EQ(::symlink(p(t, "none").c_str(), p(t, "dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo(p(t, "fifo").c_str(), 0600), 0);
  // A dangling link has to be reported as a link and not as a missing file, so the answer depends
  // on the name itself and not on what it leads to.
  for (const char* name : {"link", "dangling"}) {
    auto r = hook->open_read(p(t, name));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().text(), "symlink") << name;
    auto w = hook->open_read_write(p(t, name));
    ASSERT_FALSE(w) << name;
    EXPECT_EQ(w.error().text(), "symlink") << name;
  }
  // A plain open of a directory for writing fails with EISDIR, while Linux lets a FIFO be opened
  // for reading and writing with no other end. Both cases must still come back with the same text.
  for (const char* name : {"fifo", "."}) {
    auto r = hook->open_read_write(p(t, name));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().text(), "not a regular file") << name;
  }
  auto missing = hook->open_read(p(t, "none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoKind::not_found);
  // Creating over a link must fail because the name exists. Following the link would open or
  // truncate "f", which the last check would show.
  auto made = hook->create_new(p(t, "link"));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind, IoKind::already_exists);
  EXPECT_EQ(read_file(t.path / "f"), "abc");
}

TEST(OsHookFiles, MetadataListingSameFileAndDirectories) {
  TempDir t;
  auto hook = os_file_hook();
  write_file(t.path / "f", "abcd");
  // Two names for one inode, needed by the same_file checks below.
  ASSERT_EQ(::link(p(t, "f").c_str(), p(t, "hard").c_str()), 0);
  ASSERT_EQ(::symlink("f", p(t, "sym").c_str()), 0);
  auto m = hook->metadata(p(t, "f"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->len, 4u);
  EXPECT_TRUE(m->is_file);
  // 100 ns units since 1601: later than 2020-01-01 (132223104000000000).
  EXPECT_GT(*m->modified, 132'223'104'000'000'000ULL);
  // The link is described, not its target: "sym" leads to a regular file, yet it counts neither as
  // a file nor as a directory.
  auto s = hook->metadata(p(t, "sym"));
  EXPECT_FALSE(s->is_file);
  EXPECT_FALSE(s->is_dir);
  EXPECT_TRUE(hook->metadata(t.path)->is_dir);
  // A FIFO or a socket is no regular file: nothing may take one for a placeholder or a part.
  ASSERT_EQ(::mkfifo(p(t, "fifo").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  const std::string sock_path = p(t, "sock");
  // The bound is strict because the copy below also takes the terminating zero.
  ASSERT_LT(sock_path.size(), sizeof sun.sun_path);
  std::memcpy(sun.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0);
  ::close(sock);
  // Closing the socket does not remove its name, so the entry made by bind is still there to be
  // examined.
  for (const char* name : {"fifo", "sock"}) {
    auto special = hook->metadata(p(t, name));
    ASSERT_TRUE(special) << name;
    EXPECT_FALSE(special->is_file) << name;
    EXPECT_FALSE(special->is_dir) << name;
  }
  // Identity is compared, not content: "hard" shares the inode of "f", while "copy" holds the same
  // four bytes in a file of its own.
  EXPECT_TRUE(*hook->same_file(p(t, "f"), p(t, "hard")));
  write_file(t.path / "copy", "abcd");
  EXPECT_FALSE(*hook->same_file(p(t, "f"), p(t, "copy")));
  // There is no dereference here on purpose: a missing path gives an error, not the answer
  // "different files".
  EXPECT_FALSE(hook->same_file(p(t, "f"), p(t, "none")));
  // The six entries are f, hard, sym, fifo, sock and copy; "." and ".." are not listed.
  EXPECT_EQ(hook->list_dir(t.path)->size(), 6u);
  // Flushing a folder that does not exist counts as success, so callers cannot use sync_dir to
  // learn whether a folder is there.
  EXPECT_TRUE(hook->sync_dir(p(t, "none")));
  ASSERT_TRUE(hook->create_dir_all(p(t, "a/b/c")));
  EXPECT_TRUE(hook->metadata(p(t, "a/b/c"))->is_dir);
  // Folders that already exist are no error, so the call can be repeated. A regular file in the
  // middle of the path is one, as the next line shows.
  EXPECT_TRUE(hook->create_dir_all(p(t, "a/b")));
  EXPECT_FALSE(hook->create_dir_all(p(t, "f/x")));
  EXPECT_TRUE(hook->list_dir(p(t, "a/b/c"))->empty());
}

TEST(OsHookFiles, AStampReadsTheLengthAndModificationTimeAtOnce) {
  TempDir t;
  write_file(t.path / "f", "abcd");
  // Access and modification time, each as seconds and nanoseconds. A time this far in the past
  // makes the later write change it for certain, however coarse the file system's clock is.
  const struct timespec times[2] = {{1000, 500}, {1000, 500}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p(t, "f").c_str(), times, 0), 0);
  auto f = os_file_hook()->open_read_write(p(t, "f"));
  ASSERT_TRUE(f);
  auto before = (*f)->stamp();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->len, 4u);
  // Nanoseconds since 1970: 1000 s * 1,000,000,000 + 500. This is not the unit of metadata(),
  // which counts 100 ns steps from 1601, so the two values must not be compared.
  EXPECT_EQ(before->modified, std::optional<std::int64_t>(1'000'000'000'500));
  EXPECT_EQ(before->modified, (*f)->modified());
  // Written through the same open file: both halves of the stamp move.
  ASSERT_TRUE((*f)->write_all_at(4, std::span(reinterpret_cast<const std::uint8_t*>("ef"), 2)));
  // The write began at offset 4, the old end of the file, so the length grows to 6.
  auto after = (*f)->stamp();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->len, 6u);
  EXPECT_NE(after->modified, before->modified);
  EXPECT_EQ(after->modified, (*f)->modified());
}

TEST(ReadExactAt, ReadsConsecutiveBlocksAndRefusesShortFiles) {
  TempDir t;
  write_file(t.path / "f", "0123456789");
  auto f = os_file_hook()->open_read(p(t, "f"));
  // The lengths are laid end to end from offset 2: three bytes give "234", the zero length gives
  // an empty block and moves nothing, and four bytes from offset 5 give "5678".
  auto got = read_exact_at(**f, 2, {3, 0, 4});
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->at(0).begin(), got->at(0).end()), "234");
  EXPECT_TRUE(got->at(1).empty());
  EXPECT_EQ(std::string(got->at(2).begin(), got->at(2).end()), "5678");
  // Offset 8 plus 3 bytes ends at 11, past the 10 in the file. The whole read fails; no shortened
  // block is returned.
  auto shortr = read_exact_at(**f, 8, {3});
  ASSERT_FALSE(shortr);
  EXPECT_EQ(shortr.error().text(), "failed to fill whole buffer");
  EXPECT_TRUE(read_exact_at(**f, 0, {})->empty());
}

// The blocking pool's threads name files in one folder at once: creations, placements
// and removals taking turns there still land every file, and a creation refused
// because its name is taken frees the folder for the others at once.
TEST(OsHookFolder, ThreadsCreatingPlacingAndRemovingInOneFolderAllGetThrough) {
  TempDir t;
  auto hook = os_file_hook();
  constexpr int THREADS = 6;
  constexpr int FILES = 40;
  // Thread and file number are both part of the name, so no two threads use the same one. What
  // they contend for is the folder.
  auto name = [&](const char* kind, int i, int j) { return p(t, (std::string(kind) + "-" + std::to_string(i) + "-" +
                                                                 std::to_string(j)).c_str()); };
  // Names 0, 3, ... 39 are taken beforehand, 14 for each thread, so refusals are mixed in with the
  // successful creations.
  for (int i = 0; i < THREADS; ++i)
    for (int j = 0; j < FILES; j += 3) write_file(name("taken", i, j), "user's");
  std::mutex m;
  std::condition_variable cv;
  int finished = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i)
    threads.emplace_back([&, i] {
      for (int j = 0; j < FILES; ++j) {
        if (j % 3 == 0) {
          auto refused = hook->create_new(name("taken", i, j));
          EXPECT_FALSE(refused);
          if (!refused) EXPECT_EQ(refused.error().kind, IoKind::already_exists);
        }
        auto made = hook->create_new(name("part", i, j));
        EXPECT_TRUE(made) << made.error().text();
        // Skips one file and goes on. An ASSERT here would return from the lambda before the count
        // below is raised, and the main thread would then wait out its whole time limit.
        if (!made) continue;
        // A number unique to the file, because j stays below FILES: thread 2, file 5 writes 2 * 40
        // + 5 = 85. Content landing under the wrong name is therefore noticed.
        const std::string body = std::to_string(i * FILES + j);
        EXPECT_TRUE((*made)->write_all_at(0, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size())));
        // Closes the part file before its name is moved.
        made->reset();
        auto placed = hook->place_final(name("part", i, j), name("final", i, j), PlaceMode::Move, nullptr);
        EXPECT_EQ(placed.kind, PlaceOutcome::Kind::Placed);
        // Odd numbers are removed again, which leaves 20 final files for each thread.
        if (j % 2) EXPECT_TRUE(hook->remove_file(name("final", i, j)));
      }
      // The count changes under the same mutex the waiting side holds while it tests it, so the
      // wake-up cannot slip in between that test and the wait.
      std::lock_guard held(m);
      ++finished;
      cv.notify_all();
    });
  {
    // A hang detector only: a turn never given back leaves the others waiting forever.
    std::unique_lock held(m);
    // The condition is tested before sleeping too, so threads that finished earlier are not
    // missed, and a spurious wake-up just waits on.
    const bool all = cv.wait_for(held, std::chrono::seconds(120), [&] { return finished == THREADS; });
    if (!all) {
      ADD_FAILURE() << finished << " of " << THREADS << " threads got through";
      for (auto& th : threads) th.detach();
      return;
    }
  }
  for (auto& th : threads) th.join();
  auto listing = hook->list_dir(t.path);
  ASSERT_TRUE(listing);
  for (const auto& e : *listing)
    EXPECT_TRUE(e.filename().string().starts_with("final-") || e.filename().string().starts_with("taken-")) << e;
  for (int i = 0; i < THREADS; ++i)
    for (int j = 0; j < FILES; ++j) {
      SCOPED_TRACE(name("final", i, j));
      if (j % 2) {
        EXPECT_FALSE(hook->exists(name("final", i, j)));
      } else {
        EXPECT_EQ(read_file(name("final", i, j)), std::to_string(i * FILES + j));
      }
      if (j % 3 == 0) EXPECT_EQ(read_file(name("taken", i, j)), "user's");
    }
  // With 40 files, 20 even-numbered finals and (40 + 2) / 3 = 14 taken names remain for each
  // thread: 6 * 34 = 204 entries. A leftover part or temporary name would raise the number.
  EXPECT_EQ(listing->size(), std::size_t{THREADS * (FILES / 2 + (FILES + 2) / 3)});
}

// A placement mode and the label that ends up in the test's name. GoogleTest allows only letters,
// digits and underscores there, so labels must keep to those and be distinct.
struct PlaceCase {
  PlaceMode mode;
  const char* name;
};

// Carries only the mode under test. The plain TESTs named Placement further down do not derive
// from this class and cannot call GetParam().
class Placement : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(Placement, PlacesAFreeNameAndNeverReplacesATakenOne) {
  TempDir t;
  auto hook = os_file_hook();
  write_file(t.path / "src", "new");
  write_file(t.path / "taken", "user's");
  // A taken name is an outcome of its own, and the source stays complete, so the caller can try
  // again under another name. The second half of the test does just that.
  auto r = hook->place_final(p(t, "src"), p(t, "taken"), GetParam().mode, nullptr);
  EXPECT_EQ(r.kind, PlaceOutcome::Kind::Exists);
  EXPECT_EQ(read_file(t.path / "taken"), "user's");
  EXPECT_EQ(read_file(t.path / "src"), "new");

  r = hook->place_final(p(t, "src"), p(t, "free"), GetParam().mode, nullptr);
  EXPECT_EQ(r.kind, PlaceOutcome::Kind::Placed);
  EXPECT_EQ(read_file(t.path / "free"), "new");
  // The old name must be gone in every mode. In Link mode the file has two names for a moment, and
  // the first has to be removed as a separate step.
  EXPECT_FALSE(hook->exists(p(t, "src")));
}

INSTANTIATE_TEST_SUITE_P(Modes, Placement,
                         ::testing::Values(PlaceCase{PlaceMode::Move, "move"}, PlaceCase{PlaceMode::Link, "link"},
                                           PlaceCase{PlaceMode::Placeholder, "placeholder"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Placement, APlaceholderTakenOverByAnotherWriterIsLeftAlone) {
  TempDir t;
  auto hook = os_file_hook();
  write_file(t.path / "src", "ours");
  // Another program writes into the placeholder right after it was made.
  auto crash = [&](::vantor::engine::CrashPoint) {
    write_file(t.path / "dst", "theirs");
    return false;
  };
  // The callback serves as a way in: it runs once the placeholder exists and before our content
  // takes its place. It returns false, so placement carries on and has to notice the change by
  // itself.
  auto r = hook->place_final(p(t, "src"), p(t, "dst"), PlaceMode::Placeholder, crash);
  EXPECT_EQ(r.kind, PlaceOutcome::Kind::Exists);
  EXPECT_EQ(read_file(t.path / "dst"), "theirs");
  EXPECT_EQ(read_file(t.path / "src"), "ours");

  // Replaced by a different (empty) file: the inode no longer matches.
  auto swap = [&](::vantor::engine::CrashPoint) {
    ::rename(p(t, "dst2").c_str(), p(t, "kept").c_str());  // kept, so its inode is not reused
    // This file is empty just like the placeholder, so a check of the length alone would take it
    // for ours. Only its identity tells them apart.
    write_file(t.path / "dst2", "");
    return false;
  };
  r = hook->place_final(p(t, "src"), p(t, "dst2"), PlaceMode::Placeholder, swap);
  EXPECT_EQ(r.kind, PlaceOutcome::Kind::Exists);
  EXPECT_EQ(read_file(t.path / "src"), "ours");
}

// Makes the calling thread's kernel refuse RENAME_EXCHANGE, as a file system without it
// does, and every rename that could replace a name; links and renameat2 with
// RENAME_NOREPLACE still work. False when seccomp filters are not available.
bool refuse_exchange_and_replacing_renames() {
  // The two numbers in each jump say how many instructions to skip on a match and on a mismatch.
  // Another architecture is let through at once, since call numbers differ there. rename and
  // renameat fail with EPERM, and calls other than renameat2 pass. For renameat2 the flags decide:
  // RENAME_EXCHANGE gives EINVAL, RENAME_NOREPLACE passes, and flags of 0 fall through to the last
  // line, EPERM.
  sock_filter f[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_rename, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4])),  // the flags' low word
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, RENAME_EXCHANGE, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, RENAME_NOREPLACE, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
  };
  // The length counts instructions, not bytes.
  sock_fprog prog{static_cast<unsigned short>(sizeof f / sizeof f[0]), f};
  // The kernel takes a filter from an unprivileged thread only after this flag is set, so it has
  // to come first.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  // With flags of 0 the filter binds the calling thread alone. It cannot be taken off again, so
  // call this only on a thread that is about to end.
  return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
}

// Without an atomic exchange the placeholder is given up and the name taken back by a
// route that fails on a taken name: a plain rename is never used.
TEST(Placement, WithoutAnExchangeThePlaceholderIsNeverReplacedByAPlainRename) {
  TempDir t;
  auto hook = os_file_hook();
  write_file(t.path / "src", "ours");
  write_file(t.path / "taken", "user's");
  bool filtered = false;
  PlaceOutcome placed, refused;
  // A thread of its own, because the filter lasts as long as the thread does; on the main thread
  // it would break the renames of every later test.
  std::thread worker([&] {
    filtered = refuse_exchange_and_replacing_renames();
    if (!filtered) return;
    // The taken name comes first: a refusal leaves "src" in place for the second call, whereas a
    // successful placement uses it up.
    refused = hook->place_final(p(t, "src"), p(t, "taken"), PlaceMode::Placeholder, nullptr);
    placed = hook->place_final(p(t, "src"), p(t, "free"), PlaceMode::Placeholder, nullptr);
  });
  // The outcomes are read only after the join, which makes the worker's writes visible here. The
  // skip also has to wait until now, as GTEST_SKIP returns only from the function it stands in.
  worker.join();
  if (!filtered) GTEST_SKIP() << "seccomp filters are not available here";
  EXPECT_EQ(refused.kind, PlaceOutcome::Kind::Exists);
  EXPECT_EQ(read_file(t.path / "taken"), "user's");
  ASSERT_EQ(placed.kind, PlaceOutcome::Kind::Placed) << placed.error.text();
  EXPECT_EQ(read_file(t.path / "free"), "ours");
  EXPECT_FALSE(hook->exists(p(t, "src")));
}

TEST(Placement, StopsAtTheLinkAndPlaceholderCrashPoints) {
  TempDir t;
  auto hook = os_file_hook();
  write_file(t.path / "src", "x");
  // Stops at whichever point asks first, so each call below ends at the earliest crash point of
  // its mode.
  auto stop = [](::vantor::engine::CrashPoint) { return true; };
  auto r = hook->place_final(p(t, "src"), p(t, "a"), PlaceMode::Link, stop);
  EXPECT_EQ(r.kind, PlaceOutcome::Kind::Stopped);
  EXPECT_EQ(r.point, ::vantor::engine::CrashPoint::PromotionAfterLink);
  // The stop falls between making the link and removing the old name, so both names lead to the
  // file. Cleanup after a real crash must expect this state.
  EXPECT_TRUE(hook->exists(p(t, "src")));
  EXPECT_TRUE(hook->exists(p(t, "a")));
  r = hook->place_final(p(t, "src"), p(t, "b"), PlaceMode::Placeholder, stop);
  EXPECT_EQ(r.point, ::vantor::engine::CrashPoint::PromotionAfterPlaceholder);
  // Here the name is claimed but still empty, and the content is only under "src". A zero-length
  // file at the destination may thus be an unfinished placement.
  EXPECT_EQ(hook->metadata(p(t, "b"))->len, 0u);
}

TEST(Placement, ARaceForTheNameHasOneWinnerAndNothingIsReplaced) {
  // Another process creates the destination (O_EXCL) while we place: exactly one of the
  // two gets the name, and the loser's content is never written over the winner's.
  for (int round = 0; round < 50; ++round) {
    // A fresh folder for each round, so no earlier winner already holds the name.
    TempDir t;
    auto hook = os_file_hook();
    write_file(t.path / "src", "ours");
    const auto dst = p(t, "dst");
    bool they_won = false;
    std::thread other([&] {
      // O_EXCL makes the kernel decide: the open succeeds only if the name did not exist, so a
      // failure here means place_final came first.
      const int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (fd < 0) return;
      they_won = ::write(fd, "theirs", 6) == 6;
      ::close(fd);
    });
    // Even rounds use Link and odd rounds Move, 25 of each. The scheduler decides who wins, hence
    // the many rounds.
    auto r = hook->place_final(p(t, "src"), dst, round % 2 ? PlaceMode::Move : PlaceMode::Link, nullptr);
    // Joining first makes they_won final and the other side's write complete before either is
    // looked at.
    other.join();
    if (they_won) {
      EXPECT_EQ(r.kind, PlaceOutcome::Kind::Exists);
      EXPECT_EQ(read_file(dst), "theirs");
      EXPECT_EQ(read_file(t.path / "src"), "ours");
    } else {
      EXPECT_EQ(r.kind, PlaceOutcome::Kind::Placed);
      EXPECT_EQ(read_file(dst), "ours");
    }
  }
}

TEST(Placement, AnotherFileSystemIsReportedForACopy) {
  // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X's.
  char tmpl[] = "/dev/shm/xfer-test-XXXXXX";
  if (!::mkdtemp(tmpl)) GTEST_SKIP() << "no /dev/shm";
  const std::filesystem::path other(tmpl);
  TempDir t;
  struct stat a {}, b {};
  ::stat(t.path.c_str(), &a);
  ::stat(other.c_str(), &b);
  // Two folders on one device would simply allow the move, so there would be nothing to test. The
  // skip returns at once, so the folder is removed before it.
  if (a.st_dev == b.st_dev) {
    std::filesystem::remove_all(other);
    GTEST_SKIP() << "/tmp and /dev/shm are one file system here";
  }
  write_file(t.path / "src", "x");
  // The hook only reports the other volume and does not copy by itself; making the copy is left to
  // the caller.
  auto r = os_file_hook()->place_final(p(t, "src"), (other / "dst").string(), PlaceMode::Move, nullptr);
  EXPECT_EQ(r.kind, PlaceOutcome::Kind::OtherVolume);
  std::filesystem::remove_all(other);
}

}  // namespace
}  // namespace vantor::transfer::fs
