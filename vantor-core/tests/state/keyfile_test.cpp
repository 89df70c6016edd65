/*
 * Tests the key file store on real files: the exact bytes and mode it writes, what it refuses to
 * read, and how it creates, replaces and deletes without harming an existing file. New content
 * goes to keys.cbor.tmp first and then takes the place of keys.cbor, so many tests look at both
 * paths. template_image builds the expected bytes independently of the encoder. The last test
 * covers the file removal helpers.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "fsutil/remove.hpp"
#include "keyfile/keyfile.hpp"
#include "keystore/memory_store.hpp"
#include "state/temp_dir.hpp"
#include "util/encoding.hpp"

namespace vantor::keyfile {
namespace {

using state::StateErrc;
using testing::mode_of;
using testing::read_file;
using testing::same;
using testing::secret_of;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// Builds the expected 73 bytes: 6 of prefix, the identity at 6 to 37, 3 fixed bytes at 38 to 40,
// and the state key at 41 to 72. Each secret is one byte repeated 32 times, so tests can tell the
// two apart by value.
std::string template_image(std::uint8_t id, std::uint8_t sk) {
  std::string s = "\xA3\x01\x01\x02\x58\x20";
  s += std::string(32, static_cast<char>(id));
  s += "\x03\x58\x20";
  s += std::string(32, static_cast<char>(sk));
  return s;
}

struct KeyFileTest : ::testing::Test {
  // Members are built in this order, and the paths and the store derive from the directory, so it
  // has to stay first.
  TempDir t;
  fs::path path = t.path / "keys.cbor";
  fs::path tmp = t.path / "keys.cbor.tmp";
  FileKeyStore store{path};
};

TEST_F(KeyFileTest, CreateWritesTheTemplatePrivately) {
  const mode_t old = ::umask(0);  // the mode must not depend on the umask
  // The umask belongs to the whole process, so the result is kept and the old mask restored before
  // any assertion can leave the test.
  auto r = store.create_both(secret_of(0x11), secret_of(0x22));
  ::umask(old);
  ASSERT_TRUE(r) << r.error().fmt();
  EXPECT_EQ(read_file(path), template_image(0x11, 0x22));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(fs::exists(tmp));

  auto id = store.load(keystore::Entry::identity);
  auto sk = store.load(keystore::Entry::state_key);
  ASSERT_TRUE(id && *id);
  ASSERT_TRUE(sk && *sk);
  EXPECT_TRUE(same(**id, secret_of(0x11)));
  EXPECT_TRUE(same(**sk, secret_of(0x22)));
  EXPECT_FALSE(store.is_os_store());
}

TEST_F(KeyFileTest, CreateRefusesAnExistingFile) {
  write_file(path, template_image(1, 2));
  // The secrets differ from those on disk, so an overwrite would show in the comparison below.
  auto r = store.create_both(secret_of(3), secret_of(4));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), StateErrc::KeyStoreInconsistent);
  EXPECT_EQ(read_file(path), template_image(1, 2));
  EXPECT_FALSE(fs::exists(tmp));
}

// A file system without rename flags (eCryptfs, FUSE): every flagged rename is refused
// with EINVAL. With `appear`, another writer's keys.cbor shows up just before.
bool appear_before_refusal = false;
int rename_without_flags(int od, const char* op, int nd, const char* np, unsigned flags) {
  // Renames without flags still work, so only the variant with flags is seen as unsupported.
  if (flags == 0) return ::renameat2(od, op, nd, np, 0);
  // Puts the other file in place after creation has begun but before the fallback, which must then
  // notice it and not replace it.
  if (appear_before_refusal) write_file(np, template_image(7, 7));
  errno = EINVAL;
  return -1;
}

TEST_F(KeyFileTest, CreateFallsBackToALinkWithoutRenameFlags) {
  struct Case {
    const char* name;
    bool appear;
    bool created;
  };
  const Case cases[] = {
      {"created through the link", false, true},
      {"a file that appeared meanwhile is kept", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FileKeyStore s{dir.path / "keys.cbor"};
    // The replacement is a plain function and cannot capture the case, so the choice travels
    // through this global.
    appear_before_refusal = c.appear;
    const RenameAt2 real = set_rename_for_tests(&rename_without_flags);
    auto r = s.create_both(secret_of(0x31), secret_of(0x32));
    // The real rename goes back before the assertions, since a failing ASSERT returns early and
    // would leave the refusing one for later tests.
    set_rename_for_tests(real);
    if (c.created) {
      ASSERT_TRUE(r) << r.error().fmt();
      EXPECT_EQ(read_file(s.path()), template_image(0x31, 0x32));
      EXPECT_EQ(mode_of(s.path()), 0600u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), StateErrc::KeyStoreInconsistent);
      EXPECT_EQ(read_file(s.path()), template_image(7, 7));
    }
    EXPECT_FALSE(fs::exists(dir.path / "keys.cbor.tmp"));
  }
}

TEST_F(KeyFileTest, StaleTemporaryIsReplaced) {
  // The leftover has other content and a wider mode, and neither may stop the new file from being
  // made.
  write_file(tmp, "left over from a crash", 0644);
  ASSERT_TRUE(store.create_both(secret_of(5), secret_of(6)));
  EXPECT_EQ(read_file(path), template_image(5, 6));
  EXPECT_FALSE(fs::exists(tmp));
}

TEST_F(KeyFileTest, ReadJudgesTheExactTemplate) {
  struct Case { const char* name; std::string content; };
  std::string v2 = template_image(1, 2);
  // Index 2 lies in the fixed prefix, so the length and both secrets stay valid and only this byte
  // is wrong.
  v2[2] = 0x02;
  std::vector<Case> cases = {
      {"72 bytes", template_image(1, 2).substr(0, 72)},
      {"74 bytes", template_image(1, 2) + std::string(1, '\0')},
      {"version 2", v2},
      {"empty", ""},
      {"128 bytes", template_image(1, 2) + std::string(55, 'x')},
      {"a large file", std::string(5000, 'x')},
  };
  // Offsets 38, 39 and 40 are the fixed bytes between the secrets (6 + 32 = 38). Flipping one bit
  // in each proves that all three are compared, not just the prefix and the length.
  for (std::size_t at : {38u, 39u, 40u}) {
    std::string s = template_image(1, 2);
    s[at] ^= 0x01;
    cases.push_back({"middle byte changed", s});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.content);
    auto r = read(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), StateErrc::EntryMalformed);
  }
  // 0xA3 and 0x58 also occur among the fixed bytes, so a reader that searched for them instead of
  // using offsets would go astray.
  write_file(path, template_image(0xA3, 0x58));  // secrets may look like anything
  auto ok = read(path);
  ASSERT_TRUE(ok && *ok);
  EXPECT_TRUE(same((*ok)->identity, secret_of(0xA3)));
}

TEST_F(KeyFileTest, MissingFileIsNoSecret) {
  auto r = read(path);
  // Two levels: the read succeeds, but the optional inside is empty. Absence is not an error here;
  // the caller decides what it means.
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  auto id = store.load(keystore::Entry::identity);
  ASSERT_TRUE(id);
  EXPECT_FALSE(*id);
}

TEST_F(KeyFileTest, RefusesFilesOthersCouldReach) {
  // The content is valid, so only the group's read permission can cause the refusal.
  write_file(path, template_image(1, 2), 0640);
  auto open = read(path);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().code(), StateErrc::KeyFileTooOpen);
  EXPECT_EQ(open.error().fmt().rfind("keys.cbor has permissions that are too open", 0), 0u);

  fs::remove(path);
  // The target is well formed and private, so the refusal comes from the path being a symbolic
  // link.
  write_file(t.path / "real", template_image(1, 2), 0600);
  fs::create_symlink(t.path / "real", path);
  auto link = read(path);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().code(), StateErrc::KeyFileTooOpen);
}

TEST_F(KeyFileTest, ReplaceStateKeyKeepsTheIdentity) {
  // With no file there is no identity to keep, so replacing fails and does not create one.
  auto missing = store.replace_state_key(secret_of(9));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), StateErrc::EntryMissing);

  ASSERT_TRUE(store.create_both(secret_of(1), secret_of(2)));
  const std::string before = read_file(path);
  ASSERT_TRUE(store.replace_state_key(secret_of(7)));
  const std::string after = read_file(path);
  // The first 41 bytes are the prefix, identity and middle bytes (6 + 32 + 3); only the 32 after
  // them may change.
  EXPECT_EQ(after.substr(0, 41), before.substr(0, 41));
  EXPECT_EQ(after.substr(41), std::string(32, '\x07'));
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST_F(KeyFileTest, SimulatedCrashLeavesTheOldFileAndACompleteTemporary) {
  ASSERT_TRUE(store.create_both(secret_of(1), secret_of(2)));
  const Image image = encode(secret_of(1), secret_of(8));
  // The callback returns true to stop the write once the temporary is complete but before it
  // replaces the key file. State key 8 in the temporary against 2 in the old file shows which is
  // which.
  auto r = write_atomic(path, image, [] { return true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fmt(), "I/O error: simulated crash");
  EXPECT_EQ(read_file(path), template_image(1, 2));
  EXPECT_EQ(read_file(tmp), template_image(1, 8));
  EXPECT_EQ(mode_of(tmp), 0600u);
}

TEST_F(KeyFileTest, CreateOneIsAlwaysRefused) {
  // No file exists yet, so the refusal does not depend on one being in the way, and it must not
  // leave one behind.
  auto r = store.create_one(keystore::Entry::state_key, secret_of(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), StateErrc::KeyStoreInconsistent);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(KeyFileTest, DeleteAll) {
  ASSERT_TRUE(store.delete_all());  // nothing there
  ASSERT_TRUE(store.create_both(secret_of(1), secret_of(2)));
  // A leftover temporary can hold secrets too, so deletion must cover it as well as the key file.
  write_file(tmp, "x");
  ASSERT_TRUE(store.delete_all());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(tmp));

  fs::create_directory(tmp);  // not ours to remove
  ASSERT_TRUE(store.delete_all());
  EXPECT_TRUE(fs::is_directory(tmp));
}

TEST_F(KeyFileTest, PathWithoutDirectoryIsMalformed) {
  // A bare file name has no directory part, and both creating and deleting must refuse it.
  FileKeyStore bare{"keys.cbor"};
  auto r = bare.create_both(secret_of(1), secret_of(2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), StateErrc::EntryMalformed);
  EXPECT_EQ(bare.delete_all().error().code(), StateErrc::EntryMalformed);
}

TEST(RemoveFile, MissingIsRemovedAndRefusalIsFinal) {
  TempDir t;
  // Removing something absent counts as success, so cleanup can be repeated.
  EXPECT_TRUE(fsutil::remove_file(t.path / "absent"));
  EXPECT_TRUE(fsutil::remove_file_if_present(t.path / "absent"));
  write_file(t.path / "f", "x");
  EXPECT_TRUE(fsutil::remove_file_if_present(t.path / "f"));
  EXPECT_FALSE(fs::exists(t.path / "f"));
  // A dangling link is removed itself.
  fs::create_symlink(t.path / "nowhere", t.path / "link");
  EXPECT_TRUE(fsutil::remove_file_if_present(t.path / "link"));
  // is_symlink looks at the link itself; exists would follow it to the missing target and be false
  // even if the link were still there.
  EXPECT_FALSE(fs::is_symlink(t.path / "link"));
  fs::create_directory(t.path / "d");
  // A directory is refused with an error, unlike an absent path.
  auto r = fsutil::remove_file_if_present(t.path / "d");
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace vantor::keyfile
