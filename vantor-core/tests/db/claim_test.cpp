// Claiming the state directory: all or nothing, and one engine at a time, also across
// processes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "db_fixture.hpp"
#include "keystore/memory_store.hpp"
#include "state/claim.hpp"

namespace vantor::testing {
namespace {

namespace fs = std::filesystem;
using state::ClaimStage;
using state::StateErrc;

// Tries the lock from a child process: 0 taken, 1 Locked, 2 another failure.
int claim_in_child(const fs::path& dir) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child leaves through _exit, so it runs neither gtest's exit handlers nor the destructors
    // of objects copied from the parent.
    auto lock = state::lock_engine_file(dir);
    ::_exit(lock ? 0 : (lock.error().code() == StateErrc::Locked ? 1 : 2));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, which matches none of the codes above and so fails the
  // caller's comparison.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Claim, CreatesMissingParentsAndANewDevice) {
  TempDir root;
  const auto dir = root.path / "a" / "b" / "state";
  MemoryStore keys;
  auto claim = state::open_state_dir(dir, keys);
  ASSERT_TRUE(claim) << claim.error().error.fmt();
  // The store starts empty, so the claim has to create the keys, and does so once. The two checks
  // on the key below show that the claim and the open database both hold the key that the store
  // kept.
  EXPECT_EQ(keys.creates_both, 1);
  EXPECT_TRUE(claim->lock.held());
  EXPECT_TRUE(same(*keys.state_key, claim->keys.state_key));
  EXPECT_EQ(claim->database.key()[0], keys.state_key->reveal()[0]);
  EXPECT_EQ(file_mode(dir / "engine.lock"), 0600u);
  EXPECT_EQ(file_mode(dir), 0700u);
}

TEST(Claim, SecondClaimIsLockedHereAndInAnotherProcess) {
  DbDir dir;
  MemoryStore keys;
  auto first = state::open_state_dir(dir.path(), keys);
  ASSERT_TRUE(first);
  // Counted after the first claim, so the comparison below sees only what the second one asks for.
  const int loads = keys.loads;

  auto second = state::open_state_dir(dir.path(), keys);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().error.code(), StateErrc::Locked);
  // The lock is the first thing to fail here, before any key is loaded or the database opened.
  EXPECT_EQ(second.error().stage, ClaimStage::lock);
  EXPECT_EQ(keys.loads, loads);  // the key store was not asked
  EXPECT_EQ(claim_in_child(dir.path()), 1);

  // Close the database before the lock, as engine stop does; then the file is free.
  ASSERT_TRUE(state::open_in_memory(first->database));
  first->lock.unlock();
  EXPECT_EQ(claim_in_child(dir.path()), 0);
  // Unlocking leaves engine.lock on disk. Ownership is the lock held on the file, not its
  // presence, so the leftover file does not stop the third claim.
  EXPECT_TRUE(fs::exists(dir.path() / "engine.lock"));
  auto third = state::open_state_dir(dir.path(), keys);
  EXPECT_TRUE(third) << third.error().error.fmt();
}

// Each case prepares one failure that comes after the lock is taken, in its own directory and with
// its own key store. The failed claim is still in scope when the child tries the lock, so the lock
// must have been released by open_state_dir itself.
TEST(Claim, FailuresAfterTheLockReleaseIt) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&, MemoryStore&)> prepare;
    StateErrc want;
    ClaimStage stage;
  };
  const Case cases[] = {
      {"text file as state.db", [](const fs::path& d, MemoryStore&) { write_file(d / "state.db", std::string(200, 't')); },
       StateErrc::ForeignState, ClaimStage::state_db},
      {"key store unreachable", [](const fs::path&, MemoryStore& k) { k.load_error = state::StateError::key_store_unreachable("bus down"); },
       StateErrc::KeyStoreUnreachable, ClaimStage::key_store},
      {"random source fails", [](const fs::path&, MemoryStore& k) { k.load_error = state::StateError(StateErrc::RandomFailure); },
       StateErrc::RandomFailure, ClaimStage::random},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    DbDir dir;
    MemoryStore keys;
    k.prepare(dir.path(), keys);
    auto claim = state::open_state_dir(dir.path(), keys);
    ASSERT_FALSE(claim);
    EXPECT_EQ(claim.error().error.code(), k.want);
    EXPECT_EQ(claim.error().stage, k.stage);
    EXPECT_EQ(claim_in_child(dir.path()), 0);  // nothing is held any more
  }
}

TEST(Claim, WrongStateKeyIsExplainedByTheKeyFile) {
  DbDir dir;
  {
    // The block ends the first claim before the next ones start; otherwise they would fail with
    // Locked and never reach the key check.
    MemoryStore first;
    auto claim = state::open_state_dir(dir.path(), first);
    ASSERT_TRUE(claim);
  }
  MemoryStore file_store(false), os_store(true);
  for (auto* s : {&file_store, &os_store}) {
    s->identity = secret_of(1);
    s->state_key = secret_of(2);  // not the key state.db was made with
  }
  auto plain = state::open_state_dir(dir.path(), file_store);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().error.code(), StateErrc::StateKeyMismatch);
  EXPECT_EQ(plain.error().stage, ClaimStage::state_db);

  // The content "x" is no usable key file, yet the os_store claim below reports KeyFileNotSelected
  // in place of the plain mismatch: that the file exists is enough.
  write_file(dir.path() / "keys.cbor", "x");
  auto os = state::open_state_dir(dir.path(), os_store);
  ASSERT_FALSE(os);
  EXPECT_EQ(os.error().error.code(), StateErrc::KeyFileNotSelected);
  EXPECT_EQ(os.error().stage, ClaimStage::state_db);
}

}  // namespace
}  // namespace vantor::testing
