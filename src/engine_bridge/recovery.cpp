// The failed phase and the device reset.
#include "engine_bridge/recovery.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "config/config.hpp"
#include "engine_bridge/model.hpp"
#include "keystore_os/os_store.hpp"
#include "state/files.hpp"

namespace brindlex::engine_bridge::host {

// Sets the kind from the error code and the reset offer from the category, independently of each
// other. Category 5 or 8 makes the failure a reset candidate, 4 or 9 does not. A key store timeout
// has a kind of its own but shares the code E_STORAGE_FAILURE, so a reader has to look at the kind
// to recognise it.
StartFailure classify_start_error(const vantor::state::StateError& e) {
  using vantor::state::StateErrc;
  StartFailure f;
  f.code = recovery::state_error_code(e);
  switch (e.code()) {
    case StateErrc::Locked: f.kind = FailureKind::state_locked; break;
    case StateErrc::NewerState: f.kind = FailureKind::start_failed; break;
    case StateErrc::KeyStoreTimeout: f.kind = FailureKind::key_store_unreachable; break;
    default: f.kind = FailureKind::storage_failure; break;
  }
  const int hint = e.category();
  // The stored hint is narrowed to eight bits, while the range test below uses the full value.
  f.recovery = static_cast<std::uint8_t>(hint);
  f.reset_candidate = hint >= 5 && hint <= 8;
  return f;
}

}  // namespace brindlex::engine_bridge::host

namespace brindlex::engine_bridge::recovery {

namespace rt = vantor::rt;
using vantor::Result;
using vantor::unexpected;

// Shared by the start failure, the directory lookup and the reset errors, so the page sees one
// code for the same state error. Errors without a case become E_STORAGE_FAILURE.
std::string state_error_code(const vantor::state::StateError& e) {
  switch (e.code()) {
    case vantor::state::StateErrc::Locked: return "E_STATE_LOCKED";
    case vantor::state::StateErrc::NewerState: return "E_STATE_VERSION";
    default: return "E_STORAGE_FAILURE";
  }
}

namespace {
// The host's lookup as the configuration layer reads the environment.
class LookupEnv final : public vantor::config::EnvSource {
 public:
  explicit LookupEnv(vantor::ipc::endpoint::Lookup l) : lookup_(std::move(l)) {}
  // Passes the question to the host's lookup, so the configuration is resolved from the host's
  // values and not straight from the process environment.
  std::optional<std::string> get(std::string_view name) const override { return lookup_(name); }

