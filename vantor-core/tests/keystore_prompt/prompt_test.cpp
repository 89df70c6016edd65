// The system key store behind a keyring that asks for a password first (a fresh
// desktop account): a Secret Service of our own on a private bus answers the first
// write with a prompt that waits for the test. A write the caller gave up on is taken
// back when it lands, or cancelled with its prompt when the start moves on.
#include <gtest/gtest.h>

#include "fake_secret_service.hpp"
#include "keystore_os/os_store.hpp"
#include "keystore_os/timed.hpp"
#include "session_bus.hpp"

namespace vantor::keystore_os {
namespace {

using keystore::Entry;
using state::StateErrc;
using testing::FakeSecretService;

constexpr auto LIMIT = std::chrono::seconds(1);

keystore::Secret secret_of(std::uint8_t b) {
  keystore::Secret s;
  for (auto& x : s.reveal_mut()) x = b;
  return s;
}

class KeyringPrompt : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bus_ = new testing::PrivateSessionBus();
    why_not_ = bus_->start();
  }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }
  void SetUp() override {
    if (!why_not_.empty()) GTEST_SKIP() << "no private bus: " << why_not_;
    service_ = std::make_unique<FakeSecretService>();
    ASSERT_EQ(service_->start(), "");
    // Nothing there yet, and the store answers a read at once.
    auto none = timed_.load(Entry::identity);
    ASSERT_TRUE(none) << none.error().fmt();
    EXPECT_FALSE(*none);
  }
  void TearDown() override {
    if (calls_) calls_->cancel_all(std::chrono::seconds(2));
    service_.reset();
  }
  // A new device's keys, given up after the limit while the prompt waits.
  void create_until_the_limit() {
    auto r = timed_.create_both(secret_of(1), secret_of(2));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), StateErrc::KeyStoreTimeout);
    ASSERT_TRUE(service_->wait_for([](FakeSecretService& s) { return s.prompt_open; }));
    EXPECT_TRUE(calls_->prompting());
  }

  static inline testing::PrivateSessionBus* bus_ = nullptr;
  static inline std::string why_not_;
  std::unique_ptr<FakeSecretService> service_;
  StoreCallsPtr calls_ = std::make_shared<StoreCalls>();
  TimedKeyStore timed_{std::make_shared<OsKeyStore>(open_secret_service(calls_)), LIMIT};
};

TEST_F(KeyringPrompt, KeysWrittenAfterTheCallerGaveUpAreRemoved) {
  create_until_the_limit();
  // The person answers the prompt afterwards: both keys land, and go again.
  service_->complete_prompt();
  EXPECT_TRUE(service_->wait_for([](FakeSecretService& s) { return s.deletes == 2 && s.items.empty(); }));
  EXPECT_FALSE(calls_->prompting());
  // The keyring exists now: a start tried again writes without a prompt, and keeps it.
  ASSERT_TRUE(timed_.create_both(secret_of(3), secret_of(4)));
  EXPECT_EQ(service_->with([](FakeSecretService& s) { return s.items.size(); }), 2u);
  auto id = timed_.load(Entry::identity);
  ASSERT_TRUE(id && *id);
  EXPECT_EQ((*id)->reveal()[0], 3);
}

TEST_F(KeyringPrompt, GivingUpTheCallsDismissesThePromptAndWritesNothing) {
  create_until_the_limit();
  calls_->cancel_all(std::chrono::seconds(2));
  EXPECT_TRUE(service_->wait_for([](FakeSecretService& s) { return s.dismissed == 1 && !s.prompt_open; }));
  EXPECT_FALSE(calls_->prompting());
  // Answering now is too late: nothing waits for it, and nothing is there.
  service_->complete_prompt();
  EXPECT_TRUE(service_->with([](FakeSecretService& s) { return s.items.empty(); }));
}

}  // namespace
}  // namespace vantor::keystore_os
