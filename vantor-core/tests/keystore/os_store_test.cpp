/*
 * Checks how OsKeyStore turns secrets into stored text and platform errors into state errors, and
 * how select_key_store picks and probes a store. Both run over FakePlatform, so a test plants
 * values or failures in its fields, makes a call, and then looks at the result and at the map. The
 * selection tests pass a factory instead of a store, which lets them count its calls, block it,
 * return null or throw.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>
#include <thread>

#include "keyfile/keyfile.hpp"
#include "keystore/fake_platform.hpp"
#include "keystore/memory_store.hpp"
#include "keystore_os/os_store.hpp"
#include "state/temp_dir.hpp"
#include "util/log.hpp"

namespace vantor::keystore_os {
namespace {

using keystore::Entry;
using state::StateErrc;
using testing::FakePlatform;
using testing::same;
using testing::secret_of;
using testing::TempDir;
using PE = PlatformError;

// Each byte 0x11 is written as the two characters "11", so 32 bytes give 64 ones.
const std::string ELEVENS(64, '1');  // the text of secret_of(0x11)

struct OsStoreTest : ::testing::Test {
  // Declared before store, whose initializer uses it; the test and the store share this one
  // object.
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  OsKeyStore store{platform};
};

TEST_F(OsStoreTest, LoadJudgesTheStoredText) {
  struct Case { const char* name; std::optional<std::string> value; bool ok; };
  const Case cases[] = {
      {"lower-case hex", std::string(62, 'a') + "0f", true},
      {"absent", std::nullopt, true},
      {"an upper-case digit", std::string(63, 'a') + "F", false},
      {"63 characters", std::string(63, 'a'), false},
      {"65 characters", std::string(65, 'a'), false},
      {"empty", std::string(), false},
      {"not hex", std::string(63, 'a') + "g", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform->values.clear();
    if (c.value) platform->values["identity"] = *c.value;
    auto r = store.load(Entry::identity);
    if (!c.ok) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), StateErrc::EntryMalformed);
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->has_value(), c.value.has_value());
    if (*r) {
      // The text is 62 times 'a' and then "0f": bytes 0 to 30 decode to 0xaa and byte 31 to 0x0f.
      EXPECT_EQ((**r).reveal()[0], 0xaa);
      EXPECT_EQ((**r).reveal()[31], 0x0f);
    }
  }
}

TEST_F(OsStoreTest, PlatformFailuresOnLoad) {
  struct Case { PE error; StateErrc code; std::string text; };
  const Case cases[] = {
      {{PE::Kind::no_storage, "no session bus"}, StateErrc::KeyStoreUnreachable,
       "OS key store unreachable: Couldn't access platform storage: no session bus"},
      {{PE::Kind::failure, "prompt dismissed"}, StateErrc::KeyStoreUnreachable,
       "OS key store unreachable: Platform failure: prompt dismissed"},
      {{PE::Kind::malformed, "several items match"}, StateErrc::EntryMalformed,
       "key store entry is malformed (repair it, or run `brindlex reset`)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The switch stays set after a load, so each round has to overwrite it with its own error.
    platform->read_error = c.error;
    auto r = store.load(Entry::state_key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().fmt(), c.text);
  }
}

TEST_F(OsStoreTest, EntriesAndStoredText) {
  ASSERT_TRUE(store.create_both(secret_of(0x11), secret_of(0xab)));
  EXPECT_EQ(platform->values["identity"], ELEVENS);
  std::string abs;
  for (int i = 0; i < 32; ++i) abs += "ab";
  EXPECT_EQ(platform->values["state-key"], abs);
  ASSERT_GE(platform->seen.size(), 2u);
  // Positions in seen pin the order of the writes: identity first, then the state key. The undo
  // test below depends on that order.
  EXPECT_EQ(platform->seen[0].service, "me.brindlex");
  EXPECT_EQ(platform->seen[0].user, "identity");
  EXPECT_EQ(platform->seen[0].target, "brindlex/identity");
  EXPECT_EQ(platform->seen[1].user, "state-key");
  EXPECT_EQ(platform->seen[1].target, "brindlex/state-key");
  auto back = store.load(Entry::identity);
  ASSERT_TRUE(back && *back);
  EXPECT_TRUE(same(**back, secret_of(0x11)));
}

TEST_F(OsStoreTest, CreateBothUndoesTheIdentityWhenTheSecondWriteFails) {
  platform->write_error = PE{PE::Kind::failure, "disk full"};
  // Only the second write fails, and remove_error is unset, so removing the identity again can
  // succeed.
  platform->write_error_user = "state-key";
  auto r = store.create_both(secret_of(1), secret_of(2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fmt(), "OS key store unreachable: Platform failure: disk full");
  // An empty map shows that the identity, already written by then, was taken back rather than left
  // without its state key.
  EXPECT_TRUE(platform->values.empty());
}

TEST_F(OsStoreTest, CreateOneRefusesAPresentEntry) {
  platform->values["identity"] = ELEVENS;
  auto r = store.create_one(Entry::identity, secret_of(2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), StateErrc::KeyStoreInconsistent);
  // The refusal must also leave the old value in place; an overwrite would have stored the text of
  // secret_of(2).
  EXPECT_EQ(platform->values["identity"], ELEVENS);
  ASSERT_TRUE(store.create_one(Entry::state_key, secret_of(0x11)));
  EXPECT_EQ(platform->values["state-key"], ELEVENS);
}

TEST_F(OsStoreTest, DeleteAllAndReplace) {
  ASSERT_TRUE(store.delete_all());  // nothing there
  ASSERT_TRUE(store.replace_state_key(secret_of(0x11)));  // creates
  EXPECT_EQ(platform->values["state-key"], ELEVENS);
  platform->values["identity"] = ELEVENS;
  platform->remove_error = PE{PE::Kind::failure, "locked"};
  // Identity is removed first, so a failure there must keep the state key from being tried at all.
  platform->remove_error_user = "identity";
  EXPECT_FALSE(store.delete_all());
  EXPECT_EQ(platform->values.count("state-key"), 1u);  // stops at the first failure
  platform->remove_error.reset();
  ASSERT_TRUE(store.delete_all());
  EXPECT_TRUE(platform->values.empty());
}

// Selection

struct SelectTest : ::testing::Test {
  TempDir t;
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  int factory_calls = 0;
  // Reads platform through this when it is called, so values and errors that a test sets before
  // select are what the probe meets.
  CredentialFactory factory = [this] {
    ++factory_calls;
    return platform;
  };
  Result<keystore::KeyStorePtr, state::StateError> select(config::KeyStoreKind kind,
                                                           std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return select_key_store(kind, t.path, factory, limit);
  }
};

TEST_F(SelectTest, FileKindTouchesNothing) {
  std::vector<std::string> stores;
  // The callback appends to stores by reference, so stores is declared first and outlives the
  // observer.
  log::Observer obs([&](const log::Record& r) {
    if (r.message == "key store selected") stores.push_back(r.fields.at(0).second);
  });
  auto r = select(config::KeyStoreKind::file);
  ASSERT_TRUE(r);
  EXPECT_FALSE((*r)->is_os_store());
  EXPECT_EQ(factory_calls, 0);
  // The cast gives null for any other store type, which the assertion catches before path is used.
  auto* file = dynamic_cast<keyfile::FileKeyStore*>(r->get());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->path(), t.path / "keys.cbor");
  ASSERT_EQ(stores.size(), 1u);
  EXPECT_EQ(stores[0], "file");
}

TEST_F(SelectTest, OsStoreWithOrWithoutIdentity) {
  auto r = select(config::KeyStoreKind::os);
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r)->is_os_store());
  // The first select ran with an empty map, so a missing identity is no failure; this one finds a
  // valid entry.
  platform->values["identity"] = ELEVENS;
  EXPECT_TRUE(select(config::KeyStoreKind::os));
}

TEST_F(SelectTest, ProbeFailures) {
  platform->values["identity"] = "ZZ";
  auto malformed = select(config::KeyStoreKind::os);
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().code(), StateErrc::EntryMalformed);

  // The fake checks read_error before it looks up the value, so the malformed "ZZ" still in the
  // map no longer decides the result.
  platform->read_error = PE{PE::Kind::no_storage, "no bus"};
  auto headless = select(config::KeyStoreKind::os);
  ASSERT_FALSE(headless);
  EXPECT_EQ(headless.error().fmt(), "OS key store unreachable: Couldn't access platform storage: no bus; for "
                                    "headless use set BRINDLEX_KEY_STORE=file");
  // The platform error stays the same; only the presence of state.db changes the advice at the end
  // of the message.
  testing::write_file(t.path / "state.db", "x");
  auto session = select(config::KeyStoreKind::os);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().fmt(), "OS key store unreachable: Couldn't access platform storage: no bus; start "
                                   "inside the user's session");
}

TEST_F(SelectTest, ProbeThatNeverAnswers) {
  auto gate = std::make_shared<std::promise<void>>();
  // A shared future lets the workers of both rounds wait on the same gate, and the lambda holds
  // its own copy.
  auto opened = gate->get_future().share();
  factory = [opened]() -> CredentialStorePtr {
    opened.wait();  // hangs until the test ends
    return std::make_shared<FakePlatform>();
  };
  for (bool with_db : {false, true}) {
    if (with_db) testing::write_file(t.path / "state.db", "x");
    auto r = select(config::KeyStoreKind::os, std::chrono::milliseconds(50));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), StateErrc::KeyStoreUnreachable);
    // The wording is fixed: it names 5 seconds although this call was given 50 milliseconds.
    EXPECT_EQ(r.error().text_payload(), with_db ? "no answer within 5 seconds; start inside the user's session"
                                                : "no answer within 5 seconds; for headless use set "
                                                  "BRINDLEX_KEY_STORE=file");
  }
  // Releases the workers that both rounds left waiting in the factory.
  gate->set_value();
}

TEST_F(SelectTest, FactoryWithoutAStoreIsUnreachable) {
  // A null store is reported like a platform without storage, with the same headless advice,
  // instead of being dereferenced.
  factory = []() -> CredentialStorePtr { return nullptr; };
  auto r = select(config::KeyStoreKind::os);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), StateErrc::KeyStoreUnreachable);
  EXPECT_EQ(r.error().text_payload(),
            "Couldn't access platform storage: no credential store; for headless use set BRINDLEX_KEY_STORE=file");
}

TEST_F(SelectTest, ProbeThatThrowsIsNoAnswer) {
  factory = []() -> CredentialStorePtr { throw std::runtime_error("library failure"); };
  const auto start = std::chrono::steady_clock::now();
  // The limit of 60 seconds lies well above the 30 second bound below, so waiting it out fails the
  // test while a slow machine still passes.
  auto r = select(config::KeyStoreKind::os, std::chrono::seconds(60));
  // A worker that died is no answer at once, not after the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text_payload(), "no answer within 5 seconds; for headless use set BRINDLEX_KEY_STORE=file");
}

}  // namespace
}  // namespace vantor::keystore_os