 private:
  vantor::ipc::endpoint::Lookup lookup_;
};
}  // namespace

// Loads the configuration first, because a broken one must stop a preview or reset before a
// directory is chosen. Every failure here is reported with unchanged = true: only reading has
// happened so far. The second field of the result tells the jobs whether the key store is the key
// file.
Result<StateDirChoice, ResetCommandError> resolve_state_dir(const vantor::ipc::endpoint::Lookup& env) {
  LookupEnv source(env);
  auto cfg = vantor::config::load(source);
  if (!cfg) {
    const auto& err = cfg.error();
    if (const auto* c = std::get_if<vantor::config::ConfigError>(&err))
      return unexpected(ResetCommandError::failed("E_CONFIG_INVALID", c->path + ": " + c->message, true));
    if (const auto* s = std::get_if<vantor::state::StateError>(&err))
      return unexpected(ResetCommandError::failed(state_error_code(*s), "", true));
    return unexpected(ResetCommandError::failed("E_ENGINE_UNAVAILABLE", "", true));
  }
  auto dir = vantor::config::default_state_dir(source);
  if (!dir) return unexpected(ResetCommandError::failed("E_ENGINE_UNAVAILABLE", "", true));
  return StateDirChoice{*dir, cfg->key_store == vantor::config::KeyStoreKind::file};
}

// Turns a reset error into a code, its text and the promise whether the device is unchanged. That
// promise is withdrawn just for the kinds that may have stopped half way. A new kind without a
// case would be reported as E_STORAGE_FAILURE and unchanged, so give it a case if it can leave a
// partial reset.
ResetCommandError reset_failure(const vantor::state::ResetError& e) {
  using K = vantor::state::ResetError::Kind;
  std::string code = "E_STORAGE_FAILURE";
  bool unchanged = true;
  switch (e.kind()) {
    case K::Locked: code = "E_STATE_LOCKED"; break;
    case K::Failed: code = "E_CONFIG_INVALID"; break;
    // Both keep the starting values: the storage code and unchanged = true.
    case K::Refused:
    case K::NotConfirmed: break;
    case K::Unfinished: unchanged = false; break;
    case K::State:
      // Without an inner state error the starting code stays.
      if (e.state_error()) code = state_error_code(*e.state_error());
      break;
    // The engine's own crash hook: it may have stopped half way.
    case K::SimulatedCrash: unchanged = false; break;
  }
  return ResetCommandError::failed(std::move(code), e.fmt(), unchanged);
}

namespace {

// Translates the engine's preview for the page. Store, database condition, key check and refusal
// are cast by number, so the paired enums must keep equal values.
ResetPreview preview_view(const vantor::reset::Preview& p, bool keep_identity) {
  ResetPreview v;
  v.form = keep_identity ? ResetForm::keep_identity : ResetForm::full;
  v.store = static_cast<ResetStore>(p.form.store);
  v.device_name = p.device_name;
  v.fingerprint = p.fingerprint;
  v.can_keep_identity = p.can_keep_identity;
  v.db = static_cast<StateDbCondition>(p.db);
  v.key_check = static_cast<KeyCheck>(p.key_check);
  v.key_file_next_to_os_store = p.key_file_next_to_os_store;
  v.key_file_fingerprint = p.key_file_fingerprint;
  // An absent list stays absent and is not turned into an empty one, so the page can tell "not
  // known" from "no peers".
  if (p.peers) {
    std::vector<ResetPeer> peers;
    for (const auto& e : *p.peers) {
      ResetPeer rp;
      // The alias wins over the peer's display name when there is one.
      rp.name = e.alias ? *e.alias : e.display_name;
      // The status arrives as text; a word not listed here becomes other instead of failing the
      // preview.
      rp.status = e.status == "trusted"        ? ResetPeerStatus::trusted
                  : e.status == "revoked"      ? ResetPeerStatus::revoked
                  : e.status == "needs_repair" ? ResetPeerStatus::needs_repair
                                               : ResetPeerStatus::other;
      peers.push_back(std::move(rp));
    }
    v.peers = std::move(peers);
  }
  v.unfinished_transfers = p.unfinished_transfers;
  v.only_default_incoming_searched = p.only_default_incoming_searched;
  if (p.refusal) v.refusal = static_cast<ResetRefusal>(p.refusal->kind);
  return v;
}

// Runs as a blocking job. The preview goes to the page, while the confirmation stays behind in the
// loop's reset plan and is later handed to reset_job.
Result<Previewed, ResetCommandError> preview_job(const vantor::ipc::endpoint::Lookup& env, bool keep_identity) {
  auto dir = resolve_state_dir(env);
  if (!dir) return unexpected(dir.error());
  auto p = vantor::reset::run_preview(dir->state_dir, dir->key_file_selected, keep_identity,
                                      vantor::reset::state_db_reader());
  if (!p) return unexpected(reset_failure(p.error()));
  Previewed out;
  out.preview = preview_view(*p, keep_identity);
  // A refused preview carries nothing a reset could use.
  if (!p->refusal) out.confirmation = p->form;
  return out;
}

Result<ResetDone, ResetCommandError> reset_job(const vantor::ipc::endpoint::Lookup& env,
                                               const vantor::reset::ResetConfirmation& c, bool keep_identity) {
  // The directory and key store choice are resolved afresh, so they follow the configuration as it
  // is now, not as it was at the preview.
  auto dir = resolve_state_dir(env);
  if (!dir) return unexpected(dir.error());
  auto r = vantor::reset::run_reset(dir->state_dir, dir->key_file_selected, keep_identity, c,
                                    vantor::reset::state_db_reader());
  if (!r) return unexpected(reset_failure(r.error()));
  ResetDone d;
  d.form = keep_identity ? ResetForm::keep_identity : ResetForm::full;
  // Finding nothing to remove is a success too, so the failed phase ends and the engine is started
  // again.
  d.nothing_to_remove = r->nothing_to_reset;
  d.part_files_left = r->left_behind;
  d.only_default_incoming_searched = r->only_default_incoming_searched;
  d.kept_fingerprint = r->fingerprint;
  d.damaged_kept_as = r->damaged_kept_as;
  return d;
}

}  // namespace

boost::asio::awaitable<Result<Previewed, ResetCommandError>> inspect_state(rt::Runtime& rt, const HostConfig& config,
                                                                           bool keep_identity) {
  // The job takes its own copy of the lookup, so it needs no reference to config while it runs
  // elsewhere.
  auto env = config.env;
  auto job = [env, keep_identity] { return preview_job(env, keep_identity); };
  auto done = co_await rt::blocking(rt, std::move(job));
  // Two results are nested: the outer one says whether the job ran, the inner one is its answer. A
  // preview that did not run gets the default error.
  if (!done) co_return unexpected(ResetCommandError{});
  co_return std::move(*done);
}

boost::asio::awaitable<Result<ResetDone, ResetCommandError>> reset_state(rt::Runtime& rt, const HostConfig& config,
                                                                         vantor::reset::ResetConfirmation confirmation,
                                                                         bool keep_identity) {
  auto env = config.env;
  auto job = [env, c = std::move(confirmation), keep_identity] { return reset_job(env, c, keep_identity); };
  auto done = co_await rt::blocking(rt, std::move(job));
  // Unlike a preview, a reset job that broke off may already have removed something, so unchanged
  // is false.
  if (!done) co_return unexpected(ResetCommandError::failed("E_STORAGE_FAILURE", "", false));
  co_return std::move(*done);
}

namespace {

// Chooses the key file only on a device that has neither a choice nor data; the checks come before
// the write, so a refusal leaves the settings file as it was.
Result<void, std::string> choose_key_file_job(const vantor::ipc::endpoint::Lookup& env) {
  LookupEnv source(env);
  auto path = vantor::config::config_path(source);
  auto dir = vantor::config::default_state_dir(source);
  auto cfg = vantor::config::load(source);
  // A file that does not parse is named with the parser's own words: they say what to fix.
  if (!cfg)
    if (const auto* c = std::get_if<vantor::config::ConfigError>(&cfg.error())) return unexpected(c->path + ": " + c->message);
  if (!path || !dir || !cfg) return unexpected(std::string("the settings file could not be read"));
  // An existing choice is never overwritten, whichever store it names.
  if (cfg->key_store_chosen) return unexpected(std::string("a key store is already chosen"));
  // Data counts as present unless lstat says clearly that the name does not exist. Success
  // refuses, and so does an error such as EACCES, because a new key store beside existing data
  // could not open it. lstat does not follow links, so a dangling link also counts as data.
  struct stat st {};
  if (::lstat((*dir / vantor::state::STATE_DB).c_str(), &st) == 0 || errno != ENOENT)
    return unexpected(std::string("this device already has data"));
  auto written = vantor::config::write_key_store_file(*path);
  if (!written) return unexpected(vantor::config::to_text(written.error()));
  vantor::log::info(LOG, "the key file was chosen in config.toml", {{"path", path->string()}});
  return {};
}

}  // namespace

boost::asio::awaitable<Result<void, std::string>> choose_key_file(rt::Runtime& rt, const HostConfig& config) {
  auto env = config.env;
  auto job = [env] { return choose_key_file_job(env); };
  auto done = co_await rt::blocking(rt, std::move(job));
  if (!done) co_return unexpected(std::string("blocking task failed"));
  co_return std::move(*done);
}

// Only the kind failed is logged as a warning; a request that was merely not applicable leaves no
// log line.
void log_reset(const Result<ResetDone, ResetCommandError>& r) {
  if (r) {
    vantor::log::info(LOG, "the device was reset");
  } else if (r.error().kind == ResetCommandError::Kind::failed) {
    vantor::log::warn(LOG, "the reset failed", {{"code", r.error().code}, {"unchanged", r.error().unchanged}});
  }
}

}  // namespace brindlex::engine_bridge::recovery

