// Schema upgrades: a complete, flushed backup of the old version first, then one
// transaction per step, so a failed step leaves the earlier ones and the backup.
#include <sqlite3.h>

#include <system_error>

#include "state/db_files.hpp"
#include "state/open.hpp"
#include "state/schema.hpp"
#include "state_dir/state_dir.hpp"

namespace vantor::state {

namespace fs = std::filesystem;
using store::Connection;

namespace {

constexpr std::string_view BACKUP_PREFIX = "state.db.bak-v";
constexpr int BACKUP_PAGES_PER_STEP = 100;

// SQLite's online backup of the open database into a new file.
Result<void, StateError> copy_database(Connection& src, const fs::path& dest_path) {
  if (auto r = create_private_file(dest_path); !r) return r;
  auto dest = Connection::open(dest_path.string(), store::OpenMode::read_write_create);
  if (!dest) return unexpected(std::move(dest).error());
  sqlite3_backup* b = ::sqlite3_backup_init(dest->raw(), "main", src.raw(), "main");
  if (!b) return unexpected(store::sqlite_error(dest->raw(), ::sqlite3_errcode(dest->raw())));
  int rc;
  do {
    rc = ::sqlite3_backup_step(b, BACKUP_PAGES_PER_STEP);
  } while (rc == SQLITE_OK);  // more pages: step again at once
  const int finish_rc = ::sqlite3_backup_finish(b);
  // Busy or locked is a failure too: nothing here waits or retries.
  if (rc != SQLITE_DONE) return unexpected(store::sqlite_error_code(rc));
  if (finish_rc != SQLITE_OK) return unexpected(store::sqlite_error(dest->raw(), finish_rc));
  return dest->close();
}

Result<void, StateError> take_backup(Connection& c, const fs::path& dir, std::int64_t version) {
  const std::string name = std::string(BACKUP_PREFIX) + std::to_string(version);
  const fs::path final_path = dir / name;
  const fs::path tmp = dir / (name + ".tmp");
  std::error_code ignored;
  fs::remove(tmp, ignored);

  auto write = [&]() -> Result<void, StateError> {
    if (auto r = copy_database(c, tmp); !r) return r;
    if (auto r = flush_file(tmp); !r) return r;
    return rename_with_retry(tmp, final_path);
  };
  if (auto r = write(); !r) {
    fs::remove(tmp, ignored);
    return r;
  }
  state_dir::flush_dir(dir);

  // At most one finished backup: older ones and stray copies go once the new one is safe.
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return unexpected(StateError::io(IoError::from_errno(ec.value())));
  std::vector<fs::path> doomed;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return unexpected(StateError::io(IoError::from_errno(ec.value())));
    // A directory of that name is no backup of ours.
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == fs::file_type::directory) continue;
    const std::string entry = it->path().filename().string();
    if (entry.size() >= BACKUP_PREFIX.size() && entry.starts_with(BACKUP_PREFIX) && it->path() != final_path)
      doomed.push_back(it->path());
  }
  if (ec) return unexpected(StateError::io(IoError::from_errno(ec.value())));
  for (const auto& p : doomed) {
    if (!fs::remove(p, ec) && ec) return unexpected(StateError::io(IoError::from_errno(ec.value())));
  }
  return {};
}

}  // namespace

Result<void, StateError> migrate(OpenedDb& db, const fs::path& dir, bool part_of_creation) {
  auto& c = db.connection;
  auto v = read_user_version(c);
  if (!v) return unexpected(std::move(v).error());
  if (*v >= SCHEMA_VERSION) return {};
  if (!part_of_creation && *v >= 1) {
    if (auto r = take_backup(c, dir, *v); !r) return r;
  }
  v = read_user_version(c);
  if (!v) return unexpected(std::move(v).error());
  for (const auto& step : MIGRATIONS) {
    if (step.target <= *v) continue;
    auto tx = store::Transaction::begin(c);
    if (!tx) return unexpected(std::move(tx).error());
    if (auto r = c.exec_batch(step.sql); !r) return r;
    if (auto r = set_user_version(c, step.target); !r) return r;
    if (auto r = tx->commit(); !r) return r;
  }
  return {};
}

}  // namespace vantor::state
