/*
 * Holds the table of setting descriptors and answers lookups from three layers: a value fixed at
 * start, then a stored one, then the default. get and view both go through resolve_locked, so a
 * single lookup and a list follow the same precedence; the typed getters wrap get and add a
 * fallback. The maps are read and changed under mutex_, which is not recursive, so code holding it
 * must call resolve_locked and not the public getters.
 */
#include "settings/settings.hpp"

#include <algorithm>

namespace vantor::engine::settings {
namespace {

// Position matters: descriptor() finds id n at index n - 1, and view() returns items in this
// order. A new entry must go at the end with the next id.
constexpr std::array<SettingDescriptor, 6> DESCRIPTORS{{
    {CLIPBOARD_SYNC, "clipboard_sync", Kind::Bool, 0, 0, true, 0, 1},
    // 1 MiB minus 128: room for the item's framing within a 1 MiB session message.
    {MAX_CLIPBOARD_SIZE, "max_clipboard_size", Kind::Integer, 4096, 1048448, false, DEFAULT_MAX_CLIPBOARD_SIZE, 1},
    {SHOW_SOURCE_DEVICE, "show_source_device", Kind::Bool, 0, 0, true, 0, 1},
    {DELIVER_LATEST_ON_RECONNECT, "deliver_latest_on_reconnect", Kind::Bool, 0, 0, false, 0, 1},
    {INCOMING_DIR, "incoming_dir", Kind::Path, PATH_MAX_BYTES, 0, false, 0, 1},
    {MIN_FREE_SPACE_MARGIN, "min_free_space_margin", Kind::Integer, 0, std::uint64_t{1} << 50, false,
     DEFAULT_MIN_FREE_SPACE_MARGIN, 1},
}};

// 65535 stays as it is and 65536 becomes 0. As the table's entries start at minor 1, a caller
// counted as 0 gets an empty list from view().
std::uint32_t effective_minor(std::uint32_t minor) { return minor >= 65536 ? 0 : minor; }

}  // namespace

const std::array<SettingDescriptor, 6>& descriptors() { return DESCRIPTORS; }

const SettingDescriptor* descriptor(SettingId id) {
  // Ids start at 1, so 0 must be refused before the subtraction below. Id 6 reads index 5; id 7
  // gives null.
  if (id < 1 || id > DESCRIPTORS.size()) return nullptr;
  return &DESCRIPTORS[id - 1];
}

Kind kind_of(const SettingValue& v) {
  // Relies on the order of the variant's alternatives: bool, unsigned integer, text. Reordering
  // them in the protocol type would silently change the kinds here.
  switch (v.index()) {
    case 0: return Kind::Bool;
    case 1: return Kind::Integer;
    default: return Kind::Path;
  }
}

bool within_limits(const SettingDescriptor& d, const SettingValue& v) {
  // Must come first: std::get below throws when the variant holds another type.
  if (kind_of(v) != d.kind) return false;
  switch (d.kind) {
    case Kind::Bool: return true;
    case Kind::Integer: {
      const auto n = std::get<std::uint64_t>(v);
      return n >= d.min && n <= d.max;
    }
    case Kind::Path: {
      const auto& p = std::get<std::string>(v);
      // For a path, min carries the greatest length, so 4096 bytes pass and 4097 do not. The count
      // is in bytes, not characters.
      return !p.empty() && p.size() <= d.min;
    }
  }
  return false;
}

Settings::Settings(const rt::Executor& ex, IncomingDir engine_incoming, std::shared_ptr<SettingsStore> store,
                   ValueMap stored, std::optional<IncomingDir> start_option)
    : engine_incoming_(std::move(engine_incoming)), store_(std::move(store)), change_lock_(ex, 1) {
  maps_.stored = std::move(stored);
  if (start_option) {
    // The path is copied into fixed before the option is moved from. Both copies are needed: fixed
    // feeds get() and view(), while start_option keeps the flag for incoming_dir().
    maps_.fixed[INCOMING_DIR] = start_option->path;
    maps_.start_option = std::move(start_option);
  }
}

std::pair<SettingValue, SettingSource> Settings::resolve_locked(const SettingDescriptor& d) const {
  if (auto it = maps_.fixed.find(d.id); it != maps_.fixed.end()) return {it->second, SettingSource::Fixed};
  if (auto it = maps_.stored.find(d.id); it != maps_.stored.end()) return {it->second, SettingSource::Stored};
  switch (d.kind) {
    case Kind::Bool: return {d.default_bool, SettingSource::Default};
    case Kind::Integer: return {d.default_int, SettingSource::Default};
    // A path has no default in its descriptor; it falls through to the engine's directory below.
    case Kind::Path: break;
  }
  return {engine_incoming_.path, SettingSource::Default};
}

std::optional<std::pair<SettingValue, SettingSource>> Settings::get(SettingId id) const {
  const auto* d = descriptor(id);
  if (!d || (id == INCOMING_DIR && !incoming_available_.load())) return std::nullopt;
  std::lock_guard lock(mutex_);
  return resolve_locked(*d);
}

namespace {
template <class T>
T typed(const std::optional<std::pair<SettingValue, SettingSource>>& got, T fallback) {
  if (!got) return fallback;
  if (const T* v = std::get_if<T>(&got->first)) return *v;
  return fallback;
}
}  // namespace

bool Settings::clipboard_sync() const { return typed(get(CLIPBOARD_SYNC), false); }
std::uint64_t Settings::max_clipboard_size() const {
  return typed(get(MAX_CLIPBOARD_SIZE), DEFAULT_MAX_CLIPBOARD_SIZE);
}
bool Settings::deliver_latest_on_reconnect() const { return typed(get(DELIVER_LATEST_ON_RECONNECT), false); }
std::uint64_t Settings::min_free_space_margin() const {
  return typed(get(MIN_FREE_SPACE_MARGIN), DEFAULT_MIN_FREE_SPACE_MARGIN);
}

IncomingDir Settings::incoming_dir() const {
  std::lock_guard lock(mutex_);
  // Follows the precedence of resolve_locked but returns the whole IncomingDir, so the flag
  // survives. A stored path has no flag of its own and gets false.
  if (maps_.start_option) return *maps_.start_option;
  if (auto it = maps_.stored.find(INCOMING_DIR); it != maps_.stored.end())
    if (const auto* p = std::get_if<std::string>(&it->second)) return IncomingDir{*p, false};
  return engine_incoming_;
}

std::pair<IncomingDir, std::uint64_t> Settings::storage_limits() const {
  return {incoming_dir(), min_free_space_margin()};
}

std::vector<SettingItem> Settings::view(std::uint32_t minor, std::optional<std::span<const SettingId>> ids) const {
  const auto m = effective_minor(minor);
  const bool incoming = incoming_available_.load();
  std::vector<SettingItem> out;
  out.reserve(std::size(DESCRIPTORS));
  std::lock_guard lock(mutex_);
  for (const auto& d : DESCRIPTORS) {
    if (d.since > m) continue;
    if (d.id == INCOMING_DIR && !incoming) continue;
    // ids is a filter alone: its order and duplicates do not show in the result, and unknown ids
    // are ignored. An empty span yields an empty list, whereas no span at all means no filtering.
    if (ids && std::find(ids->begin(), ids->end(), d.id) == ids->end()) continue;
    auto [value, source] = resolve_locked(d);
    out.push_back(SettingItem{d.id, std::move(value), source});
  }
  return out;
}

LocalSessionParams Settings::snapshot(const LocalSessionSource& source) const {
  LocalSessionParams p;
  p.engine_constant = source.engine_constant;
  p.client_text = source.client_text;
  p.engine_value = source.engine_value;
  // Lock order: the device-name lock, then the settings mutex (inside get).
  std::optional<Mutexed<std::string>::Ref> name;
  // Without a device-name source the name stays empty. Fields not assigned in this function keep
  // the defaults of LocalSessionParams.
  if (source.device_name) {
    name.emplace(source.device_name->lock_ignoring_poison());
    p.device_name = **name;
  }
  p.max_clipboard_size = max_clipboard_size();
  return p;
}

void Settings::clear_for_reload() {
  // From here on get() and view() leave out the incoming directory, and incoming_dir() falls back
  // to the engine's own once the three entries are gone. The database row is not touched.
  incoming_available_.store(false);
  std::lock_guard lock(mutex_);
  maps_.stored.erase(INCOMING_DIR);
  maps_.fixed.erase(INCOMING_DIR);
  maps_.start_option.reset();
}

namespace values {

// A change of source alone counts: 262144 as the default and 262144 as a stored value are listed
// as different.
std::vector<Compared> changed(std::span<const Compared> entries) {
  std::vector<Compared> out;
  for (const auto& e : entries)
    if (e.earlier != e.current) out.push_back(e);  // variant ==: kind, then value byte by byte
  return out;
}

}  // namespace values

}  // namespace vantor::engine::settings