namespace brindlex::engine_bridge {

// Sends the command's own error type and returns true. Commands without a branch get no answer
// here and return false; their fate is left to the caller.
bool answer_unavailable(BridgeCommand& command) {
  return std::visit(
      [](auto& c) -> bool {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, cmd::Pairing>) {
          c.reply.send(vantor::unexpected(PairingCommandError{PairingCommandError::Kind::not_applicable, {}}));
        } else if constexpr (std::is_same_v<C, cmd::Transfer>) {
          c.reply.send(vantor::unexpected(TransferCommandError{TransferCommandError::Kind::unavailable, {}}));
        } else if constexpr (std::is_same_v<C, cmd::Trust> || std::is_same_v<C, cmd::RelayProvision>) {
          c.reply.send(vantor::unexpected(TrustCommandError{TrustCommandError::Kind::unavailable, {}}));
        } else if constexpr (std::is_same_v<C, cmd::Settings>) {
          c.reply.send(vantor::unexpected(SettingsCommandError{SettingsCommandError::Kind::unavailable, {}}));
        } else if constexpr (std::is_same_v<C, cmd::ResetPreview> || std::is_same_v<C, cmd::Reset>) {
          c.reply.send(vantor::unexpected(ResetCommandError{}));
        } else {
          return false;
        }
        return true;
      },
      command);
}

namespace {
// How often a failure that shows the store's password prompt looks whether it is still up.
constexpr auto PROMPT_LOOK = std::chrono::milliseconds(250);
}  // namespace

