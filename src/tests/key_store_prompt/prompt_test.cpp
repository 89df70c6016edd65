// The first start on a fresh desktop account: the system keyring asks for a password
// for a new keyring (a Secret Service of our own on a private bus, whose first write
// answers with a prompt that waits for the test). The start gives up after its limit;
// the page says the store is waiting in another window; whatever the person does next,
// no key of this device is left in a store that was not chosen.
#include <stdlib.h>

#include "engine_bridge/support.hpp"
#include "keystore_prompt/fake_secret_service.hpp"
#include "session_bus.hpp"

namespace brindlex::engine_bridge::testing {
namespace {

using vantor::testing::FakeSecretService;

template <class T>
T run(vantor::rt::Runtime& r, boost::asio::awaitable<T> task) {
  return vantor::rt::block_on(r, std::move(task));
}

// One private bus for the process: GLib keeps the session bus it first found.
const std::string& private_bus() {
  static vantor::testing::PrivateSessionBus bus;
  static const std::string why = bus.start();
  return why;
}

struct PromptingStart : ::testing::Test {
  void SetUp() override {
    if (!private_bus().empty()) GTEST_SKIP() << "no private bus: " << private_bus();
    ASSERT_EQ(service.start(), "");
    env.set("BRINDLEX_KEY_STORE", std::nullopt);  // config.toml names no store either
    sink = std::make_shared<RecordingSink>();
    host = spawn_host(rt, env.host_config(), sink);
    ASSERT_TRUE(sink->wait_state([](const ev::EngineSnapshot& s) { return s.phase == ev::Phase::failed; }));
    failure = *host.bridge->snapshot().failure;
  }
  void TearDown() override {
    if (host.bridge) run(rt, host.bridge->shutdown());
  }
  std::size_t stored() {
    return service.with([](FakeSecretService& s) { return s.items.size(); });
  }

  FakeSecretService service;
  BridgeEnv env;
  vantor::rt::Runtime rt{2, 2};
  std::shared_ptr<RecordingSink> sink;
  HostHandle host;
  ev::StartFailure failure;
};

TEST_F(PromptingStart, TheKeyFileChosenMeanwhileDismissesThePrompt) {
  EXPECT_EQ(failure.kind, ev::FailureKind::key_store_unreachable);
  EXPECT_EQ(failure.key_store_wait, std::optional(ev::KeyStoreWait::prompting));
  ASSERT_TRUE(failure.key_file_offered);
  EXPECT_TRUE(service.with([](FakeSecretService& s) { return s.prompt_open; }));

  auto chosen = run(rt, host.bridge->use_key_file());
  ASSERT_TRUE(chosen && *chosen);
  ASSERT_TRUE(sink->wait_state(running_embedded));
  EXPECT_TRUE(service.wait_for([](FakeSecretService& s) { return s.dismissed == 1 && !s.prompt_open; }));
  service.complete_prompt();  // too late: nothing waits for it
  EXPECT_EQ(stored(), 0u);
  EXPECT_TRUE(fs::exists(env.state_dir() / "keys.cbor"));
}

TEST_F(PromptingStart, AnsweredLateThenTriedAgainTheStoreIsUsed) {
  ASSERT_EQ(failure.key_store_wait, std::optional(ev::KeyStoreWait::prompting));
  service.complete_prompt();
  // What landed after the start gave up is taken back; the keyring now exists.
  EXPECT_TRUE(service.wait_for([](FakeSecretService& s) { return s.deletes == 2 && s.items.empty(); }));
  host.bridge->retry();
  ASSERT_TRUE(sink->wait_state(running_embedded));
  EXPECT_EQ(stored(), 2u);
  EXPECT_FALSE(fs::exists(env.state_dir() / "keys.cbor"));
  EXPECT_EQ(service.with([](FakeSecretService& s) { return s.prompts; }), 1);
}

// The person answers the prompt well within the limit, but the store's next write is still
// on its way when the limit passes (1 of 9 runs did so by chance): the page must say the
// prompt was answered, so that Try again goes on, not that the store never answered.
TEST(PromptAnsweredBeforeTheLimit, TheFailureSaysAnsweredAndTryAgainGoesOn) {
  if (!private_bus().empty()) GTEST_SKIP() << "no private bus: " << private_bus();
  FakeSecretService service;
  ASSERT_EQ(service.start(), "");
  service.with([](FakeSecretService& s) { return s.hold_writes = true; });
  BridgeEnv env;
  env.set("BRINDLEX_KEY_STORE", std::nullopt);
  vantor::rt::Runtime rt{2, 2};
  auto sink = std::make_shared<RecordingSink>();
  auto host = spawn_host(rt, env.host_config(), sink);
  ASSERT_TRUE(service.wait_for([](FakeSecretService& s) { return s.prompt_open; }));
  service.complete_prompt();
  // The first key is made with the prompt's answer; the second one's write waits.
  ASSERT_TRUE(service.wait_for([](FakeSecretService& s) { return s.writes_held == 1; }));
  ASSERT_TRUE(sink->wait_state([](const ev::EngineSnapshot& s) { return s.phase == ev::Phase::failed; }));
  const auto failure = *host.bridge->snapshot().failure;
  EXPECT_EQ(failure.kind, ev::FailureKind::key_store_unreachable);
  EXPECT_EQ(failure.key_store_wait, std::optional(ev::KeyStoreWait::answered));

  service.release_writes();
  // The late write lands and is taken back with the first; Try again then keeps the keys.
  EXPECT_TRUE(service.wait_for([](FakeSecretService& s) { return s.deletes == 2 && s.items.empty(); }));
  host.bridge->retry();
  ASSERT_TRUE(sink->wait_state(running_embedded));
  EXPECT_EQ(service.with([](FakeSecretService& s) { return s.items.size(); }), 2u);
  EXPECT_EQ(service.with([](FakeSecretService& s) { return s.prompts; }), 1);
  run(rt, host.bridge->shutdown());
}

}  // namespace
}  // namespace brindlex::engine_bridge::testing
