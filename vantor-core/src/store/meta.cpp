/*
 * Keeps single values in the key/value table meta, with database errors handed back as results.
 * The plain getters go through read_one, which tells a missing row from a failed query.
 * discovery_secret builds on the sealed getter: it opens what is stored or, when nothing is,
 * draws, seals, inserts and reads back. probe_room tests for disk space with a scratch file before
 * it touches the database, and bump_secrets_update_seq is a step for a larger transaction such as
 * revoke_peer's.
 */
#include "store/meta.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "relay_client/url.hpp"

namespace vantor::store {

namespace {
// The row name given to seal and open_secret32. The SQL here spells the same key out by hand, and
// revoke_peer seals its replacement under the same table, column and row names, so a change has to
// reach all of these.
constexpr std::string_view SECRET_ROW = "discovery_secret_enc";

// The one value of a single-row query; none when there is no row.
template <class Read>
auto read_one(Connection& c, std::string_view sql, Read read)
    -> DbResult<std::optional<typename std::invoke_result_t<Read, Statement&>::value_type>> {
  using T = typename std::invoke_result_t<Read, Statement&>::value_type;
  auto st = c.cached(sql);
  if (!st) return unexpected(std::move(st).error());
  auto row = st->step();
  if (!row) return unexpected(std::move(row).error());
  // No row is a success with an empty optional, so callers can create a value on first need
  // without mistaking a failed read for an absent one.
  if (!*row) return std::optional<T>{};
  auto v = read(*st);
  if (!v) return unexpected(std::move(v).error());
  return std::optional<T>(std::move(*v));
}

}  // namespace

DbResult<std::optional<Bytes>> sealed_discovery_secret(Connection& c) {
  return read_one(c, "SELECT value FROM meta WHERE key = 'discovery_secret_enc'",
                  [](Statement& s) { return s.column_blob(0); });
}

DbResult<std::optional<std::string>> display_name(Connection& c) {
  return read_one(c, "SELECT value FROM meta WHERE key = 'display_name'", [](Statement& s) { return s.column_text(0); });
}

DbResult<void> set_display_name(Connection& c, std::string_view name) {
  auto st = c.cached(
      "INSERT INTO meta(key, value) VALUES ('display_name', ?1)\n"
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (!st) return unexpected(std::move(st).error());
  if (auto b = st->bind(1, name); !b) return b;
  if (auto r = st->execute(); !r) return unexpected(std::move(r).error());
  return {};
}

DbResult<std::string> display_name_with_default(Connection& c, std::string_view default_name) {
  auto stored = display_name(c);
  if (!stored) return unexpected(std::move(stored).error());
  // Tests whether a row exists, not whether the name has text: a stored "" is returned as "" and
  // the default is not used.
  if (*stored) return std::move(**stored);
  if (auto r = set_display_name(c, default_name); !r) return unexpected(std::move(r).error());
  return std::string(default_name);
}

DbResult<SecretKey32> discovery_secret(state::OpenedDb& db) {
  auto& c = db.connection;
  auto existing = sealed_discovery_secret(c);
  if (!existing) return unexpected(std::move(existing).error());
  if (*existing) return open_secret32(db, "meta", "value", SECRET_ROW, **existing);

  // Drawing and sealing come before the insert, so a failure in either leaves meta without a row
  // and the next call starts over.
  auto drawn = draw_secret32();
  if (!drawn) return unexpected(std::move(drawn).error());
  auto sealed = seal(db, "meta", "value", SECRET_ROW, drawn->reveal());
  if (!sealed) return unexpected(std::move(sealed).error());
  {
    // OR IGNORE keeps a row that is already there, and the secret drawn above is then dropped. An
    // upsert here would replace a secret that may already be in use.
    auto st = c.cached("INSERT OR IGNORE INTO meta(key, value) VALUES ('discovery_secret_enc', ?1)");
    if (!st) return unexpected(std::move(st).error());
    if (auto b = st->bind(1, ByteView(*sealed)); !b) return unexpected(std::move(b).error());
    if (auto r = st->execute(); !r) return unexpected(std::move(r).error());
  }
  // Whatever is stored now is the secret, whoever wrote it.
  auto stored = sealed_discovery_secret(c);
  if (!stored) return unexpected(std::move(stored).error());
  if (!*stored) return unexpected(no_row());
  return open_secret32(db, "meta", "value", SECRET_ROW, **stored);
}

DbResult<std::set<std::string>> confirmed_relays(Connection& c) {
  auto st = c.cached("SELECT value FROM meta WHERE key = ?1");
  if (!st) return unexpected(std::move(st).error());
  if (auto b = st->bind(1, "confirmed_relays"); !b) return unexpected(std::move(b).error());
  auto row = st->step();
  if (!row) return unexpected(std::move(row).error());
  if (!*row) return std::set<std::string>{};
  auto blob = st->column_blob(0);
  if (!blob) return unexpected(std::move(blob).error());
  return relay_client::confirmed_relays_from_blob(*blob);
}

namespace {

// 0, or the errno that refused the room.
int claim_room(const std::string& db_file) {
  const std::string path = db_file + "-room";
  // O_TRUNC empties a file left behind by an interrupted probe, so its old blocks do not count as
  // new room. O_NOFOLLOW makes the open fail if the name is a symbolic link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno;
  // posix_fallocate returns its error number and does not set errno, hence the direct assignment.
  int err = ::posix_fallocate(fd, 0, static_cast<off_t>(PROBE_ROOM_BYTES));
  if (err == EOPNOTSUPP || err == EINVAL) {
    // A file system without fallocate: the room is written instead.
    const std::string zeros(64 * 1024, '\0');
    err = 0;
    for (std::size_t done = 0; done < PROBE_ROOM_BYTES && err == 0;) {
      // A short write counts for what it wrote and the loop goes on; with full writes, 256 KiB
      // takes four rounds of 64 KiB.
      const auto n = ::write(fd, zeros.data(), zeros.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) err = n < 0 ? errno : ENOSPC;
      else done += static_cast<std::size_t>(n);
    }
    // A file system may put off allocating blocks until write-back, so a lack of space can first
    // show at the fsync.
    if (err == 0 && ::fsync(fd) != 0) err = errno;
  }
  ::close(fd);
  ::unlink(path.c_str());
  return err;
}

}  // namespace

DbResult<void> probe_room(Connection& c) {
  const char* file = ::sqlite3_db_filename(c.raw(), "main");
  // An in-memory or temporary database has no file name; only the rewrite below is tried then.
  if (file && *file) {
    if (const int err = claim_room(file); err != 0) {
      // A used-up quota counts as a full disk: EDQUOT gives SQLITE_FULL just as ENOSPC does, EROFS
      // gives SQLITE_READONLY, and something like EIO ends as SQLITE_IOERR.
      const int code = err == ENOSPC || err == EDQUOT ? SQLITE_FULL : err == EROFS || err == EACCES ? SQLITE_READONLY : SQLITE_IOERR;
      return unexpected(state::StateError::database(
          state::DbError{state::DbError::Kind::sqlite, code, "no room beside state.db: " + std::string(std::strerror(err))}));
    }
  }
  auto st = c.cached("UPDATE meta SET value = value WHERE key = 'state_key_check'");
  if (!st) return unexpected(std::move(st).error());
  if (auto r = st->execute(); !r) return unexpected(std::move(r).error());
  return {};
}

DbResult<void> bump_secrets_update_seq(Connection& c) {
  // In the update, the bare value is the stored one, so 4 becomes 5; excluded.value would be the 1
  // offered by the insert.
  auto st = c.cached(
      "INSERT INTO meta(key, value) VALUES ('secrets_update_seq', 1)\n"
      "ON CONFLICT(key) DO UPDATE SET value = value + 1");
  if (!st) return unexpected(std::move(st).error());
  if (auto r = st->execute(); !r) return unexpected(std::move(r).error());
  return {};
}

}  // namespace vantor::store