// Serves commands while no engine runs. It ends with restart after Retry, a chosen key file or a
// successful reset, and with stop after Shutdown or when the command channel closes. The failure
// is a local copy that is changed and published again; shared and config must outlive the
// coroutine.
boost::asio::awaitable<FailedPhaseEnd> unavailable_loop(StartFailure failure, BridgeShared& shared,
                                                        const HostConfig& config,
                                                        std::shared_ptr<vantor::keystore_os::StoreCalls> calls) {
  vantor::log::warn(LOG, "the engine is not available", {{"code", failure.code}});
  const bool candidate = failure.reset_candidate;
  // Phase, failure and the cleared engine data change in one step, so no snapshot shows the failed
  // phase beside old peers or settings.
  model::change_and_publish(*shared.view, *shared.sink, [&](engine_view::EngineSnapshot& s) {
    s.phase = engine_view::Phase::failed;
    s.failure = failure;
    s.mode.reset();
    s.own.reset();
    s.settings.reset();
    s.peers.clear();
    s.relays.clear();
    s.pairings.clear();
  });
  // What the last preview permits. It lives outside the loop because preview and reset arrive as
  // separate commands.
  std::optional<recovery::ResetPlan> plan;
  for (;;) {
    std::optional<BridgeCommand> next;
    // Polling is needed only while the password prompt is up, since its end sends no command. Once
    // the wait turns to answered, the loop falls back to a plain receive.
    if (calls && failure.key_store_wait == engine_view::KeyStoreWait::prompting) {
      auto got = co_await vantor::rt::receive_until(shared.commands.inbox(), vantor::rt::Clock::now() + PROMPT_LOOK);
      // An empty outer result means the channel closed; an empty inner one means the time ran out
      // with no command.
      if (!got) co_return FailedPhaseEnd::stop;
      if (!*got) {
        // Answered or dismissed: the page says that Try again now goes on.
        if (!calls->prompting()) {
          failure.key_store_wait = engine_view::KeyStoreWait::answered;
          model::change_and_publish(*shared.view, *shared.sink,
                                    [&](engine_view::EngineSnapshot& s) { s.failure = failure; });
        }
        continue;
      }
      next = std::move(*got);
    } else {
      next = co_await shared.commands.receive();
      if (!next) co_return FailedPhaseEnd::stop;
    }
    BridgeCommand command = std::move(*next);
    if (std::holds_alternative<cmd::Retry>(command)) co_return FailedPhaseEnd::restart;
    if (auto* c = std::get_if<cmd::Shutdown>(&command)) {
      c->reply.send(Ack{});
      co_return FailedPhaseEnd::stop;
    }
    if (auto* c = std::get_if<cmd::ApplyUpdate>(&command)) {
      c->reply.send(Ack{});
      continue;
    }
    if (auto* c = std::get_if<cmd::UseKeyFile>(&command)) {
      if (!failure.key_file_offered) continue;  // the dropped reply: not offered
      auto chosen = co_await recovery::choose_key_file(*shared.rt, config);
      // Read before the result is moved into the reply. A failed choice keeps the loop going, so
      // the page can try something else.
      const bool ok = chosen.has_value();
      c->reply.send(std::move(chosen));
      if (ok) co_return FailedPhaseEnd::restart;
      continue;
    }
    if (auto* c = std::get_if<cmd::ResetPreview>(&command)) {
      // Cleared first, so a refused or failed preview also cancels the permission of an earlier
      // one.
      plan.reset();
      if (!candidate) {
        c->reply.send(vantor::unexpected(ResetCommandError{}));
        continue;
      }
      auto got = co_await recovery::inspect_state(*shared.rt, config, c->keep_identity);
      if (got) {
        // The confirmation is copied into the plan and only the preview is sent. It may be empty
        // for a refused preview, which the reset branch then rejects.
        plan = recovery::ResetPlan{c->keep_identity, got->confirmation};
        c->reply.send(std::move(got->preview));
      } else {
        c->reply.send(vantor::unexpected(std::move(got).error()));
      }
      continue;
    }
    if (auto* c = std::get_if<cmd::Reset>(&command)) {
      // Taking the plan out makes it good for one attempt. After a preview with keep_identity =
      // true, a reset with false is refused and uses the plan up, so a following reset with true
      // is refused as well until a new preview is made.
      auto taken = std::exchange(plan, std::nullopt);
      if (!candidate || !taken || !taken->confirmation || taken->keep_identity != c->keep_identity) {
        c->reply.send(vantor::unexpected(ResetCommandError{}));
        continue;
      }
      auto done = co_await recovery::reset_state(*shared.rt, config, *taken->confirmation, c->keep_identity);
      // Logged before the result is moved into the reply.
      recovery::log_reset(done);
      const bool ok = done.has_value();
      c->reply.send(std::move(done));
      if (ok) co_return FailedPhaseEnd::restart;
      continue;
    }
    // StartHere: dropping the reply answers not applicable. InstallFailed: nothing.
    answer_unavailable(command);
  }
}

}  // namespace brindlex::engine_bridge
