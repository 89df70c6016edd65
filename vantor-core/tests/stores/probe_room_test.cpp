// The probe that says state.db takes writes again: on a full disk it is refused even
// where a rewrite of a row still commits into log pages that are already there.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "state/temp_dir.hpp"
#include "store/meta.hpp"
#include "store/sqlite.hpp"

namespace vantor::testing {
namespace {

namespace fs = std::filesystem;

bool fill(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(16 * 1024, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  ::fsync(fd);
  ::close(fd);
  return true;
}

void probe_on_a_full_disk(std::string& skipped) {
  TempDir tmp;
  const fs::path dir = tmp.path / "state";
  fs::create_directories(dir);
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0) {
    skipped = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    return;
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{dir};
  {
    auto c = store::Connection::open((dir / "state.db").string(), store::OpenMode::read_write_create);
    ASSERT_TRUE(c) << c.error().fmt();
    ASSERT_TRUE(c->exec_batch("PRAGMA journal_mode = WAL; PRAGMA journal_size_limit = -1;"
                              "CREATE TABLE meta (key TEXT PRIMARY KEY, value ANY) STRICT;"
                              "INSERT INTO meta VALUES ('state_key_check', x'00112233')"));
    // A log that has already held a few commits: a rewrite reuses its pages.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(store::probe_room(*c));
    // Checkpointed: the next commit starts the log again at its first page.
    ASSERT_TRUE(c->exec_batch("PRAGMA wal_checkpoint(PASSIVE)"));
    const fs::path filler = dir / "filler";
    ASSERT_TRUE(fill(filler));
    ASSERT_TRUE(c->exec_batch("UPDATE meta SET value = value WHERE key = 'state_key_check'"))
        << "the disk refused even a rewrite: this test shows nothing here";
    auto full = store::probe_room(*c);
    ASSERT_FALSE(full) << "the probe said state.db takes writes on a full disk";
    const auto* db = full.error().db_error();
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->write_refused());
    EXPECT_FALSE(fs::exists(dir / "state.db-room"));
    fs::remove(filler);
    EXPECT_TRUE(store::probe_room(*c));
    EXPECT_FALSE(fs::exists(dir / "state.db-room"));
  }
}

TEST(ProbeRoom, IsRefusedOnAFullDiskWhereARewriteStillCommits) {
  std::string skipped;
  std::thread body([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      skipped = std::string("no private mount namespace: ") + std::strerror(errno);
      return;
    }
    probe_on_a_full_disk(skipped);
  });
  body.join();
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace vantor::testing
