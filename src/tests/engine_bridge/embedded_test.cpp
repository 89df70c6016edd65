// The bridge with the engine inside this process: a real engine on a temporary state
// directory, commands of every family, start failures from real states, damage met
// while the engine runs, and the reset.
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "engine/engine.hpp"
#include "engine_bridge/bridge.hpp"
#include "engine_bridge/host.hpp"
#include "engine_bridge/recovery.hpp"
#include "keystore_os/os_store.hpp"
#include "store/sqlite.hpp"
#include "support.hpp"
#include "../../../vantor-core/tests/db/page_damage.hpp"

namespace brindlex::engine_bridge::testing {
namespace {

namespace rt = vantor::rt;

template <class T>
T run(rt::Runtime& r, boost::asio::awaitable<T> task) {
  return rt::block_on(r, std::move(task));
}

struct Host {
  explicit Host(const BridgeEnv& env) : env_(env) {
    sink = std::make_shared<RecordingSink>();
    handle = spawn_host(rt, env.host_config(), sink);
  }
  ~Host() { stop(); }
  void stop() {
    if (!handle.bridge) return;
    auto b = handle.bridge;
    run(rt, b->shutdown());
    handle.bridge.reset();
  }
  EngineBridge& bridge() { return *handle.bridge; }
  const BridgeEnv& env_;
  rt::Runtime rt{2, 2};
  std::shared_ptr<RecordingSink> sink;
  HostHandle handle;
};

TEST(Embedded, StartsAndServesEveryCommandFamily) {
  BridgeEnv env;
  Host host(env);
  ASSERT_TRUE(host.sink->wait_state(running_embedded));
  auto snap = host.bridge().snapshot();
  ASSERT_TRUE(snap.own);
  EXPECT_EQ(snap.own->peer_id.size(), 32u);
  ASSERT_TRUE(snap.own->listen);
  EXPECT_EQ(snap.own->listen->rfind("127.0.0.1:", 0), 0u);
  EXPECT_TRUE(snap.engine_version);
  ASSERT_TRUE(snap.settings);
  EXPECT_EQ(snap.platform, "linux");
  EXPECT_TRUE(host.sink->wait([](const RecordingSink::Calls& c) { return c.transfers_reset >= 1; }));

  // Trust: the new name comes back through the status refresh.
  auto named = run(host.rt, host.bridge().trust_call(req::SetDisplayName{"Desk"}));
  ASSERT_TRUE(named);
  EXPECT_TRUE(host.sink->wait_state([](const ev::EngineSnapshot& s) { return s.own && s.own->name == "Desk"; }));
  auto renamed = run(host.rt, host.bridge().trust_call(req::Rename{std::string(32, 'a'), "x"}));
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().kind, TrustCommandError::Kind::refused);
  EXPECT_EQ(renamed.error().code.rfind("E_", 0), 0u);

  // Settings: a change reaches the snapshot through the engine's settings event.
  req::Change change;
  change.patch.clipboard_sync = false;
  ASSERT_TRUE(run(host.rt, host.bridge().settings_call(change)));
  EXPECT_TRUE(host.sink->wait_state([](const ev::EngineSnapshot& s) { return s.settings && !s.settings->clipboard_sync; }));
  ASSERT_TRUE(run(host.rt, host.bridge().settings_call(req::ToggleClipboardSync{})));
  EXPECT_TRUE(host.sink->wait_state([](const ev::EngineSnapshot& s) { return s.settings && s.settings->clipboard_sync; }));
  ASSERT_TRUE(run(host.rt, host.bridge().settings_call(req::Change{})));  // nothing to change: no call
  req::ClipboardGet gone;
  gone.event_id = Id16{};
  gone.event_id->fill(7);
  auto item = run(host.rt, host.bridge().settings_call(gone));
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error().kind, SettingsCommandError::Kind::not_found);

