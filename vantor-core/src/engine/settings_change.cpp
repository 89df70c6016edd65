/*
 * Builds the in-memory settings from the stored rows, and carries a change from the request to the
 * engine parts that keep copies. load and load_job differ in how they read the rows, then both
 * hand them to build. apply checks the whole request before it takes the change lock, and writes
 * the store before the maps, so memory does not run ahead of what was saved. It works on the maps
 * inside with_maps, where nothing is awaited, and does its slow work outside.
 */
#include "engine/settings_change.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "config/paths.hpp"
#include "transfer/fs.hpp"
#include "util/log.hpp"

namespace vantor::engine::settings {
namespace {

constexpr std::string_view LOG = "vantor_core::engine::settings";
using protocol::ErrorCode;

std::string label(const SettingDescriptor& d) {
  return "setting " + std::to_string(d.id) + " (" + std::string(d.name) + ")";
}

api::ApiError invalid(std::string text) { return api::ApiError::invalid_params(text); }

Result<std::shared_ptr<Settings>, state::StateError> build(const rt::Executor& ex, SettingsStorePtr store,
                                                           LoadedSettings loaded, IncomingDir engine_incoming,
                                                           std::optional<IncomingDir> start_option) {
  // An id without a descriptor is passed over without a log line, as there is no name to report.
  for (SettingId id : loaded.bad_ids)
    if (const auto* d = descriptor(id))
      log::warn(LOG, "a stored setting has the wrong type or is out of range; the default applies",
                {{"setting", std::string(d->name)}});
  // A stable sort keeps rows with the same id in load order, which the loop below relies on. Rows
  // (5,a), (2,b), (5,c) become (2,b), (5,a), (5,c), so setting 5 ends up as c.
  std::stable_sort(loaded.entries.begin(), loaded.entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  ValueMap stored;
  for (auto& [id, value] : loaded.entries) stored[id] = std::move(value);  // a later entry wins
  return std::make_shared<Settings>(ex, std::move(engine_incoming), std::move(store), std::move(stored),
                                    std::move(start_option));
}

// Steps 2.1 to 2.4: everything but the directory check.
std::optional<api::ApiError> validate(const Settings& s, const SettingChange& c, std::uint32_t minor) {
  const auto* d = descriptor(c.id);
  // An id that does not exist, one newer than the caller's minor and an unavailable incoming
  // directory all get the same answer. With minor 2, a setting whose since is 3 is therefore
  // unknown to the caller. The null test has to stay first, as the next one reads d.
  if (!d || d->since > minor || (c.id == INCOMING_DIR && !s.incoming_dir_available()))
    return invalid("unknown setting " + std::to_string(c.id));
  // An entry without a value asks for the stored value to be removed, so there is no kind or limit
  // to check.
  if (!c.value) return std::nullopt;
  if (kind_of(*c.value) != d->kind) return invalid(label(*d) + " has the wrong type");
  if (!within_limits(*d, *c.value)) return invalid(label(*d) + " is out of range");
  return std::nullopt;
}

}  // namespace

Result<std::shared_ptr<Settings>, state::StateError> load(const rt::Executor& ex, SettingsStorePtr store,
                                                          IncomingDir engine_incoming,
                                                          std::optional<IncomingDir> start_option) {
  auto loaded = store->load_all();
  if (!loaded) return unexpected(std::move(loaded).error());
  return build(ex, std::move(store), std::move(*loaded), std::move(engine_incoming), std::move(start_option));
}

boost::asio::awaitable<Result<std::shared_ptr<Settings>, state::StateError>> load_job(
    rt::Runtime& rt, dbq::DbRunner runner, SettingsStorePtr store, IncomingDir engine_incoming,
    std::optional<IncomingDir> start_option, bool no_incoming_dir) {
  // The rows are read over the connection the database job holds locked, not through
  // the store, which would lock the state.db mutex a second time. Named before the
  // co_await: a lambda temporary inside a co_await operand is destroyed twice (GCC 12).
  auto ex = rt.executor();
  // The job moves its captures out when it runs, hence mutable, and must run only once.
  auto job = [ex, store = std::move(store), engine_incoming = std::move(engine_incoming),
              start_option = std::move(start_option),
              no_incoming_dir](state::OpenedDb& db) mutable -> Result<std::shared_ptr<Settings>, state::StateError> {
    auto loaded = load_all_locked(db.connection);
    if (!loaded) return unexpected(std::move(loaded).error());
    auto settings = build(ex, std::move(store), std::move(*loaded), std::move(engine_incoming),
                          std::move(start_option));
    // Done inside the job, before the settings are handed back, so the caller does not see them
    // with the marker still to be applied.
    if (settings && no_incoming_dir) (*settings)->clear_for_reload();
    return settings;
  };
  co_return co_await dbq::run(rt, std::move(runner), std::move(job));
}

// A relative path would depend on the working directory of the process and is refused at once. The
// probe comes last because it creates a file, so it runs only on a path known to be a directory.
bool check_incoming_dir(const std::string& path) {
  if (!std::filesystem::path(path).is_absolute()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return transfer::fs::probe_writable_dir(path);
}

// The comparison with the engine's own directory has to come before the protected check, because
// that directory may itself lie inside a protected folder.
bool refused_incoming_dir(const std::string& path, const std::string& engine_incoming) {
  std::error_code ec1, ec2;
  // Resolves links and dot parts, so "/d/x/../in" matches "/d/in" when x is a plain directory. The
  // error codes keep a failure from throwing.
  const auto a = std::filesystem::weakly_canonical(path, ec1);
  const auto b = std::filesystem::weakly_canonical(engine_incoming, ec2);
  if (!ec1 && !ec2 && a == b) return false;
  // Still recognizes the engine's own directory by its exact spelling when either path could not
  // be resolved.
  if (path == engine_incoming) return false;
  return config::is_protected_dir(*config::process_env(), path);
}

boost::asio::awaitable<Result<void, api::ApiError>> apply(ChangeContext& ctx, protocol::cbor::Map params,
                                                          std::uint32_t caller_minor) {
  Settings& s = *ctx.settings;
  // A caller minor of 70000 becomes 0, and validate then treats every setting with a since of 1 or
  // more as unknown.
  const std::uint32_t minor = caller_minor >= 65536 ? 0 : caller_minor;

  auto decoded = protocol::api::decode_settings_params(std::move(params));
  if (!decoded) co_return unexpected(invalid(std::string(api::PARAMS_SCHEMA_TEXT)));
  const std::vector<SettingChange> changes = std::move(*decoded);

  for (const auto& c : changes) {
    if (auto refused = validate(s, c, minor)) co_return unexpected(std::move(*refused));
    // Only a new path value needs the disk check; removals and other kinds are done after
    // validate.
    if (!c.value || kind_of(*c.value) != Kind::Path) continue;
    enum class Verdict : std::uint8_t { usable, unusable, protected_dir };
    // Holds copies of both strings, so the blocking work does not reach into the settings or the
    // request while this coroutine is suspended.
    auto check = [path = std::get<std::string>(*c.value), own = s.engine_incoming().path] {
      if (!check_incoming_dir(path)) return Verdict::unusable;
      if (refused_incoming_dir(path, own)) return Verdict::protected_dir;
      return Verdict::usable;
    };
    auto verdict = co_await rt::blocking(ctx.rt, std::move(check));
    if (verdict && *verdict == Verdict::protected_dir)
      co_return unexpected(invalid(label(*descriptor(c.id)) + std::string(PROTECTED_DIR_SUFFIX)));
    // A blocking call that gave no verdict counts as unusable, so a directory is accepted only
    // after a completed check.
    if (!verdict || *verdict != Verdict::usable)
      co_return unexpected(invalid(label(*descriptor(c.id)) +
                                   " must be an absolute path of an existing directory in which files can be created"));
  }

  // Runs after the entries have passed validation, so a wrong type is reported ahead of a fixed
  // setting. One fixed id refuses the whole request: with changes to 2 and 5 and 5 fixed, 2 is not
  // stored either.
  const auto fixed = s.with_maps([&](Settings::Maps& m) -> std::optional<SettingId> {
    for (const auto& c : changes)
      if (m.fixed.count(c.id)) return c.id;
    return std::nullopt;
  });
  if (fixed)
    co_return unexpected(api::ApiError::make(
        ErrorCode::PolicyDenied, label(*descriptor(*fixed)) + " is fixed by a command-line option of this run"));

  // Held until the coroutine ends, on success past the settings event, so the events of two
  // changes go out in the order of their writes.
  auto permit = co_await s.change_lock().acquire();
  if (!permit) co_return unexpected(api::ApiError{ErrorCode::StorageFailure, std::nullopt});

  // Read only once the lock is held; taken earlier, these values could be outdated by another
  // change finishing in between. The third field stays empty until the maps are updated.
  std::vector<values::Compared> compared = s.with_maps([&](Settings::Maps&) {
    std::vector<values::Compared> out;
    for (const auto& c : changes) out.push_back({c.id, s.resolve_locked(*descriptor(c.id)), {}});
    return out;
  });

  auto written = co_await persist(ctx.rt, s.store(), changes);
  if (!written) {
    permit->release();
    ctx.flags.set(Condition::storage_failure, true);
    co_return unexpected(api::ApiError{ErrorCode::StorageFailure, std::nullopt});
  }

  // The new values are stored and resolved in one with_maps call, so another user of with_maps
  // does not meet a half-applied change.
  const auto changed = s.with_maps([&](Settings::Maps& m) {
    for (const auto& c : changes) {
      if (c.value) {
        m.stored[c.id] = *c.value;
      } else {
        m.stored.erase(c.id);
      }
    }
    // Compares resolved values rather than stored ones, because removing a stored value lets
    // another source, such as the default, take over.
    for (auto& e : compared) e.current = s.resolve_locked(*descriptor(e.id));
    return values::changed(compared);
  });
  ctx.flags.set(Condition::storage_failure, false);
  // Without an effective change no target is called and no event is published, although the write
  // itself went through.
  if (changed.empty()) co_return Result<void, api::ApiError>{};

  // The two flags put off work that several settings share: changing both the incoming directory
  // and the free-space margin leads to one apply_storage_limits call, made with both new values.
  bool renew_session = false;
  bool renew_transfer = false;
  for (const auto& e : changed) {
    const auto now = s.get(e.id);
    // Points into now, so it must not be used beyond this round of the loop. When it is null, the
    // cases below fall back to false or to the default size.
    const SettingValue* v = now ? &now->first : nullptr;
    switch (e.id) {
      case CLIPBOARD_SYNC: {
        const bool* b = v ? std::get_if<bool>(v) : nullptr;
        ctx.targets.clipboard_apply_settings(b ? *b : false);
        break;
      }
      case MAX_CLIPBOARD_SIZE: {
        const std::uint64_t* n = v ? std::get_if<std::uint64_t>(v) : nullptr;
        ctx.targets.clipboard_set_max_size(n ? *n : DEFAULT_MAX_CLIPBOARD_SIZE);
        renew_session = true;
        break;
      }
      case DELIVER_LATEST_ON_RECONNECT: {
        const bool* b = v ? std::get_if<bool>(v) : nullptr;
        const bool on = b ? *b : false;
        ctx.targets.clipboard_set_deliver_latest(on);
        // With delivery on reconnect turned off, an item held back for it has no further use and
        // is dropped.
        if (!on) ctx.targets.discard_pending_clipboard_item();
        break;
      }
      case INCOMING_DIR:
      case MIN_FREE_SPACE_MARGIN:
        renew_transfer = true;
        break;
      default:
        break;  // show_source_device: only clients act on it
    }
  }
  // The snapshot is taken after the maps were updated, so it carries the new values.
  if (renew_session) ctx.targets.send_local_session_params(s.snapshot(ctx.session));
  if (renew_transfer) {
    IncomingDir dir = s.incoming_dir();
    co_await ctx.targets.apply_storage_limits(std::move(dir), s.min_free_space_margin());
  }

  std::vector<SettingItem> items;
  for (const auto& e : changed) items.push_back(SettingItem{e.id, e.current.first, e.current.second});
  // The changes are in request order until here, and the event promises id order: a request for 6
  // and then 2 is published as 2, 6.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  ctx.targets.publish_settings_changed(std::move(items));
  co_return Result<void, api::ApiError>{};
}

}  // namespace vantor::engine::settings
