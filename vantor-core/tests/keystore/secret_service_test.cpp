// The OS key store against a real Secret Service (a private bus and keyring daemon).
#include <gtest/gtest.h>

#include <memory>

#include "keystore/device_keys.hpp"
#include "keystore/memory_store.hpp"
#include "keystore/session_keyring.hpp"
#include "keystore_os/os_store.hpp"
#include "keystore_os/timed.hpp"

namespace vantor::keystore_os {
namespace {

using keystore::Entry;
using state::StateErrc;
using testing::same;
using testing::secret_of;

// Runs OsKeyStore against one keyring daemon that all tests of the suite share. Starting it is
// slow and changes the process environment, so it happens once per suite, and SetUp empties the
// store to keep the tests independent.
class SecretServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keyring_ = new testing::SessionKeyring();
    // Empty means started; any other text becomes the skip message in SetUp.
    why_not_ = keyring_->start();
  }
  static void TearDownTestSuite() {
    delete keyring_;
    keyring_ = nullptr;
  }
  void SetUp() override {
    // The skip returns from SetUp, so delete_all is not tried without a keyring and the test body
    // does not run.
    if (!why_not_.empty()) GTEST_SKIP() << "no Secret Service could be started for the test: " << why_not_;
    ASSERT_TRUE(store_.delete_all());  // each test starts from an empty store
  }

  static inline testing::SessionKeyring* keyring_ = nullptr;
  static inline std::string why_not_;
  // Opened anew for each test when its fixture is built, which is after SetUpTestSuite has started
  // the bus and set the environment.
  CredentialStorePtr platform_ = open_secret_service();
  OsKeyStore store_{platform_};
};

TEST_F(SecretServiceTest, KeepsBothSecrets) {
  auto none = store_.load(Entry::identity);
  ASSERT_TRUE(none) << none.error().fmt();
  EXPECT_FALSE(*none);

  ASSERT_TRUE(store_.create_both(secret_of(0x11), secret_of(0x22)));
  auto id = store_.load(Entry::identity);
  auto sk = store_.load(Entry::state_key);
  ASSERT_TRUE(id && *id && sk && *sk);
  EXPECT_TRUE(same(**id, secret_of(0x11)));
  EXPECT_TRUE(same(**sk, secret_of(0x22)));

  // Stored as lower-case hex text, one item per secret.
  auto text = platform_->read(entry(Entry::identity));
  ASSERT_TRUE(text && *text);
  EXPECT_EQ(std::string(as_text((*text)->reveal())), std::string(64, '1'));

  auto again = store_.create_one(Entry::identity, secret_of(0x33));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), StateErrc::KeyStoreInconsistent);

  ASSERT_TRUE(store_.replace_state_key(secret_of(0x44)));
  sk = store_.load(Entry::state_key);
  EXPECT_TRUE(same(**sk, secret_of(0x44)));
  // Replacing the state key must not disturb the identity, which is a separate item in the same
  // keyring.
  id = store_.load(Entry::identity);
  EXPECT_TRUE(same(**id, secret_of(0x11)));

  ASSERT_TRUE(store_.delete_all());
  EXPECT_FALSE(*store_.load(Entry::identity));
  EXPECT_FALSE(*store_.load(Entry::state_key));
  // Deleting from an already empty store counts as success, which SetUp relies on before the first
  // test.
  EXPECT_TRUE(store_.delete_all());
}

TEST_F(SecretServiceTest, ReplaceCreatesAMissingStateKey) {
  ASSERT_TRUE(store_.replace_state_key(secret_of(5)));
  auto sk = store_.load(Entry::state_key);
  ASSERT_TRUE(sk && *sk);
  EXPECT_TRUE(same(**sk, secret_of(5)));
  EXPECT_FALSE(*store_.load(Entry::identity));
}

TEST_F(SecretServiceTest, MalformedItemStopsTheSelection) {
  // Written past OsKeyStore, which would store lower-case text. The length of 64 and the digits
  // are valid hex, so only the upper case makes the item malformed.
  ASSERT_TRUE(platform_->write(entry(Entry::identity), std::string(64, 'A')));
  auto r = store_.load(Entry::identity);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), StateErrc::EntryMalformed);

  testing::TempDir dir;
  // Selection probes the identity entry, so the same error surfaces here before any store is
  // handed out.
  auto sel = select_key_store(config::KeyStoreKind::os, dir.path);
  ASSERT_FALSE(sel);
  EXPECT_EQ(sel.error().code(), StateErrc::EntryMalformed);
}

TEST_F(SecretServiceTest, EngineStartThroughTheTimedStore) {
  testing::TempDir dir;
  auto selected = select_key_store(config::KeyStoreKind::os, dir.path);
  ASSERT_TRUE(selected) << selected.error().fmt();
  TimedKeyStore timed(*selected, ENGINE_KEY_STORE_LIMIT);
  std::vector<bool> reports;
  timed.set_observer(std::make_shared<const std::function<void(bool)>>([&](bool ok) { reports.push_back(ok); }));

  // The store is empty, so this call makes the keys and writes them; the next one has to read back
  // the same pair, not make a second.
  auto made = keystore::load_or_create_keys(timed, false);
  ASSERT_TRUE(made) << made.error().fmt();
  auto loaded = keystore::load_or_create_keys(timed, true);
  ASSERT_TRUE(loaded) << loaded.error().fmt();
  EXPECT_TRUE(same(made->identity_private, loaded->identity_private));
  EXPECT_TRUE(same(made->state_key, loaded->state_key));
  EXPECT_EQ(made->identity_public, loaded->identity_public);
  EXPECT_FALSE(reports.empty());
  // Every report has to be a success; the check above rules out passing with no reports at all.
  EXPECT_EQ(std::count(reports.begin(), reports.end(), false), 0);
}

}  // namespace
}  // namespace vantor::keystore_os
