/*
 * Drives settings from loading through a client's change to the stored rows, the values in memory,
 * the calls to the engine's parts and the published event. The Engine fixture joins a real
 * database to recording targets and sends changes through the same parameter encoding and the
 * apply coroutine. Tests then compare these places with each other, because a change must reach
 * them together or, when refused, none of them. Some tests load the settings again and replace the
 * fixture's pointer, which takes effect with the next change.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "protocol/api_settings.hpp"
#include "settings_fixture.hpp"
#include "state/home_env.hpp"

namespace vantor::engine::settings {
namespace {

using protocol::cbor::Map;
using testing::MetaDb;
using testing::RecordingTargets;
using vantor::testing::TempDir;
using S = SettingSource;

// The incoming directory used when neither a stored row nor a start option names one.
const IncomingDir ENGINE_DIR{"/state/incoming", false};

std::vector<SettingId> ids_of(const std::vector<SettingItem>& items) {
  std::vector<SettingId> out;
  for (const auto& i : items) out.push_back(i.id);
  return out;
}

// Member order matters here: the store is built from meta.db and the targets from rt, so both
// sources are declared first and destroyed later.
struct Engine {
  explicit Engine(std::optional<IncomingDir> start_option = std::nullopt, bool no_incoming = false)
      : rt(2, 2), store(std::make_shared<SqliteSettingsStore>(meta.db)), targets(rt) {
    auto loaded = rt::block_on(rt, load_job(rt, dbq::DbRunner{meta.db, {}}, store, ENGINE_DIR,
                                            std::move(start_option), no_incoming));
    EXPECT_TRUE(loaded);
    settings = *loaded;
    session.device_name = std::make_shared<Mutexed<std::string>>("device name lock", "desk");
  }
  // Encodes the list into parameters first, so typed changes take the same decoding path as raw
  // ones. change_raw exists for parameters that this encoder would not produce.
  Result<void, api::ApiError> change(std::vector<SettingChange> changes, std::uint32_t minor = 1) {
    return change_raw(protocol::api::encode_settings_params(changes), minor);
  }
  Result<void, api::ApiError> change_raw(Map params, std::uint32_t minor = 1) {
    // Built anew for each call, so a test may swap settings for another loaded object between two
    // changes.
    ChangeContext ctx{rt, settings, flags, targets, session};
    // The lambda captures nothing and takes its arguments by value, so the coroutine frame holds
    // its own copies. block_on returns once apply has finished, which lets tests inspect rows and
    // recorded calls right after a change.
    return rt::block_on(rt, [](ChangeContext ctx, Map params, std::uint32_t minor)
                                -> boost::asio::awaitable<Result<void, api::ApiError>> {
      co_return co_await apply(ctx, std::move(params), minor);
    }(ctx, std::move(params), minor));
  }

  MetaDb meta;
  rt::Runtime rt;
  std::shared_ptr<SqliteSettingsStore> store;
  RecordingTargets targets;
  FlagSet flags;
  LocalSessionSource session;
  std::shared_ptr<Settings> settings;
};

SettingValue u64(std::uint64_t n) { return SettingValue(n); }
SettingValue text(std::string s) { return SettingValue(std::move(s)); }

TEST(Settings, DefaultsViewsAndUnknownIds) {
  Engine e;
  const auto& s = *e.settings;
  const std::vector<SettingItem> all{
      {1, true, S::Default}, {2, u64(262144), S::Default}, {3, true, S::Default},
      {4, false, S::Default}, {5, text("/state/incoming"), S::Default}, {6, u64(1073741824), S::Default}};
  EXPECT_EQ(s.view(1, std::nullopt), all);
  EXPECT_TRUE(s.view(0, std::nullopt).empty());
  // 65537 is 65536 + 1, so cutting it down to 16 bits would give 1 and show every setting.
  EXPECT_TRUE(s.view(65537, std::nullopt).empty());  // counts as 0
  const SettingId some[] = {5, 1, 9};
  // The answer comes in id order, not in the order asked for, and the unknown id 9 is left out
  // without an error.
  EXPECT_EQ(ids_of(s.view(1, some)), (std::vector<SettingId>{1, 5}));
  // An empty list of ids asks for nothing, unlike nullopt above, which asks for all settings.
  EXPECT_TRUE(s.view(1, std::span<const SettingId>{}).empty());
  EXPECT_FALSE(s.get(0));
  EXPECT_FALSE(s.get(7));
  EXPECT_EQ(s.incoming_dir(), ENGINE_DIR);
  EXPECT_EQ(s.storage_limits().second, 1073741824u);
}

TEST(Settings, LoadUsesStoredRowsAndTheStartOption) {
  MetaDb m;
  // The size 5 lies below the minimum of 4096, so this row is bad, while the other two are usable.
  // The path /stored is accepted without anything here creating it, unlike a directory given in a
  // change.
  m.exec("INSERT INTO meta(key, value) VALUES ('setting.incoming_dir', '/stored'), "
         "('setting.max_clipboard_size', 5), ('setting.clipboard_sync', 0)");
  auto store = std::make_shared<SqliteSettingsStore>(m.db);
  rt::Runtime rt(1, 1);
  auto plain = load(rt.executor(), store, ENGINE_DIR, std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)->incoming_dir(), (IncomingDir{"/stored", false}));
  EXPECT_EQ((*plain)->get(2)->second, S::Default);  // the bad row gives way to the default
  EXPECT_FALSE((*plain)->clipboard_sync());
  EXPECT_EQ((*plain)->get(1)->second, S::Stored);

  auto fixed = load(rt.executor(), store, ENGINE_DIR, IncomingDir{"/opt/in", true});
  ASSERT_TRUE(fixed);
  // The start option wins over the stored /stored row, and the source Fixed marks it as not
  // changeable during this run.
  EXPECT_EQ((*fixed)->incoming_dir(), (IncomingDir{"/opt/in", true}));
  EXPECT_EQ(*(*fixed)->get(5), std::make_pair(text("/opt/in"), S::Fixed));

  (*fixed)->clear_for_reload();
  // Clearing drops setting 5 from lookups and views, leaving five of the six. incoming_dir still
  // has an answer: it falls back to the engine's own directory, not to the start option.
  EXPECT_FALSE((*fixed)->get(5));
  EXPECT_EQ((*fixed)->view(1, std::nullopt).size(), 5u);
  EXPECT_EQ((*fixed)->incoming_dir(), ENGINE_DIR);
}

TEST(SettingsChange, RefusesInvalidChangesAndStoresNothing) {
  Engine e;
  TempDir t;
  vantor::testing::write_file(t.path / "file", "x");
  const std::string dir_text =
      "setting 5 (incoming_dir) must be an absolute path of an existing directory in which files can be created";
  struct Case { const char* name; std::vector<SettingChange> changes; std::string text; std::uint32_t minor; };
  // The numbers sit one step outside the limits: 4095 and 1048449 around the size range, 2^50 + 1
  // for the margin, and a slash plus 4096 letters, 4097 bytes, for the path. Unknown ids and
  // settings hidden from an old client get the same wording, so such a client cannot tell them
  // apart. The /proc row shows that an existing directory is not enough; creating a file in it
  // must work too.
  const std::vector<Case> cases{
      {"size below", {{2, u64(4095)}}, "setting 2 (max_clipboard_size) is out of range", 1},
      {"size above", {{2, u64(1048449)}}, "setting 2 (max_clipboard_size) is out of range", 1},
      {"margin above", {{6, u64((std::uint64_t{1} << 50) + 1)}}, "setting 6 (min_free_space_margin) is out of range", 1},
      {"empty path", {{5, text("")}}, "setting 5 (incoming_dir) is out of range", 1},
      {"long path", {{5, text("/" + std::string(4096, 'a'))}}, "setting 5 (incoming_dir) is out of range", 1},
      {"bool as number", {{1, u64(5)}}, "setting 1 (clipboard_sync) has the wrong type", 1},
      {"number as bool", {{2, SettingValue(true)}}, "setting 2 (max_clipboard_size) has the wrong type", 1},
      {"unknown id", {{9, SettingValue(true)}}, "unknown setting 9", 1},
      {"client too old", {{1, SettingValue(true)}}, "unknown setting 1", 0},
      {"minor beyond 16 bits counts as 0", {{1, SettingValue(true)}}, "unknown setting 1", 65536},
      {"relative path", {{5, text("incoming")}}, dir_text, 1},
      {"a file", {{5, text((t.path / "file").string())}}, dir_text, 1},
      {"missing directory", {{5, text((t.path / "missing").string())}}, dir_text, 1},
      {"directory refusing new files", {{5, text("/proc")}}, dir_text, 1},
      {"first offender in list order", {{1, SettingValue(false)}, {2, u64(1)}, {9, SettingValue(true)}},
       "setting 2 (max_clipboard_size) is out of range", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = e.change(c.changes, c.minor);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, 0x8004u);
    EXPECT_EQ(r.error().message, c.text);
  }
  Map empty;
  // An empty map in the parameters does not fit the schema, so it is refused with a general
  // message that names no setting.
  empty.push_back(protocol::cbor::Entry{1, protocol::cbor::Value::from_map({})});
  auto r = e.change_raw(std::move(empty));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), api::ApiError::invalid_params("parameters do not match the schema"));
  // One of the refused lists held a valid change to setting 1, so this row would exist if entries
  // were stored as they were checked. A refusal also publishes nothing and does not count as a
  // storage failure.
  EXPECT_EQ(e.meta.row("setting.clipboard_sync"), "<none>");
  EXPECT_TRUE(e.targets.events.empty());
  EXPECT_FALSE(e.flags.contains(Condition::storage_failure));
}

TEST(SettingsChange, AcceptsTheLimits) {
  Engine e;
  TempDir t;
  // Both ends of the size range are allowed, as are 2^50 and 0 for the margin. The row is read
  // back to show that the exact number was stored.
  for (std::uint64_t n : {4096u, 1048448u}) {
    ASSERT_TRUE(e.change({{2, u64(n)}}));
    EXPECT_EQ(e.meta.row("setting.max_clipboard_size"), std::to_string(n));
  }
  ASSERT_TRUE(e.change({{6, u64(std::uint64_t{1} << 50)}}));
  ASSERT_TRUE(e.change({{6, u64(0)}}));
  ASSERT_TRUE(e.change({{5, text(t.path.string())}}));
  EXPECT_EQ(e.settings->incoming_dir(), (IncomingDir{t.path.string(), false}));
  EXPECT_TRUE(std::filesystem::is_empty(t.path));  // the probe left nothing
}

// Received names may start with ".": the home folder, and the folders where programs
// read settings, data and state, must never receive files.
TEST(SettingsChange, RefusesTheHomeFolderAndTheFoldersOfSettingsDataAndState) {
  TempDir t;
  const auto home = t.path / "home";
  for (const char* sub : {".config/autostart", ".local/share/apps", ".local/state", "Downloads"})
    std::filesystem::create_directories(home / sub);
  // A link outside the home folder that leads into it. Together with Downloads/.. below, which is
  // the home folder itself, it requires the check to follow where a path really leads and not just
  // compare its text.
  std::filesystem::create_directory_symlink(home / ".config", t.path / "config-link");
  // Set before the engine is created and, being declared earlier, still in place until after the
  // engine is destroyed.
  vantor::testing::HomeEnv env(home);
  Engine e;
  const std::string refused =
      "setting 5 (incoming_dir) must not be the home folder, nor the configuration, data or state folder or a folder "
      "inside one";
  for (const auto& dir : {home, home / ".config/autostart", home / ".local/share/apps", home / ".local/state",
                          home / "Downloads" / "..", t.path / "config-link"}) {
    SCOPED_TRACE(dir.string());
    auto r = e.change({{5, text(dir.string())}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), api::ApiError::invalid_params(refused));
  }
  EXPECT_EQ(e.meta.row("setting.incoming_dir"), "<none>");
  // The home folder itself is refused, but an ordinary folder inside it is fine. Inside .config,
  // .local/share and .local/state, however, subfolders are refused too.
  EXPECT_TRUE(e.change({{5, text((home / "Downloads").string())}}));
  EXPECT_EQ(e.settings->incoming_dir().path, (home / "Downloads").string());
}

TEST(SettingsChange, FixedSettingIsRefusedAfterValidation) {
  TempDir t;
  Engine e(IncomingDir{"/opt/in", false});
  // Returning setting 5 to its default is refused just like giving it a new value. The second list
  // has a valid directory and a valid first entry, so validation passes and the fixed setting
  // alone causes error 303; the row check below shows that setting 1 was not stored on its own.
  for (auto changes : {std::vector<SettingChange>{{5, std::nullopt}},
                       std::vector<SettingChange>{{1, SettingValue(false)}, {5, text(t.path.string())}}}) {
    auto r = e.change(changes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), api::ApiError::make(303, "setting 5 (incoming_dir) is fixed by a command-line option of this run"));
  }
  EXPECT_EQ(e.meta.row("setting.clipboard_sync"), "<none>");
  // Validation comes first: a bad entry names itself, not the fixed one.
  auto r = e.change({{2, u64(1)}, {5, std::nullopt}});
  EXPECT_EQ(r.error().code, 0x8004u);
}

TEST(SettingsChange, NoIncomingDirectoryMeansNoSetting5) {
  // With no incoming directory at all, setting 5 is treated like an id that does not exist, even
  // for a request to reset it.
  Engine e(std::nullopt, true);
  auto r = e.change({{5, std::nullopt}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "unknown setting 5");
}

TEST(SettingsChange, PassesChangedValuesOnAndPublishesThem) {
  Engine e;
  // The engine loaded its settings before this row existed, so they are loaded again to make
  // setting 1 start out as Stored.
  e.meta.exec("INSERT INTO meta(key, value) VALUES ('setting.clipboard_sync', 1)");
  auto loaded = load(e.rt.executor(), e.store, ENGINE_DIR, std::nullopt);
  ASSERT_TRUE(loaded);
  e.settings = *loaded;

  ASSERT_TRUE(e.change({{1, SettingValue(false)}, {3, SettingValue(false)}}));
  EXPECT_EQ(e.meta.row("setting.clipboard_sync"), "0");
  EXPECT_EQ(e.meta.row("setting.show_source_device"), "0");
  ASSERT_EQ(e.targets.events.size(), 1u);
  // Both settings are announced in one event, but setting 3 has no engine part to inform, so it is
  // missing from the recorded actions.
  EXPECT_EQ(e.targets.events[0], (std::vector<SettingItem>{{1, false, S::Stored}, {3, false, S::Stored}}));
  EXPECT_EQ(e.targets.actions, (std::vector<std::string>{"clipboard_sync=0"}));

  // The same change again stores the rows again and announces nothing.
  ASSERT_TRUE(e.change({{1, SettingValue(false)}, {3, SettingValue(false)}}));
  EXPECT_EQ(e.targets.events.size(), 1u);

  e.targets.actions.clear();
  // The value stays false while the source moves from Default to Stored. That alone counts as a
  // change, so the value is passed on again, and switching delivery off also discards the pending
  // item.
  ASSERT_TRUE(e.change({{4, SettingValue(false)}}));  // stored value equal to the default
  ASSERT_TRUE(e.change({{4, std::nullopt}}));          // Stored -> Default is a change
  EXPECT_EQ(e.meta.row("setting.deliver_latest_on_reconnect"), "<none>");
  EXPECT_EQ(e.targets.events.back(), (std::vector<SettingItem>{{4, false, S::Default}}));
  EXPECT_EQ(e.targets.actions, (std::vector<std::string>{"deliver_latest=0", "discard_pending",
                                                         "deliver_latest=0", "discard_pending"}));

  e.targets.actions.clear();
  ASSERT_TRUE(e.change({{2, u64(8192)}, {6, u64(4096)}}));
  // A new size goes to two places: the clipboard and the local session parameters, which also
  // carry the device name "desk" set by the fixture. The margin travels with the current incoming
  // directory, although that directory did not change.
  EXPECT_EQ(e.targets.actions, (std::vector<std::string>{"max_size=8192", "session_params max=8192 name=desk",
                                                         "storage_limits dir=/state/incoming margin=4096"}));
}

// A store whose writes fail while `failing` is set.
struct FlakyStore final : SettingsStore {
  explicit FlakyStore(SettingsStorePtr inner) : inner(std::move(inner)) {}
  // Loading works even while writes fail, so a test can start with good settings and fail only at
  // the change.
  Result<LoadedSettings, state::StateError> load_all() override { return inner->load_all(); }
  Result<void, state::StateError> write(const std::vector<SettingChange>& c) override {
    if (failing) return unexpected(state::StateError::io_other("disk gone"));
    return inner->write(c);
  }
  SettingsStorePtr inner;
  // Atomic because the test thread sets it while a write may run on a runtime thread.
  std::atomic<bool> failing{true};
};

TEST(SettingsChange, FailedWriteChangesNothingAndRaisesStorageFailure) {
  Engine e;
  auto flaky = std::make_shared<FlakyStore>(e.store);
  auto loaded = load(e.rt.executor(), flaky, ENGINE_DIR, std::nullopt);
  ASSERT_TRUE(loaded);
  e.settings = *loaded;

  auto r = e.change({{2, u64(8192)}});
  ASSERT_FALSE(r);
  // The client gets code 302 without a message. The cause, "disk gone", is not passed on.
  EXPECT_EQ(r.error(), (api::ApiError{302, std::nullopt}));
  EXPECT_TRUE(e.flags.contains(Condition::storage_failure));
  // Memory still holds the default after the failed write, so it agrees with the missing row.
  EXPECT_EQ(e.settings->max_clipboard_size(), 262144u);
  EXPECT_EQ(e.meta.row("setting.max_clipboard_size"), "<none>");
  EXPECT_TRUE(e.targets.events.empty());

  flaky->failing = false;
  ASSERT_TRUE(e.change({{2, u64(8192)}}));
  // The next successful write clears the flag by itself; nothing else has to reset it.
  EXPECT_FALSE(e.flags.contains(Condition::storage_failure));
  EXPECT_EQ(e.settings->max_clipboard_size(), 8192u);
}

TEST(SettingsChange, ConcurrentChangesAreSerialisedAndEndConsistent) {
  Engine e;
  constexpr int N = 16;
  // Takes the engine by reference, so the test must wait for all coroutines before e goes away.
  // Size and margin are tied together: margin 1003 goes with size 5099. If two changes mixed, the
  // final pair would no longer differ by 4096.
  auto one = [](Engine& e, std::uint64_t margin) -> boost::asio::awaitable<bool> {
    ChangeContext ctx{e.rt, e.settings, e.flags, e.targets, e.session};
    std::vector<SettingChange> changes{{2, u64(4096 + margin)}, {6, u64(margin)}};
    Map params = protocol::api::encode_settings_params(changes);
    auto r = co_await apply(ctx, std::move(params), 1);
    co_return static_cast<bool>(r);
  };
  std::atomic<int> ok{0}, done{0};
  for (int i = 0; i < N; ++i)
    boost::asio::co_spawn(e.rt.make_strand(), one(e, 1000 + i), [&](std::exception_ptr, bool r) {
      // ok is raised before done, so once done reaches N every result has been counted. A
      // coroutine that ends with an exception delivers false here: it still counts as done but not
      // as ok.
      ok += r;
      ++done;
    });
  // Gives up after 10000 sleeps of at least 1 ms each, so a hanging change fails the test instead
  // of blocking it.
  for (int spins = 0; done < N && spins < 10000; ++spins) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(done.load(), N);
  EXPECT_EQ(ok.load(), N);
  EXPECT_EQ(e.targets.max_in_flight, 1);  // no two changes passed values on at once
  // Memory, the stored rows and the last event all tell the same final state.
  const auto margin = e.settings->min_free_space_margin();
  EXPECT_EQ(e.meta.row("setting.min_free_space_margin"), std::to_string(margin));
  EXPECT_EQ(e.meta.row("setting.max_clipboard_size"), std::to_string(4096 + margin));
  EXPECT_EQ(e.settings->max_clipboard_size(), 4096 + margin);
  // The sixteen margins, 1000 to 1015, all differ from each other and from the default, so each
  // change is a real one and publishes its own event.
  ASSERT_EQ(e.targets.events.size(), static_cast<std::size_t>(N));
  EXPECT_EQ(e.targets.events.back(),
            (std::vector<SettingItem>{{2, u64(4096 + margin), S::Stored}, {6, u64(margin), S::Stored}}));
}

}  // namespace
}  // namespace vantor::engine::settings
