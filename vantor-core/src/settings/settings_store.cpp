/*
 * Keeps settings as rows of the meta table, one per setting, and checks them against their
 * descriptors when they are read back. The _locked functions work on a connection whose lock the
 * caller holds; SqliteSettingsStore takes that lock around them, and persist moves a write to the
 * blocking pool so that a coroutine can wait for it. The clipboard_hlc value at the end lives in
 * the same table under its own key, apart from the settings.
 */
#include "settings/settings_store.hpp"

#include <sqlite3.h>

#include <limits>
#include <string>

#include "dbq/dbq.hpp"

namespace vantor::engine::settings {
namespace {

// SQLite integers are signed 64-bit, so the upper half of the unsigned range cannot be stored as a
// number.
constexpr std::uint64_t INTEGER_MAX = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Gives, for example, setting.clipboard_sync. The name is part of the stored key, so renaming a
// descriptor would leave its saved value unread.
std::string key_of(const SettingDescriptor& d) { return "setting." + std::string(d.name); }

// The stored value when the row holds what the descriptor allows; none otherwise.
std::optional<SettingValue> checked(const SettingDescriptor& d, const store::Statement& st) {
  // SQLite converts a column to whatever type is asked for, so the type is examined before the
  // value is read. The text '1' is thus refused for a bool instead of passing as 1.
  const int type = st.column_type(0);
  switch (d.kind) {
    case Kind::Bool: {
      if (type != SQLITE_INTEGER) return std::nullopt;
      auto v = st.column_int64(0);
      if (!v || (*v != 0 && *v != 1)) return std::nullopt;
      return SettingValue(*v == 1);
    }
    case Kind::Integer: {
      if (type != SQLITE_INTEGER) return std::nullopt;
      auto v = st.column_int64(0);
      // Must precede the cast: -1 would become 18446744073709551615.
      if (!v || *v < 0) return std::nullopt;
      SettingValue value(static_cast<std::uint64_t>(*v));
      if (!within_limits(d, value)) return std::nullopt;
      return value;
    }
    case Kind::Path: {
      if (type != SQLITE_TEXT) return std::nullopt;
      auto v = st.column_text(0);  // text that is not UTF-8 is refused as well
      if (!v) return std::nullopt;
      SettingValue value(std::move(*v));
      if (!within_limits(d, value)) return std::nullopt;
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace

// A missing row appears in neither list, so the setting keeps its default. A row with an unusable
// value goes to bad_ids and loading continues, while a database error ends the load.
Result<LoadedSettings, state::StateError> load_all_locked(store::Connection& c) {
  LoadedSettings out;
  for (const auto& d : descriptors()) {
    auto st = c.cached("SELECT value FROM meta WHERE key = ?1");
    if (!st) return unexpected(std::move(st).error());
    if (auto b = st->bind(1, key_of(d)); !b) return unexpected(std::move(b).error());
    auto row = st->step();
    if (!row) return unexpected(std::move(row).error());
    if (!*row) continue;
    if (auto v = checked(d, *st)) {
      out.entries.emplace_back(d.id, std::move(*v));
    } else {
      out.bad_ids.push_back(d.id);
    }
  }
  return out;
}

// Applies the list as a whole: an unknown id, an oversized number or a failed statement on the
// third entry also undoes the first two. Entries run in order, so for a repeated id the last one
// stands. Limits are not checked here; a number outside its descriptor's range would be written
// and then turn up in bad_ids at the next load.
Result<void, state::StateError> write_locked(store::Connection& c, const std::vector<SettingChange>& changes) {
  auto tx = store::Transaction::begin(c);
  if (!tx) return unexpected(std::move(tx).error());
  for (const auto& change : changes) {
    const auto* d = descriptor(change.id);
    if (!d) return unexpected(state::StateError::io_other("a setting this engine does not know"));
    // No value means remove: the row goes away and the setting returns to its default at the next
    // load. Deleting a row that does not exist is no error.
    if (!change.value) {
      auto st = c.cached("DELETE FROM meta WHERE key = ?1");
      if (!st) return unexpected(std::move(st).error());
      if (auto b = st->bind(1, key_of(*d)); !b) return unexpected(std::move(b).error());
      if (auto r = st->execute(); !r) return unexpected(std::move(r).error());
      continue;
    }
    const auto* n = std::get_if<std::uint64_t>(&*change.value);
    // Checked before the signed cast below, which would otherwise store such a number as a
    // negative one.
    if (n && *n > INTEGER_MAX) return unexpected(state::StateError::io_other("value exceeds INTEGER"));
    auto st = c.cached(
        "INSERT INTO meta(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    if (!st) return unexpected(std::move(st).error());
    if (auto b = st->bind(1, key_of(*d)); !b) return unexpected(std::move(b).error());
    // One of the three branches sets this. The last can use std::get without a test because bool
    // and integer are already ruled out.
    Result<void, state::StateError> bound;
    if (const auto* b = std::get_if<bool>(&*change.value)) {
      bound = st->bind(2, std::int64_t{*b ? 1 : 0});
    } else if (n) {
      bound = st->bind(2, static_cast<std::int64_t>(*n));
    } else {
      bound = st->bind(2, std::string_view(std::get<std::string>(*change.value)));
    }
    if (!bound) return unexpected(std::move(bound).error());
    if (auto r = st->execute(); !r) return unexpected(std::move(r).error());
  }
  return tx->commit();  // leaving without a commit rolls back
}

Result<LoadedSettings, state::StateError> SqliteSettingsStore::load_all() {
  auto held = db_.lock();
  if (!held) return unexpected(std::move(held).error());
  return load_all_locked((*held)->connection);
}

// The lock is held until the commit, so other users of this StateDb do not see a half-written
// list.
Result<void, state::StateError> SqliteSettingsStore::write(const std::vector<SettingChange>& changes) {
  auto held = db_.lock();
  if (!held) return unexpected(std::move(held).error());
  return write_locked((*held)->connection, changes);
}

// Takes its arguments by value, because a coroutine can outlive the expression that called it;
// references could dangle once it suspends.
boost::asio::awaitable<Result<void, state::StateError>> persist(rt::Runtime& rt, SettingsStorePtr store,
                                                                std::vector<SettingChange> changes) {
  // Named first: a lambda temporary inside a co_await operand is destroyed twice (GCC 12).
  auto job = [store = std::move(store), changes = std::move(changes)] { return store->write(changes); };
  auto got = co_await rt::blocking(rt, std::move(job));
  // Two results are nested: the outer one tells whether the blocking job ran, the inner one is
  // what the store's write returned. A failed job has no store error to pass on, so it gets a
  // generic one.
  if (!got) co_return unexpected(state::StateError::io_other(dbq::BLOCKING_TASK_FAILED));
  co_return std::move(*got);
}

}  // namespace vantor::engine::settings

namespace vantor::clipboard::store {

// A missing row and a negative number both read as 0, so the caller needs no special case for the
// first run.
Result<std::uint64_t, state::StateError> read_hlc(const vantor::store::StateDb& db) {
  auto held = db.lock();
  if (!held) return unexpected(std::move(held).error());
  auto st = (*held)->connection.cached("SELECT value FROM meta WHERE key = 'clipboard_hlc'");
  if (!st) return unexpected(std::move(st).error());
  auto row = st->step();
  if (!row) return unexpected(std::move(row).error());
  if (!*row) return std::uint64_t{0};
  auto v = st->column_int64(0);
  if (!v) return unexpected(std::move(v).error());
  return *v < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(*v);
}

Result<void, state::StateError> write_hlc(const vantor::store::StateDb& db, std::uint64_t hlc) {
  // Caps the value at 9223372036854775807. Without the cap, 2^63 would be stored as a negative
  // number and read_hlc would return 0 for it.
  const auto clamped = static_cast<std::int64_t>(std::min<std::uint64_t>(hlc, std::numeric_limits<std::int64_t>::max()));
  auto held = db.lock();
  if (!held) return unexpected(std::move(held).error());
  // Inserts the row the first time and overwrites it later. The old value is not compared, so a
  // smaller number replaces a larger one; keeping the order is up to the caller.
  auto st = (*held)->connection.cached(
      "INSERT INTO meta(key, value) VALUES ('clipboard_hlc', ?1) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (!st) return unexpected(std::move(st).error());
  if (auto b = st->bind(1, clamped); !b) return unexpected(std::move(b).error());
  auto r = st->execute();
  if (!r) return unexpected(std::move(r).error());
  return {};
}

}  // namespace vantor::clipboard::store
