/*
 * Checks the pieces an engine start is put together from: the relay context with its TLS setup and
 * tables, the default hooks, and the options that replace a file hook or key store. Most checks
 * compare shared handles or watch them through weak pointers, since what matters is which object
 * is held and which is let go. MetaDb gives the hook tests a real database and a temporary
 * directory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "clock/timestamp.hpp"
#include "engine/relay/tables.hpp"
#include "engine/start.hpp"
#include "settings/settings_fixture.hpp"

namespace vantor::engine::start {
namespace {

using settings::testing::MetaDb;

TEST(RelayContext, BuildsWithTheBuiltInRootsAndEmptyTables) {
  auto ctx = relay_context({});
  ASSERT_TRUE(ctx) << ctx.error().fmt();
  EXPECT_TRUE(ctx->tls.config);
  EXPECT_TRUE(ctx->tls.connector);
  // Both pointers are checked first, because the next two lines dereference them.
  ASSERT_TRUE(ctx->listeners && ctx->statuses);
  EXPECT_TRUE(ctx->listeners->lock_ignoring_poison()->empty());
  EXPECT_TRUE(ctx->statuses->lock_ignoring_poison()->empty());
}

TEST(RelayContext, PassesTheTlsErrorOnUnchanged) {
  const std::vector<Bytes> roots{Bytes{0x30, 0x03, 0x02, 0x01, 0x00}};  // DER, but no certificate
  // The expected error comes from client_config with the same roots, so the test does not depend
  // on the wording of the TLS error.
  auto want = relay_client::tls::client_config(roots);
  ASSERT_FALSE(want);
  auto got = relay_context(roots);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, want.error().kind);
  EXPECT_EQ(got.error().text, want.error().text);
}

// Tells apart a substituted file hook from the OS one.
struct RefusingHook final : transfer::fs::ForwardingFileHook {
  // The base gets the OS hook to forward to, while the three overrides below refuse every path
  // with the same error.
  RefusingHook() : ForwardingFileHook(transfer::fs::os_file_hook()) {}
  Result<std::unique_ptr<transfer::fs::HookFile>, IoError> create_new(const std::filesystem::path&) override {
    return unexpected(IoError::with_message(IoKind::other, "refused"));
  }
  Result<std::unique_ptr<transfer::fs::HookFile>, IoError> open_read_write(const std::filesystem::path&) override {
    return unexpected(IoError::with_message(IoKind::other, "refused"));
  }
  Result<std::unique_ptr<transfer::fs::HookFile>, IoError> open_read(const std::filesystem::path&) override {
    return unexpected(IoError::with_message(IoKind::other, "refused"));
  }
};

TEST(DefaultHooks, HoldsTheGivenHandleSystemClockQuietHookOsFilesAndNewCounter) {
  MetaDb m;
  auto hooks = default_hooks(m.db);

  // The same database: a row written through one handle is read through the other.
  m.exec("INSERT INTO meta(key, value) VALUES ('probe', 7)");
  {
    // The inner block ends the statement and the lock before the test goes on.
    auto held = hooks.db.lock();
    ASSERT_TRUE(held);
    auto st = (*held)->connection.prepare("SELECT value FROM meta WHERE key = 'probe'");
    ASSERT_TRUE(st);
    auto row = st->step();
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(*st->column_int64(0), 7);
  }

  // Readings taken before and after bracket the three clock values, so a fixed clock or one in
  // another unit would fall outside.
  const auto before = clock::now_unix_ms();
  const std::uint64_t readings[] = {hooks.clock->stamp_ms(), hooks.clock->expiry_base_ms(),
                                    hooks.clock->activity_ms()};
  const auto after = clock::now_unix_ms();
  for (auto r : readings) {
    EXPECT_GE(r, before);
    EXPECT_LE(r, after);
  }

  // The quiet hook answers 0 at each of its three entry points, whatever the argument.
  EXPECT_EQ(hooks.hook->at_point(3), 0u);
  EXPECT_EQ(hooks.hook->on_bytes(1u << 20), 0u);
  EXPECT_EQ(hooks.hook->on_state(5), 0u);

  ASSERT_TRUE(hooks.file_hook);
  const auto path = m.dir.path / "made-by-hook";
  auto file = hooks.file_hook->create_new(path);
  ASSERT_TRUE(file) << file.error().text();
  // A file that really appears on disk shows that the default hook reaches the OS.
  EXPECT_TRUE(std::filesystem::is_regular_file(path));

  ASSERT_TRUE(hooks.counter);
  EXPECT_EQ(hooks.counter->load(), 0u);
  // Each start gets a counter of its own.
  hooks.counter->fetch_add(1);
  // The first counter now stands at 1, so a counter shared between calls would read 1 here and not
  // 0.
  EXPECT_EQ(default_hooks(m.db).counter->load(), 0u);
}

TEST(ReplaceFileHook, TakesTheOptionsHookAndKeepsTheRest) {
  MetaDb m;
  auto hooks = default_hooks(m.db);
  // Copies of the handles let the end of the test compare identity: the same object must still be
  // there, not an equal one.
  const auto clock = hooks.clock;
  const auto hook = hooks.hook;
  const auto counter = hooks.counter;
  const auto os = hooks.file_hook;

  // Options without a file hook must leave the OS hook in place and not overwrite it with null.
  StartOptions none;
  replace_file_hook(hooks, none);
  EXPECT_EQ(hooks.file_hook, os);

  StartOptions own;
  own.file_hook = std::make_shared<RefusingHook>();
  replace_file_hook(hooks, own);
  EXPECT_EQ(hooks.file_hook, own.file_hook);
  // The refusal shows that calls now reach the substitute; the OS hook would have created the
  // file.
  EXPECT_FALSE(hooks.file_hook->create_new(m.dir.path / "x"));
  EXPECT_EQ(hooks.clock, clock);
  EXPECT_EQ(hooks.hook, hook);
  EXPECT_EQ(hooks.counter, counter);
}

// The least a KeyStore can be: loads find nothing and writes report success without keeping
// anything. The test below needs only two distinct objects.
struct NullKeyStore final : keystore::KeyStore {
  Result<std::optional<keystore::Secret>, state::StateError> load(keystore::Entry) override { return std::nullopt; }
  Result<void, state::StateError> create_both(const keystore::Secret&, const keystore::Secret&) override { return {}; }
  Result<void, state::StateError> create_one(keystore::Entry, const keystore::Secret&) override { return {}; }
  Result<void, state::StateError> delete_all() override { return {}; }
  Result<void, state::StateError> replace_state_key(const keystore::Secret&) override { return {}; }
  bool is_os_store() const override { return false; }
};

TEST(SetHandle, StoresTheNewHandleAndReleasesTheOld) {
  StartOptions opts;
  opts.key_store = std::make_shared<NullKeyStore>();
  // A weak pointer does not keep the store alive, so `opts` holds its only owner and replacing
  // that handle must destroy it.
  std::weak_ptr<keystore::KeyStore> old = opts.key_store;

  auto next = std::make_shared<NullKeyStore>();
  set_handle(opts, next);
  EXPECT_EQ(opts.key_store, next);
  EXPECT_TRUE(old.expired());
}

}  // namespace
}  // namespace vantor::engine::start