  // Transfers.
  auto list = run(host.rt, host.bridge().transfer_call(req::List{}));
  ASSERT_TRUE(list);
  auto* page = std::get_if<TransferListAnswer>(&*list);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->items.empty());
  EXPECT_FALSE(page->next);
  auto dest = run(host.rt, host.bridge().transfer_call(req::DefaultDestination{}));
  ASSERT_TRUE(dest);
  EXPECT_TRUE(std::holds_alternative<DefaultDestinationAnswer>(*dest));
  req::Control pause{std::string(32, 'a'), {}, ev::TransferDirection::outgoing, req::ControlAction::pause};
  auto paused = run(host.rt, host.bridge().transfer_call(pause));
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().kind, TransferCommandError::Kind::refused);

  // Pairing: an invitation shows in the snapshot, and leaves it when cancelled.
  auto invited = run(host.rt, host.bridge().pairing_call(req::Invite{}));
  ASSERT_TRUE(invited);
  auto* inv = std::get_if<InviteAnswer>(&*invited);
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->handle.size(), 32u);
  EXPECT_GE(inv->qr_size, 21u);
  EXPECT_EQ(inv->qr_path.rfind("M", 0), 0u);
  EXPECT_FALSE(inv->can_copy);  // no clipboard backend in this host
  const auto handle = inv->handle;
  EXPECT_TRUE(host.sink->wait_state([&](const ev::EngineSnapshot& s) {
    return std::any_of(s.pairings.begin(), s.pairings.end(), [&](const ev::Pairing& p) { return p.handle == handle; });
  }));
  Id16 raw{};
  for (int i = 0; i < 16; ++i) raw[i] = static_cast<std::uint8_t>(std::stoi(handle.substr(i * 2, 2), nullptr, 16));
  auto copied = run(host.rt, host.bridge().pairing_call(req::CopyLink{raw}));
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().kind, PairingCommandError::Kind::copy_unavailable);
  auto cancelled = run(host.rt, host.bridge().pairing_call(req::Cancel{raw}));
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(host.sink->wait([&](const RecordingSink::Calls& c) {
    return std::any_of(c.pairings.begin(), c.pairings.end(), [&](const ev::PairingOutcome& o) { return o.handle == handle; });
  }));
  EXPECT_TRUE(host.bridge().snapshot().pairings.empty());

  // A reset that keeps the identity does not apply while the engine serves.
  auto preview = run(host.rt, host.bridge().reset_preview(true));
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error().kind, ResetCommandError::Kind::not_applicable);
  auto reset = run(host.rt, host.bridge().reset(true));
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().kind, ResetCommandError::Kind::not_applicable);

  // Shutdown stops the engine in order: a second host takes the directory over.
  host.stop();
  EXPECT_TRUE(run(host.rt, host.handle.task.finished()));
  Host second(env);
  EXPECT_TRUE(second.sink->wait_state(running_embedded));
}

TEST(Embedded, RequestsAfterTheHostEndedAnswerUnavailable) {
  BridgeEnv env;
  Host host(env);
  ASSERT_TRUE(host.sink->wait_state(running_embedded));
  auto bridge = host.handle.bridge;
  host.stop();
  ASSERT_TRUE(run(host.rt, host.handle.task.finished()));
  EXPECT_EQ(run(host.rt, bridge->pairing_call(req::Invite{})).error().kind, PairingCommandError::Kind::not_applicable);
  EXPECT_EQ(run(host.rt, bridge->trust_call(req::Revoke{"x"})).error().kind, TrustCommandError::Kind::unavailable);
  EXPECT_EQ(run(host.rt, bridge->transfer_call(req::List{})).error().kind, TransferCommandError::Kind::unavailable);
  EXPECT_EQ(run(host.rt, bridge->settings_call(req::ToggleClipboardSync{})).error().kind,
            SettingsCommandError::Kind::unavailable);
}

ev::EngineSnapshot failed_start(BridgeEnv& env) {
  Host host(env);
  EXPECT_TRUE(host.sink->wait_state([](const ev::EngineSnapshot& s) { return s.phase == ev::Phase::failed; }));
  return host.bridge().snapshot();
}

TEST(StartFailures, LockedStateDirectoryWithoutAnyEngineToAttachTo) {
  BridgeEnv env;
  LockHolder lock(env.state_dir());  // another process holds engine.lock
  ASSERT_TRUE(lock.held);
  auto s = failed_start(env);
  ASSERT_TRUE(s.failure);
  EXPECT_EQ(s.failure->kind, ev::FailureKind::state_locked);
  EXPECT_EQ(s.failure->code, "E_STATE_LOCKED");
  EXPECT_FALSE(s.failure->reset_candidate);
}

