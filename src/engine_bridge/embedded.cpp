// Starting the engine inside the desktop process: configuration, state directory, key
// store and clipboard backend (blocking pool), engine, socket server for other local
// clients, then the in-process client and its hello. Anything started is stopped again
// on every outcome but success, so engine.lock is free when a failure is returned.
#include <sys/stat.h>

#include <sqlite3.h>

#include <cerrno>

#include "config/config.hpp"
#include "config/device_name.hpp"
#include "clipboard/x11_clipboard.hpp"
#include "discovery/engine_link.hpp"
#include "engine_bridge/host_records.hpp"
#include "keystore/device_keys.hpp"
#include "keystore_os/os_store.hpp"
#include "state/files.hpp"

namespace brindlex::engine_bridge::host {

namespace rt = vantor::rt;
namespace ipc = vantor::ipc;
namespace engine = vantor::engine;

namespace {

class LookupEnv final : public vantor::config::EnvSource {
 public:
  explicit LookupEnv(ipc::endpoint::Lookup l) : lookup_(std::move(l)) {}
  std::optional<std::string> get(std::string_view name) const override { return lookup_(name); }

 private:
  ipc::endpoint::Lookup lookup_;
};

constexpr std::uint16_t DEFAULT_PORT = 47017;

vantor::SocketAddr to_addr(const vantor::config::SocketAddress& a) {
  vantor::SocketAddr s;
  s.is_v6 = a.is_v6;
  s.ip = a.ip;
  s.port = a.port;
  return s;
}

engine::StartOptions embedded_options(const std::filesystem::path& state_dir, vantor::keystore::KeyStorePtr key_store,
                                      const HostConfig& config, bool config_discovery,
                                      std::shared_ptr<vantor::clipboard::ClipboardBackend> clipboard,
                                      vantor::SocketAddr listen) {
  engine::StartOptions o;
  o.state_dir = state_dir;
  o.device_name = vantor::config::default_device_name();
  o.agent = config.client_name;
  o.platform = engine::PLATFORM_LINUX;
  o.listen = listen;
  o.key_store = std::move(key_store);
  o.clipboard = std::move(clipboard);
  const bool discovery = config.discovery && config_discovery;
  if (discovery) {
    o.discovery = engine::Discovery::System;
    o.discovery_starter = vantor::discovery::system_starter();
    o.network_watch.kind = engine::NetworkWatch::Kind::System;
  }
  o.daemon = false;
  return o;
}

boost::asio::awaitable<void> stop_engine(engine::Engine e) { co_await engine::shutdown(std::move(e)); }

bool key_store_unreachable(const vantor::state::StateError& e) {
  return e.code() == vantor::state::StateErrc::KeyStoreUnreachable ||
         e.code() == vantor::state::StateErrc::KeyStoreTimeout;
}

// The file system that holds the data is full, or the account's quota on it used up:
// said so plainly, since no reset or permission change helps.
bool disk_full(const vantor::state::StateError& e) {
  if (const auto* io = e.io_error()) return io->os_code == ENOSPC || io->os_code == EDQUOT;
  if (const auto* db = e.db_error()) return db->kind == vantor::state::DbError::Kind::sqlite && db->primary_code() == SQLITE_FULL;
  return false;
}

// What the state directory held when the start chose its key store, and the calls
// into the system store.
struct KeyStoreScene {
  // No state.db yet, and nothing named the key store.
  bool first_start = false;
  // state.db and keys.cbor both there, and nothing named the key store.
  bool key_file_beside = false;
  std::shared_ptr<vantor::keystore_os::StoreCalls> calls;
};

// The classified failure with the engine's own text, which ends with its remedy. On a
// first start the key file is offered when the system store is what failed. Once
// state.db exists its identity lives in the store that made it, so no other store is
// offered then; a key file beside it is only pointed out, with the way to name it.
StartFailure state_failure(const vantor::state::StateError& e, const KeyStoreScene& scene) {
  StartFailure f = classify_start_error(e);
  f.detail = e.fmt();
  const bool unreachable = key_store_unreachable(e);
  f.key_file_offered = scene.first_start && unreachable;
  f.key_file_beside = scene.key_file_beside && unreachable;
  f.disk_full = disk_full(e);
  if (e.code() == vantor::state::StateErrc::KeyStoreTimeout || vantor::keystore_os::is_no_answer(e)) {
    // Read in this order: a prompt answered between the two reads still counts as answered.
    if (scene.calls && scene.calls->prompting())
      f.key_store_wait = engine_view::KeyStoreWait::prompting;
    else if (scene.calls && scene.calls->prompted())
      f.key_store_wait = engine_view::KeyStoreWait::answered;  // answered just before the limit
    else
      f.key_store_wait = engine_view::KeyStoreWait::no_answer;
  }
  return f;
}

// The failure screen says only that the data is damaged; the log keeps where and SQLite's
// own words, for whoever tries to rescue the file.
void log_damaged(const vantor::state::StateError& e, const std::filesystem::path& state_dir) {
  if (vantor::state::recovery_name(e.category()) != "stateDamaged") return;
  const std::string path = (state_dir / vantor::state::STATE_DB).string();
  const std::string error = e.fmt();
  if (const auto* db = e.db_error())
    vantor::log::warn(LOG, "state.db is damaged", {{"path", path}, {"error", error}, {"sqlite_code", db->extended_code}});
  else
    vantor::log::warn(LOG, "state.db is damaged", {{"path", path}, {"error", error}});
}

// SQLite found state.db corrupt or not a database. Met by a later part (the transfer
// engine's start-up passes) it tells as much as met by the claim, and leads to the same
// page with the same resets.
bool sqlite_refused_the_file(const vantor::state::StateError& e) {
  const auto name = vantor::state::recovery_name(e.category());
  return name == "stateDamaged" || name == "foreignState";
}

// The failure page shows a classified failure; the log keeps the engine's own words,
// and what they are about: the file of a state error, or the key store of a key-store one.
struct NotStartedAbout {
  std::optional<std::filesystem::path> state_db;
  std::optional<std::string> key_store;
};
void log_not_started(const std::string& error, const NotStartedAbout& about) {
  if (about.key_store)
    vantor::log::warn(LOG, "the engine did not start", {{"error", error}, {"key_store", *about.key_store}});
  else if (about.state_db)
    vantor::log::warn(LOG, "the engine did not start", {{"error", error}, {"path", about.state_db->string()}});
  else
    vantor::log::warn(LOG, "the engine did not start", {{"error", error}});
}

// The key store as the log names it: the system's, or the key file's path.
std::string key_store_name(vantor::config::KeyStoreKind kind, const std::filesystem::path& state_dir) {
  return kind == vantor::config::KeyStoreKind::os ? "system" : (state_dir / vantor::state::KEYS_CBOR).string();
}

struct Selected {
  vantor::Result<vantor::keystore::KeyStorePtr, vantor::state::StateError> store;
  bool state_db_absent = false;
  bool key_file_present = false;
};

// Only a socket that someone else holds is "not owned"; a file of ours in the way is a
// place that cannot be used, and a failing system is a storage failure.
StartFailure endpoint_failure(const ipc::endpoint::EndpointError& e) {
  using K = ipc::endpoint::EndpointError::Kind;
  switch (e.kind) {
    case K::not_owned:
    case K::foreign: return plain_failure("E_ENGINE_UNAVAILABLE", FailureKind::endpoint_not_owned);
    case K::io: return plain_failure("E_STORAGE_FAILURE", FailureKind::storage_failure);
    case K::invalid:
    case K::blocked: break;
  }
  return plain_failure("E_ENGINE_UNAVAILABLE", FailureKind::engine_unavailable);
}

}  // namespace

StartFailure damaged_failure(const vantor::state::StateError& e, const std::filesystem::path& state_dir) {
  // A file that stopped being a database under a running engine is damaged too, as
  // long as it still starts like one.
  const auto explained = vantor::state::explain_open_failure(state_dir, e);
  log_damaged(explained, state_dir);
  return state_failure(explained, KeyStoreScene{});
}

boost::asio::awaitable<StartOutcome> start_embedded(const HostConfig& config, rt::Runtime& rt) {
  LookupEnv env(config.env);
  auto cfg = vantor::config::load(env);
  if (!cfg) {
    const auto& err = cfg.error();
    if (const auto* c = std::get_if<vantor::config::ConfigError>(&err)) {
      StartFailure f{FailureKind::config_invalid, "E_CONFIG_INVALID", c->path + ": " + c->message,
                     static_cast<std::uint8_t>(vantor::state::CATEGORY_CONFIG_INVALID), false, false};
      co_return outcome::Failed{std::move(f)};
    }
    if (const auto* s = std::get_if<vantor::state::StateError>(&err))
      co_return outcome::Failed{classify_start_error(*s)};
    co_return outcome::Failed{plain_failure("E_ENGINE_UNAVAILABLE", FailureKind::engine_unavailable)};
  }
  auto dir = vantor::config::default_state_dir(env);
  if (!dir) co_return outcome::Failed{plain_failure("E_ENGINE_UNAVAILABLE", FailureKind::engine_unavailable)};
  const auto state_dir = *dir;

  const auto kind = cfg->key_store;
  auto calls = std::make_shared<vantor::keystore_os::StoreCalls>();
  auto select_job = [kind, state_dir, calls] {
    struct stat st {};
    const bool absent = ::lstat((state_dir / vantor::state::STATE_DB).c_str(), &st) != 0 && errno == ENOENT;
    const bool key_file = ::lstat((state_dir / vantor::state::KEYS_CBOR).c_str(), &st) == 0;
    return Selected{vantor::keystore_os::select_key_store(kind, state_dir, calls), absent, key_file};
  };
  auto selected = co_await rt::blocking(rt, std::move(select_job));
  if (!selected) co_return outcome::Failed{plain_failure("E_STORAGE_FAILURE", FailureKind::start_failed)};
  const bool unchosen_os = kind == vantor::config::KeyStoreKind::os && !cfg->key_store_chosen;
  const KeyStoreScene scene{selected->state_db_absent && unchosen_os,
                            !selected->state_db_absent && selected->key_file_present && unchosen_os, calls};
  if (!selected->store) {
    const auto& e = selected->store.error();
    log_not_started(e.fmt(), {std::nullopt, key_store_unreachable(e) ? std::optional(key_store_name(kind, state_dir))
                                                                      : std::nullopt});
    co_return outcome::AttachOnce{state_failure(selected->store.error(), scene), calls};
  }
  auto key_store = std::move(*selected->store);

  std::shared_ptr<vantor::clipboard::ClipboardBackend> clipboard;
  if (config.system_clipboard) {
    auto create_job = [] { return vantor::clipboard::x11::create_backend(); };
    auto made = co_await rt::blocking(rt, std::move(create_job));
    if (made) clipboard = std::move(*made);
  }

  const bool configured_listen = cfg->listen.has_value();
  auto listen = configured_listen ? to_addr(*cfg->listen) : vantor::SocketAddr::v4(0, 0, 0, 0, DEFAULT_PORT);
  auto options = embedded_options(state_dir, key_store, config, cfg->discovery, clipboard, listen);
  auto started = co_await engine::start_engine(rt, std::move(options));
  if (!started && started.error().kind == engine::StartError::Kind::Transport && !configured_listen) {
    // The default port is taken: let the system pick one, once.
    auto retry = embedded_options(state_dir, key_store, config, cfg->discovery, clipboard,
                                  vantor::SocketAddr::v4(0, 0, 0, 0, 0));
    started = co_await engine::start_engine(rt, std::move(retry));
  }
  if (!started) {
    const auto& e = started.error();
    if (e.kind == engine::StartError::Kind::State && e.state &&
        e.state->code() == vantor::state::StateErrc::Locked)
      co_return outcome::Attach{};
    // A key store that failed or gave no answer is what the start is about, whichever
    // part of the start met it: state.db may not even exist yet.
    if (e.state && key_store_unreachable(*e.state)) {
      log_not_started(e.display(), {std::nullopt, key_store_name(kind, state_dir)});
      co_return outcome::Failed{state_failure(*e.state, scene), calls};
    }
    std::optional<std::filesystem::path> state_db;
    if (e.state) state_db = state_dir / vantor::state::STATE_DB;
    log_not_started(e.display(), {state_db, std::nullopt});
    if (e.state && (e.kind == engine::StartError::Kind::State || sqlite_refused_the_file(*e.state))) {
      log_damaged(*e.state, state_dir);
      co_return outcome::Failed{state_failure(*e.state, scene), calls};
    }
    StartFailure f = plain_failure("E_STORAGE_FAILURE", FailureKind::storage_failure);
    f.recovery = static_cast<std::uint8_t>(vantor::state::CATEGORY_NOT_ABOUT_STATE);
    f.disk_full = e.state && disk_full(*e.state);
    co_return outcome::Failed{std::move(f)};
  }
  engine::Engine eng = std::move(*started);

  auto endpoint = ipc::endpoint::pipe_name(config.env);
  if (!endpoint) {
    auto f = pipe_name_failure(endpoint.error());
    co_await stop_engine(eng);
    co_return outcome::Failed{std::move(f)};
  }
  auto server = ipc::server::start(eng, *endpoint);
  if (!server) {
    // The failure record carries no text: the log is where the path and its cause show.
    vantor::log::warn(LOG, "the engine's local socket cannot be served",
                      {{"path", endpoint->name}, {"error", server.error().display()}});
    auto f = endpoint_failure(server.error());
    co_await stop_engine(eng);
    co_return outcome::Failed{std::move(f)};
  }

  auto client = ipc::client::Client::in_process(engine::start_helper(eng));
  auto hello = co_await client.hello();
  if (!hello) {
    co_await client.close();
    co_await std::move(*server).shutdown();
    co_await stop_engine(eng);
    co_return outcome::Failed{plain_failure("E_ENGINE_UNAVAILABLE", FailureKind::start_failed)};
  }
  client.set_engine_info(*hello);
  Embedded conn{std::move(client), std::move(*server), eng->local_address, eng};
  co_return outcome::Embedded{std::move(conn)};
}

}  // namespace brindlex::engine_bridge::host
