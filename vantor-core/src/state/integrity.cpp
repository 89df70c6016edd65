#include "state/integrity.hpp"

#include <sqlite3.h>

#include <string>
#include <string_view>

#include "state/damage.hpp"
#include "store/sqlite.hpp"

namespace vantor::state {

namespace {

// Every 1000 virtual-machine steps: a stop takes effect within a millisecond or so.
constexpr int STOP_POLL_STEPS = 1000;

int stop_requested(void* flag) { return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0; }

}  // namespace

Result<std::optional<DbError>, StateError> check_integrity(const std::filesystem::path& db_path,
                                                           const std::atomic<bool>& stop) {
  auto c = store::Connection::open(db_path.string(), store::OpenMode::read_only);
  if (!c) return unexpected(std::move(c).error());
  ::sqlite3_progress_handler(c->raw(), STOP_POLL_STEPS, stop_requested,
                             const_cast<void*>(static_cast<const void*>(&stop)));
  // integrity_check rather than quick_check: a damaged index page can drop a row from
  // a listing with nothing said, and only the full check compares indexes with tables.
  auto st = c->prepare("PRAGMA integrity_check(1)");
  if (!st) {
    if (is_damage(st.error())) return std::optional<DbError>(*st.error().db_error());
    return unexpected(std::move(st).error());
  }
  auto row = st->step();
  if (!row) {
    if (is_damage(row.error())) return std::optional<DbError>(*row.error().db_error());
    return unexpected(std::move(row).error());
  }
  if (!*row) return unexpected(store::no_row());
  auto text = st->column_text(0);
  if (!text) return unexpected(std::move(text).error());
  if (*text == "ok") return std::optional<DbError>{};
  // A complaint about a b-tree comes after a line that only names the database.
  std::string_view complaint = *text;
  if (complaint.starts_with("*** "))
    if (const auto nl = complaint.find('\n'); nl != std::string_view::npos) complaint.remove_prefix(nl + 1);
  return std::optional<DbError>(
      DbError{DbError::Kind::sqlite, SQLITE_CORRUPT, "integrity check: " + std::string(complaint)});
}

}  // namespace vantor::state