// What holds the engine's socket path decides the failure: only a socket that someone
// else holds is "not owned". The log names the path and what holds it.
TEST(StartFailures, TheSocketPathTakenSaysByWhat) {
  struct Case {
    const char* name;
    std::function<int(const std::string& path)> occupy;  // a descriptor to close afterwards, or -1
    ev::FailureKind kind;
    std::string why;
  };
  auto socket_at = [](const std::string& path, bool listening) {
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (listening) EXPECT_EQ(::listen(s, 4), 0);
    return s;
  };
  std::vector<Case> cases = {
      {"a regular file of ours",
       [](const std::string& p) {
         std::ofstream(p) << "x";
         return -1;
       },
       ev::FailureKind::engine_unavailable, " is blocked by a regular file that is not a socket"},
      {"a live socket", [&](const std::string& p) { return socket_at(p, true); }, ev::FailureKind::endpoint_not_owned,
       " exists already; another process may be squatting on it"},
  };
  if (::geteuid() == 0) {
    cases.push_back({"a socket of another user",
                     [&](const std::string& p) {
                       ::close(socket_at(p, false));
                       EXPECT_EQ(::lchown(p.c_str(), 65534, 65534), 0);
                       return -1;
                     },
                     ev::FailureKind::endpoint_not_owned, " belongs to another user (uid 65534)"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeEnv env;
    BridgeLog log;
    const std::string path = (env.root() / "run" / "brindlex.sock").string();
    const int held = c.occupy(path);
    auto s = failed_start(env);
    if (held >= 0) ::close(held);
    ASSERT_TRUE(s.failure);
    EXPECT_EQ(s.failure->kind, c.kind);
    EXPECT_EQ(s.failure->code, "E_ENGINE_UNAVAILABLE");
    EXPECT_TRUE(log.has("the engine's local socket cannot be served path=" + path + " error=the socket " + path + c.why));
  }
}

TEST(StartFailures, AForeignFileInPlaceOfTheDatabase) {
  BridgeEnv env;
  {
    Host first(env);
    ASSERT_TRUE(first.sink->wait_state(running_embedded));
  }
  for (const char* f : {"state.db", "state.db-wal", "state.db-shm"}) fs::remove(env.state_dir() / f);
  std::ofstream(env.state_dir() / "state.db") << std::string(8192, 'x');
  ::chmod((env.state_dir() / "state.db").c_str(), 0600);
  auto s = failed_start(env);
  ASSERT_TRUE(s.failure);
  EXPECT_EQ(s.failure->code, "E_STORAGE_FAILURE");
  EXPECT_EQ(s.failure->recovery, std::optional<std::uint8_t>(9));  // foreignState
  EXPECT_FALSE(s.failure->reset_candidate);
}

// A first start whose data folder sits on a full disk (a tmpfs of this test's own mount
// namespace, filled): the failure says the disk is full, and a disk with room again starts.
TEST(StartFailures, AFullDiskIsSaidToBeFull) {
  std::string skipped;
  std::thread body([&] {
    // The mount exists only for this thread and the runtime threads it starts.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      skipped = std::string("no private mount namespace: ") + std::strerror(errno);
      return;
    }
    BridgeEnv env;
    const fs::path disk = env.root() / "disk";
    fs::create_directories(disk);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) {
      skipped = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      return;
    }
    struct Unmount {
      fs::path at;
      ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{disk};
    {
      std::ofstream fill(disk / "fill", std::ios::binary);
      const std::string block(64 * 1024, 'f');
      for (int i = 0; i < 64 && fill.write(block.data(), block.size()); ++i) {
      }
    }
    env.set("XDG_DATA_HOME", disk.string());
    auto s = failed_start(env);
    ASSERT_TRUE(s.failure);
    EXPECT_EQ(s.failure->code, "E_STORAGE_FAILURE");
    EXPECT_TRUE(s.failure->disk_full) << s.failure->detail.value_or("");
    fs::remove(disk / "fill");
    Host again(env);
    EXPECT_TRUE(again.sink->wait_state(running_embedded));
  });
  body.join();
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(StartFailures, UnknownConfigurationKeyNamesItInTheDetail) {
  BridgeEnv env;
  env.write_config("listen = \"127.0.0.1:0\"\nsurprise = 1\n");
  auto s = failed_start(env);
  ASSERT_TRUE(s.failure);
  EXPECT_EQ(s.failure->kind, ev::FailureKind::config_invalid);
  EXPECT_EQ(s.failure->code, "E_CONFIG_INVALID");
  ASSERT_TRUE(s.failure->detail);
  EXPECT_NE(s.failure->detail->find("surprise"), std::string::npos);
}

// Points the Secret Service client, which reads the process environment, at a bus that
// is not there, for as long as it lives.
class NoSessionBus {
 public:
  explicit NoSessionBus(const fs::path& dir) {
    if (const char* old = ::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = old;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
  }
  ~NoSessionBus() {
    if (saved_) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
    else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

 private:
  std::optional<std::string> saved_;
};

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The engine's own text reaches the failure; only a first start on which nothing chose
// the store offers the key file, and only then does choosing it do anything.
TEST(StartFailures, KeyStoreThatCannotBeReached) {
  struct Case {
    const char* name;
    std::optional<std::string> env_store;
    bool state_db = false;
    bool key_file = false;
    bool offered = false;
    bool beside = false;
    const char* detail;
  };
  const Case cases[] = {
      {"first start", std::nullopt, false, false, true, false,
       "; for headless use set BRINDLEX_KEY_STORE=file"},
      {"the environment chose the system store", "os", false, false, false, false,
       "; for headless use set BRINDLEX_KEY_STORE=file"},
      {"the device has data", std::nullopt, true, false, false, false, "; start inside the user's session"},
      {"a key file beside the data", std::nullopt, true, true, false, true, "; start inside the user's session"},
      {"a key file beside the data, the store chosen", "os", true, true, false, false,
       "; start inside the user's session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeEnv env;
    BridgeLog log;
    env.set("BRINDLEX_KEY_STORE", c.env_store);
    if (c.state_db) {
      fs::create_directories(env.state_dir());
      ::chmod(env.state_dir().c_str(), 0700);
      std::ofstream(env.state_dir() / "state.db") << "not read before the key store answers";
    }
    if (c.key_file) std::ofstream(env.state_dir() / "keys.cbor") << "not read either";
    const auto config = env.root() / "config/brindlex/config.toml";
    const auto config_before = file_text(config);
    NoSessionBus no_bus(env.root());
    Host host(env);
    ASSERT_TRUE(host.sink->wait_state([](const ev::EngineSnapshot& s) { return s.phase == ev::Phase::failed; }));
    const auto failure = *host.bridge().snapshot().failure;
    EXPECT_EQ(failure.code, "E_STORAGE_FAILURE");
    EXPECT_EQ(failure.recovery, std::optional<std::uint8_t>(2));  // keyStoreUnreachable
    ASSERT_TRUE(failure.detail);
    EXPECT_EQ(failure.detail->rfind("OS key store unreachable: ", 0), 0u) << *failure.detail;
    EXPECT_TRUE(failure.detail->ends_with(c.detail)) << *failure.detail;
    EXPECT_EQ(failure.key_file_offered, c.offered);
    EXPECT_EQ(failure.key_file_beside, c.beside);
    EXPECT_FALSE(failure.key_store_wait);  // it answered at once: no bus
    EXPECT_TRUE(log.has("3 the engine did not start error=" + *failure.detail)) << ::testing::PrintToString(log.lines());
    if (c.offered) continue;
    EXPECT_FALSE(run(host.rt, host.bridge().use_key_file()));
    EXPECT_EQ(file_text(config), config_before);
    EXPECT_EQ(fs::exists(env.state_dir() / "keys.cbor"), c.key_file);
  }
}

// Choosing the key file writes it into config.toml beside the options there, and the
// start tried again runs the engine on a private key file; later starts keep it.
TEST(Recovery, KeyFileChosenOnAFirstStartWithoutAKeyStore) {
  BridgeEnv env;
  env.set("BRINDLEX_KEY_STORE", std::nullopt);
  std::string peer_id;
  {
    NoSessionBus no_bus(env.root());
    Host host(env);
    ASSERT_TRUE(host.sink->wait_state([](const ev::EngineSnapshot& s) { return s.phase == ev::Phase::failed; }));
    ASSERT_TRUE(host.bridge().snapshot().failure->key_file_offered);
    auto chosen = run(host.rt, host.bridge().use_key_file());
    ASSERT_TRUE(chosen);
    ASSERT_TRUE(*chosen) << chosen->error();
    ASSERT_TRUE(host.sink->wait_state(running_embedded));
    peer_id = host.bridge().snapshot().own->peer_id;
  }
  EXPECT_EQ(file_text(env.root() / "config/brindlex/config.toml"),
            "key_store = \"file\"\nlisten = \"127.0.0.1:0\"\ndiscovery = false\n");
  struct stat st {};
  ASSERT_EQ(::stat((env.state_dir() / "keys.cbor").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Host again(env);
  ASSERT_TRUE(again.sink->wait_state(running_embedded));
  EXPECT_EQ(again.bridge().snapshot().own->peer_id, peer_id);
}

// A session bus that takes the connection and never answers: the system key store's
// first call runs out of time. The log line names the key store, not a state.db that
// was never made, and the failure is the key store's.
TEST(StartFailures, KeyStoreTimeOutNamesTheKeyStore) {
  BridgeEnv env;
  env.set("BRINDLEX_KEY_STORE", "os");
  const auto socket = env.root() / "silent-bus";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  std::optional<std::string> saved;
  if (const char* old = ::getenv("DBUS_SESSION_BUS_ADDRESS")) saved = old;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);
  BridgeLog log;
  {
    Host host(env);
    ASSERT_TRUE(host.sink->wait_state([](const ev::EngineSnapshot& s) { return s.phase == ev::Phase::failed; }));
    const auto failure = *host.bridge().snapshot().failure;
    EXPECT_EQ(failure.recovery, std::optional<std::uint8_t>(2));  // keyStoreUnreachable
    ASSERT_TRUE(failure.detail);
    EXPECT_EQ(failure.detail->rfind("OS key store unreachable: no answer within 5 seconds", 0), 0u) << *failure.detail;
    EXPECT_EQ(failure.key_store_wait, std::optional(ev::KeyStoreWait::no_answer));
    EXPECT_FALSE(fs::exists(env.state_dir() / "state.db"));
    EXPECT_TRUE(log.has("3 the engine did not start error=" + *failure.detail + " key_store=system"))
        << ::testing::PrintToString(log.lines());
    EXPECT_FALSE(log.has("state.db")) << ::testing::PrintToString(log.lines());
    // The bus goes: the store's stuck connection fails, before the host gives its calls up.
    ::close(listener);
  }
  if (saved) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
  else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// A failed start whose store showed a password prompt: the page says so while the prompt
// is up, and once it is answered or dismissed says that Try again goes on.
TEST(FailedPhase, AnsweredPromptIsNoLongerShownAsWaiting) {
  rt::Runtime rt{1, 1};
  auto sink = std::make_shared<RecordingSink>();
  auto [tx, rx] = rt::channel<BridgeCommand>(rt.executor(), rt::Inbox<BridgeCommand>::UNBOUNDED);
  BridgeShared shared{std::make_shared<ViewModel>(), std::make_shared<ClipboardLog>(), std::move(rx), sink,
                      std::nullopt, &rt};
  auto calls = std::make_shared<vantor::keystore_os::StoreCalls>();
  calls->prompt_shown(true);
  StartFailure failure = plain_failure("E_STORAGE_FAILURE", FailureKind::key_store_unreachable);
  failure.recovery = 2;
  failure.key_store_wait = ev::KeyStoreWait::prompting;
  BridgeEnv env;
  const auto config = env.host_config();
  std::thread host([&] { EXPECT_EQ(run(rt, unavailable_loop(failure, shared, config, calls)), FailedPhaseEnd::stop); });
  EXPECT_TRUE(sink->wait_state([](const ev::EngineSnapshot& s) {
    return s.failure && s.failure->key_store_wait == ev::KeyStoreWait::prompting;
  }));
  calls->prompt_shown(false);
  EXPECT_TRUE(sink->wait_state([](const ev::EngineSnapshot& s) {
    return s.phase == ev::Phase::failed && s.failure && s.failure->key_store_wait == ev::KeyStoreWait::answered &&
           s.failure->kind == FailureKind::key_store_unreachable;
  })) << "the answered prompt is still shown as waiting";
  { auto gone = std::move(tx); }  // the bridge goes: the failed phase ends
  host.join();
}

// The settings file broken after the failed start: the key-file button's answer is the
// parser's own error, with the file's path, and the file stays as it was.
TEST(Recovery, KeyFileChoiceOnABrokenSettingsFileGivesTheParsersError) {
  BridgeEnv env;
  env.set("BRINDLEX_KEY_STORE", std::nullopt);
  NoSessionBus no_bus(env.root());
  Host host(env);
  ASSERT_TRUE(host.sink->wait_state([](const ev::EngineSnapshot& s) { return s.phase == ev::Phase::failed; }));
  ASSERT_TRUE(host.bridge().snapshot().failure->key_file_offered);
  env.write_config("listen = \"127.0.0.1:0\"\nsurprise = 1\n");
  const auto config = env.root() / "config/brindlex/config.toml";
  const auto before = file_text(config);
  auto chosen = run(host.rt, host.bridge().use_key_file());
  ASSERT_TRUE(chosen);
  ASSERT_FALSE(*chosen);
  const std::string& why = chosen->error();
  EXPECT_EQ(why.rfind(config.string() + ": ", 0), 0u) << why;
  EXPECT_NE(why.find("surprise"), std::string::npos) << why;
  EXPECT_EQ(file_text(config), before);
}

// A real state whose key entry is gone: the start fails with a reset offer, the
// preview and the reset run, and the engine then starts.
TEST(Recovery, ResetOfADamagedStateLetsTheEngineStartAgain) {
  BridgeEnv env;
  BridgeLog log;
  {
    Host first(env);
    ASSERT_TRUE(first.sink->wait_state(running_embedded));
  }
  ASSERT_TRUE(fs::exists(env.state_dir() / "keys.cbor"));
  fs::remove(env.state_dir() / "keys.cbor");
  Host host(env);
  ASSERT_TRUE(host.sink->wait_state([](const ev::EngineSnapshot& s) { return s.phase == ev::Phase::failed; }));
  auto failure = *host.bridge().snapshot().failure;
  ASSERT_TRUE(failure.reset_candidate) << failure.code << " hint " << int(failure.recovery.value_or(255));

  auto unconfirmed = run(host.rt, host.bridge().reset(false));
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(unconfirmed.error().kind, ResetCommandError::Kind::not_applicable);

  auto preview = run(host.rt, host.bridge().reset_preview(false));
  ASSERT_TRUE(preview) << preview.error().code << " " << preview.error().message;
  EXPECT_EQ(preview->form, ResetForm::full);
  EXPECT_EQ(preview->store, ResetStore::file);
  EXPECT_FALSE(preview->refusal);
  auto other_form = run(host.rt, host.bridge().reset(true));
  ASSERT_FALSE(other_form);  // the preview was of the other form, and is now used up
  EXPECT_EQ(other_form.error().kind, ResetCommandError::Kind::not_applicable);

  ASSERT_TRUE(run(host.rt, host.bridge().reset_preview(false)));
  auto done = run(host.rt, host.bridge().reset(false));
  ASSERT_TRUE(done) << done.error().code << " " << done.error().message;
  EXPECT_EQ(done->form, ResetForm::full);
  EXPECT_TRUE(host.sink->wait_state(running_embedded));
  EXPECT_TRUE(log.has("3 the engine is not available code=E_STORAGE_FAILURE"));
  EXPECT_TRUE(log.has("2 the device was reset"));
  EXPECT_FALSE(log.has("the reset failed"));  // the refused resets were not applicable: not logged
}

}  // namespace
}  // namespace brindlex::engine_bridge::testing

namespace brindlex::engine_bridge::testing {
namespace {

// A database whose pages were overwritten: SQLite calls it corrupt, the start offers a
// reset, and the reset brings the engine back.
TEST(StartFailures, DamagedDatabaseOffersAResetThatWorks) {
  BridgeEnv env;
  BridgeLog log;
  {
    Host first(env);
    ASSERT_TRUE(first.sink->wait_state(running_embedded));
  }
  const auto db = env.state_dir() / "state.db";
  ASSERT_TRUE(fs::exists(db));
  const auto size = fs::file_size(db);
  ASSERT_GT(size, 8192u);
  {
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(size / 2));
    const std::string junk(4096, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    f.seekp(4096);
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  Host host(env);
  ASSERT_TRUE(host.sink->wait_state([](const ev::EngineSnapshot& s) { return s.phase == ev::Phase::failed; }));
  auto failure = *host.bridge().snapshot().failure;
  EXPECT_EQ(failure.code, "E_STORAGE_FAILURE");
  EXPECT_EQ(failure.kind, ev::FailureKind::storage_failure);
  EXPECT_EQ(failure.recovery, std::optional<std::uint8_t>(8)) << "hint " << int(failure.recovery.value_or(255));
  ASSERT_TRUE(failure.reset_candidate);
  // The log names the file and SQLite's own words; the screen only says it is damaged.
  EXPECT_TRUE(log.has("state.db is damaged path=" + db.string() + " error=")) << ::testing::PrintToString(log.lines());
  const std::string damaged_bytes = file_text(db);
  auto preview = run(host.rt, host.bridge().reset_preview(false));
  ASSERT_TRUE(preview) << preview.error().code << " " << preview.error().message;
  auto done = run(host.rt, host.bridge().reset(false));
  ASSERT_TRUE(done) << done.error().code << " " << done.error().message;
  // Kept aside, not deleted, and the report says where.
  ASSERT_TRUE(done->damaged_kept_as);
  EXPECT_EQ(fs::path(*done->damaged_kept_as).parent_path(), env.state_dir());
  EXPECT_EQ(file_text(*done->damaged_kept_as), damaged_bytes);
  EXPECT_TRUE(host.sink->wait_state(running_embedded));
}

void sql(const fs::path& db, const std::string& text) {
  auto c = vantor::store::Connection::open(db.string(), vantor::store::OpenMode::read_write_create);
  ASSERT_TRUE(c) << c.error().fmt();
  auto r = c->exec_batch(text);
  ASSERT_TRUE(r) << r.error().fmt();
}

// The root page of every table and index, and the page size, of a checkpointed database.
std::pair<std::int64_t, std::vector<std::pair<std::string, std::int64_t>>> root_pages(const fs::path& db) {
  auto c = vantor::store::Connection::open(db.string(), vantor::store::OpenMode::read_write_create);
  EXPECT_TRUE(c);
  std::pair<std::int64_t, std::vector<std::pair<std::string, std::int64_t>>> out;
  auto ps = c->prepare("PRAGMA page_size");
  EXPECT_TRUE(ps && ps->step());
  out.first = *ps->column_int64(0);
  auto st = c->prepare("SELECT name, rootpage FROM sqlite_schema WHERE rootpage > 0 ORDER BY rootpage");
  EXPECT_TRUE(st);
  for (auto row = st->step(); row && *row; row = st->step())
    out.second.emplace_back(*st->column_text(0), *st->column_int64(1));
  return out;
}

// A saved state of one peer, five incoming transfers and one outgoing one, with the
// root page of one table or index overwritten at a time: whichever part of the start
// meets the damage, and also where no start-up query reads that page, the page says the
// data is damaged and offers both resets, and the log says why.
TEST(StartFailures, EveryDamagedTableLeadsToTheDamagedDataPage) {
  BridgeEnv env;
  {
    Host first(env);
    ASSERT_TRUE(first.sink->wait_state(running_embedded));
  }
  const auto db = env.state_dir() / "state.db";
  const std::string peer(32, 'a');
  std::string rows = "INSERT INTO peers(peer_id, static_public, display_name, status, paired_at) VALUES ('" + peer +
                     "', zeroblob(32), 'Laptop', 'trusted', 1000);";
  const char* states[] = {"completed", "completed", "failed", "cancelled", "paused"};
  for (int i = 0; i < 5; ++i) {
    const std::string id = "x'" + std::string(30, '0') + "0" + std::to_string(i + 1) + "'";
    rows += "INSERT INTO incoming_transfers(peer_id, transfer_id, file_name, file_size, hash_alg, expected_hash, "
            "chunk_size, part_id, state, created_at, updated_at, last_activity_at, expires_at) VALUES ('" +
            peer + "', " + id + ", 'in" + std::to_string(i) + ".bin', 100, 1, zeroblob(32), 65536, " + id + ", '" +
            states[i] + "', 1000, 1000, 1000, 9000000000000);";
  }
  rows += "INSERT INTO outgoing_transfers(transfer_id, peer_id, source_path, file_name, file_size, source_mtime_ns, "
          "hash_alg, chunk_size, acked_offset, state, created_at, updated_at, last_activity_at, expires_at) VALUES "
          "(x'" + std::string(32, 'b') + "', '" + peer + "', '/nowhere/out.bin', 'out.bin', 100, 1, 1, 65536, 100, "
          "'completed', 1000, 1000, 1000, 9000000000000);"
          "PRAGMA wal_checkpoint(TRUNCATE);";
  sql(db, rows);
  const auto [page_size, roots] = root_pages(db);
  const std::string saved = file_text(db);
  ASSERT_GE(roots.size(), 15u);  // every table and index, those of keys included

  for (const auto& [name, page] : roots) {
    SCOPED_TRACE(name);
    for (const char* f : {"state.db-wal", "state.db-shm"}) fs::remove(env.state_dir() / f);
    {
      std::ofstream out(db, std::ios::binary | std::ios::trunc);
      out << saved;
      out.seekp(static_cast<std::streamoff>((page - 1) * page_size));
      const std::string junk(static_cast<std::size_t>(page_size), '\x5a');
      out.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    BridgeLog log;
    Host host(env);
    ASSERT_TRUE(host.sink->wait_state([](const ev::EngineSnapshot& s) { return s.phase != ev::Phase::starting; }));
    const auto snap = host.bridge().snapshot();
    if (snap.phase != ev::Phase::failed) {
      ADD_FAILURE() << "the damage went unnoticed";
      continue;
    }
    const auto failure = *snap.failure;
    EXPECT_EQ(failure.code, "E_STORAGE_FAILURE");
    EXPECT_EQ(failure.recovery, std::optional<std::uint8_t>(8)) << "hint " << int(failure.recovery.value_or(255));
    EXPECT_TRUE(failure.reset_candidate);
    auto preview = run(host.rt, host.bridge().reset_preview(false));
    EXPECT_TRUE(preview) << preview.error().code << " " << preview.error().message;
    if (preview) {
      EXPECT_FALSE(preview->refusal);
      EXPECT_TRUE(preview->can_keep_identity);
    }
    EXPECT_TRUE(log.has("state.db is damaged path=" + db.string() + " error=")) << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(log.has("the engine did not start error=database error: ")) << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(log.has(" path=" + db.string())) << ::testing::PrintToString(log.lines());
  }
}

}  // namespace
}  // namespace brindlex::engine_bridge::testing

namespace brindlex::engine_bridge::testing {
namespace {

namespace damage = vantor::testing::damage;

// state.db damaged where the start's probes do not look: the engine comes up, and the
// first query that meets the damage, or the full check after the start, takes the
// desktop to the damaged-data page with the log line a damaged start gives.
TEST(DamageWhileRunning, LeadsToTheDamagedDataPage) {
  struct Case {
    const char* name;
    const char* object;
    damage::Kind kind;
  };
  const Case cases[] = {
      {"a later leaf of incoming_transfers overwritten", "incoming_transfers", damage::Kind::whole_page},
      {"random bytes over the cells of a later leaf", "incoming_transfers", damage::Kind::cell_bytes},
      {"random bytes over a listing index leaf, which drops rows from the list", "incoming_by_listing",
       damage::Kind::cell_bytes},
  };
  BridgeEnv env;
  {
    Host first(env);
    ASSERT_TRUE(first.sink->wait_state(running_embedded));
  }
  const auto db = env.state_dir() / "state.db";
  sql(db, damage::history_sql(300));
  for (const char* f : {"state.db-wal", "state.db-shm"}) fs::remove(env.state_dir() / f);
  const std::string saved = file_text(db);
  std::uint32_t seed = 11;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    for (const char* f : {"state.db-wal", "state.db-shm"}) fs::remove(env.state_dir() / f);
    std::ofstream(db, std::ios::binary | std::ios::trunc) << saved;
    const auto leaves = damage::leaf_pages(db, k.object);
    ASSERT_GE(leaves.size(), 3u);
    damage::apply(db, leaves[leaves.size() / 2], k.kind, seed++);

    BridgeLog log;
    Host host(env);
    ASSERT_TRUE(host.sink->wait_state([](const ev::EngineSnapshot& s) { return s.phase == ev::Phase::failed; }));
    // The start itself passed: the damage was met by the running engine.
    EXPECT_TRUE(log.has("the engine runs in this app")) << ::testing::PrintToString(log.lines());
    EXPECT_FALSE(log.has("the engine did not start")) << ::testing::PrintToString(log.lines());
    const auto failure = *host.bridge().snapshot().failure;
    EXPECT_EQ(failure.code, "E_STORAGE_FAILURE");
    EXPECT_EQ(failure.kind, ev::FailureKind::storage_failure);
    EXPECT_EQ(failure.recovery, std::optional<std::uint8_t>(8)) << "hint " << int(failure.recovery.value_or(255));
    EXPECT_TRUE(failure.reset_candidate);
    ASSERT_TRUE(failure.detail);
    EXPECT_NE(failure.detail->find("(restore a copy, or run `brindlex reset`)"), std::string::npos) << *failure.detail;
    EXPECT_TRUE(log.has("state.db is damaged path=" + db.string() + " error=database error: "))
        << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(log.has(" sqlite_code=")) << ::testing::PrintToString(log.lines());

    // No list answers from a damaged file any more, short or whole.
    auto list = run(host.rt, host.bridge().transfer_call(req::List{}));
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().kind, TransferCommandError::Kind::unavailable);
    // The engine let go of the directory: the reset the page offers can run.
    auto preview = run(host.rt, host.bridge().reset_preview(false));
    ASSERT_TRUE(preview) << preview.error().code << " " << preview.error().message;
    EXPECT_FALSE(preview->refusal);
  }
}

}  // namespace
}  // namespace brindlex::engine_bridge::testing

namespace brindlex::engine_bridge::testing {
namespace {

TEST(AttachPhase, AnswersCommandsAndStopsOnShutdownWhileLookingForADaemon) {
  BridgeEnv env;
  LockHolder lock(env.state_dir());
  ASSERT_TRUE(lock.held);
  rt::Runtime r{2, 2};
  auto sink = std::make_shared<RecordingSink>();
  auto config = env.host_config();
  config.pipe_deadline = std::chrono::hours(1);  // only Shutdown can end this phase
  auto host = spawn_host(r, config, sink);
  ASSERT_TRUE(sink->wait_state([](const ev::EngineSnapshot& s) { return s.phase == ev::Phase::starting; }));
  // Start-here does not apply while attaching; families answer unavailable.
  EXPECT_FALSE(run(r, host.bridge->start_here()));
  EXPECT_EQ(run(r, host.bridge->trust_call(req::Revoke{"x"})).error().kind, TrustCommandError::Kind::unavailable);
  EXPECT_EQ(run(r, host.bridge->reset(false)).error().kind, ResetCommandError::Kind::not_applicable);
  run(r, host.bridge->apply_update());
  run(r, host.bridge->shutdown());
  EXPECT_TRUE(run(r, host.task.finished()));
  for (const auto& s : sink->calls().states) EXPECT_NE(s.phase, ev::Phase::failed);
}

}  // namespace
}  // namespace brindlex::engine_bridge::testing
