// The device reset and its preview, from the steps in reset_ops.cpp.
#include "engine/reset.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "crypto/random.hpp"
#include "crypto/seal.hpp"
#include "fsutil/remove.hpp"
#include "keyfile/keyfile.hpp"
#include "state/claim.hpp"
#include "state/db_files.hpp"
#include "state/files.hpp"
#include "state_dir/state_dir.hpp"

namespace vantor::reset {
namespace {

// What reset_device and preview both decide from. A refusal is carried as data rather than as an
// error, so that the preview can show it beside the rest, while reset_device turns it into an
// error.
struct Analysis {
  OpenedStore store;
  DbState db = DbState::Missing;
  std::optional<Summary> summary;
  std::optional<ResetRefusal> refusal;
};

// Valid and newer databases are summarised; missing and torn ones have nothing to show;
// damaged and foreign ones cannot be read.
std::optional<Summary> summary_for(const StateDbReader& reader, const std::filesystem::path& dir, DbState db) {
  switch (db) {
    case DbState::Valid:
    case DbState::Newer: return reader.read_summary(dir);
    case DbState::Missing:
    // An empty Summary is not the same as none: the preview treats it as read and fills its fields
    // from it, where none leaves them absent or sends it to the readable parts.
    case DbState::Torn: return Summary{};
    default: return std::nullopt;
  }
}

// Opens the key store before looking at the database, so an unreachable store ends the analysis
// with an error and no database facts; preview then inspects the database by itself.
Result<Analysis, state::ResetError> analyse(const ResetOptions& o, const StateDbReader& reader) {
  auto store = open_key_store(o);
  if (!store) return unexpected(std::move(store).error());
  Analysis a;
  a.store = std::move(*store);
  auto inspected = reader.inspect(o.state_dir);
  if (!inspected) return unexpected(state::ResetError::state(std::move(inspected).error()));
  a.db = inspected->kind;
  a.summary = summary_for(reader, o.state_dir, a.db);
  DbFacts facts{a.db == DbState::Missing, std::nullopt};
  // The reason is passed on for a foreign file alone, because a set foreign_reason is what marks
  // the database as foreign to refusal_for.
  if (a.db == DbState::Foreign) facts.foreign_reason = inspected->reason;
  a.refusal = refusal_for(o, a.store, facts);
  return a;
}

// A database of ours that SQLite could not read through: what it still holds may be
// wanted back, so it is kept rather than deleted.
bool damaged(DbState db, const std::optional<Summary>& summary) {
  // A Valid database whose summary came back as none counts as damaged too. Foreign, Missing and
  // Torn do not, whatever the summary.
  return db == DbState::Damaged || ((db == DbState::Valid || db == DbState::Newer) && !summary);
}

// What the preview shows of the database: the summary when there is one, else each part
// that can still be read of a damaged one; nothing of a foreign file.
void show_database(Preview& p, const StateDbReader& reader, const std::filesystem::path& dir,
                   const std::optional<Summary>& summary) {
  if (summary) {
    p.device_name = summary->display_name;
    p.peers = summary->peers;
    p.unfinished_transfers = summary->unfinished_transfers;
    return;
  }
  // Reads p.db, so the caller has to set it before calling. A reader without read_parts leaves the
  // three fields absent.
  if (!damaged(p.db, summary) || !reader.read_parts) return;
  auto parts = reader.read_parts(dir);
  p.device_name = std::move(parts.display_name);
  p.peers = std::move(parts.peers);
  p.unfinished_transfers = parts.unfinished_transfers;
}

bool exists_no_follow(const std::filesystem::path& p) {
  // lstat looks at the link itself, so a dangling symlink still counts as a taken name.
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// The numbers are labels, not an order: a keep-identity reset of a damaged database passes 2, 3,
// 6, 4, 5. An empty hook never stops anything.
bool crashed(const ResetOptions& o, int step) { return o.crash_hook && o.crash_hook(step); }

// state.db becomes state.db.damaged-<unix time> (with "-2", "-3" ... while an earlier one
// holds that name), its -wal and -shm the same name with their suffix, so SQLite still
// finds them together. The -wal and -shm go first: cut short after the database, they
// would be left beside the fresh state.db of the next start, which would read the old
// log as its own.
Result<std::filesystem::path, state::ResetError> move_aside(const ResetOptions& o, const std::filesystem::path& db,
                                                           const std::vector<std::filesystem::path>& companions) {
  constexpr int MAX_TRIES = 100;
  const std::string base = (db.parent_path() / "state.db.damaged-").string() + std::to_string(std::time(nullptr));
  std::filesystem::path target;
  for (int n = 1; n <= MAX_TRIES && target.empty(); ++n) {
    std::filesystem::path candidate(n == 1 ? base : base + "-" + std::to_string(n));
    // All three names must be free, because rename replaces an existing file without a word and
    // would destroy what an earlier reset kept. With the plain name taken, n = 2 tries the ending
    // "-2", and the last try ends in "-100".
    if (!exists_no_follow(candidate) && !exists_no_follow(state::with_suffix(candidate, "-wal")) &&
        !exists_no_follow(state::with_suffix(candidate, "-shm")))
      target = std::move(candidate);
  }
  auto failed = [](const std::filesystem::path& p, int err) {
    return state::ResetError::unfinished(p.string() + " could not be moved aside (" +
                                         std::string(kind_name(kind_from_errno(err))) + ")");
  };
  // No system call failed here, so EEXIST stands in to say that every candidate name was taken.
  if (target.empty()) return unexpected(failed(db, EEXIST));
  const std::string db_name = db.filename().string();
  for (const auto& c : companions) {
    // Cuts the database name off the front: "state.db-wal" without its first 8 characters leaves
    // "-wal". Each companion's name therefore has to begin with the database's own name.
    const std::string suffix = c.filename().string().substr(db_name.size());  // "-wal", "-shm"
    if (::rename(c.c_str(), state::with_suffix(target, suffix).c_str()) != 0) return unexpected(failed(c, errno));
  }
  // Step 6 falls between the renames: the companions already have their new names and state.db is
  // still in place.
  if (crashed(o, 6)) return unexpected(state::ResetError::simulated_crash());
  if (::rename(db.c_str(), target.c_str()) != 0) return unexpected(failed(db, errno));
  return target;
}

void append(std::vector<std::filesystem::path>& to, const std::vector<std::filesystem::path>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// Staging files count as well, so a single one is enough for a full reset to go ahead. The flag
// only_default_incoming_searched is no work and is not looked at.
bool plan_empty(const Plan& p) {
  return p.leftovers.empty() && p.key_files.empty() && p.part_files.empty() && p.database.empty() &&
         p.database_companions.empty() && p.transfer_dir_entries.empty();
}

ResetConfirmation form_of(const ResetOptions& o) {
  // Filled by position, so the order must follow the fields of ResetConfirmation; two bools
  // swapped here would still compile and confirm the wrong thing.
  return ResetConfirmation{o.state_dir, o.keep_identity, o.key_store, o.os_named, o.wipe_all};
}

// Stops at the first path that fails and leaves the later ones untouched. With if_present false, a
// planned file that has vanished since is a failure as well.
Result<void, state::ResetError> remove_each(std::vector<std::string>& removed,
                                            const std::vector<std::filesystem::path>& paths, bool if_present) {
  for (const auto& p : paths) {
    auto r = if_present ? fsutil::remove_file_if_present(p) : fsutil::remove_file(p);
    if (!r) return unexpected(io_step_failed(p, r.error()));
    removed.push_back(p.string());
  }
  return {};
}

// Tests whether the loaded state key belongs to this database by opening the sealed check value
// with it and comparing the text. Without a summary, a check value or a loaded key there is
// nothing to test, which gives unknown rather than a mismatch.
KeyCheck key_check_of(const std::optional<Summary>& summary, const LoadedEntry& state_key) {
  if (!summary || !summary->state_key_check || !state_key.secret) return KeyCheck::unknown;
  auto opened = crypto::open_secret(state_key.secret->reveal(), "meta", "value", "state_key_check",
                                    *summary->state_key_check);
  if (!opened) return KeyCheck::does_not_verify;
  const auto text = opened->reveal();  // wiped with `opened`
  // The view points into the opened secret, so the comparison has to finish while `opened` is
  // alive.
  const bool ok = std::string_view(reinterpret_cast<const char*>(text.data()), text.size()) ==
                  crypto::STATE_KEY_CHECK_TEXT;
  return ok ? KeyCheck::verifies : KeyCheck::does_not_verify;
}

}  // namespace

// The checks and the plan come first, and before_change marks the point where changes begin. After
// it a fatal failure returns at once: nothing already done is rolled back, and the report gathered
// so far is dropped.
Result<ResetReport, state::ResetError> reset_device(const ResetOptions& o, const ResetConfirmation& c,
                                                    const StateDbReader& reader) {
  if (!confirmed(o, c)) return unexpected(state::ResetError::not_confirmed());

  std::optional<state::EngineLock> lock;  // held until we return, on every path
  struct stat st {};
  // A missing directory is not an error: there is nothing to lock, but an OS key store may still
  // hold the device's entries, so the reset goes on without the lock. Any other lstat failure ends
  // it.
  if (::lstat(o.state_dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return unexpected(state::ResetError::state(state::StateError::io(IoError::from_errno(errno))));
  } else {
    if (auto ok = state_dir::check_state_dir(o.state_dir); !ok)
      return unexpected(state::ResetError::state(state::StateError::io(ok.error())));
    // Taken before the analysis, so that the plan is drawn up while the lock is already held.
    auto held = state::lock_engine_file(o.state_dir);
    if (!held) {
      if (held.error().code() == state::StateErrc::Locked) return unexpected(state::ResetError::locked());
      return unexpected(state::ResetError::state(std::move(held).error()));
    }
    lock.emplace(std::move(*held));
  }

  auto analysed = analyse(o, reader);
  if (!analysed) return unexpected(std::move(analysed).error());
  Analysis& a = *analysed;
  if (a.refusal) return unexpected(state::ResetError::refused(std::move(*a.refusal)));
  // Drawn up once, before the first change; the same lists later drive both the removal and the
  // check that the files are gone.
  const Plan plan = reader.plan(o.state_dir, o.wipe_all, a.store.os_in_use, a.summary);

  ResetReport report;
  report.keep_identity = o.keep_identity;
  report.only_default_incoming_searched = plan.only_default_incoming_searched;
  // Relies on the identity having been loaded, so a keep-identity reset without one must already
  // have been refused above.
  if (o.keep_identity) report.fingerprint = identity_fingerprint(*a.store.identity.secret);

  // Malformed and unreadable entries are not absent, so they still lead to delete_all.
  const bool entries_absent =
      a.store.identity.status == EntryStatus::absent && a.store.state_key.status == EntryStatus::absent;
  // Keeping the identity never ends here, since the state key is replaced in any case. This return
  // comes before before_change, so that callback does not run when there is nothing to do.
  if (!o.keep_identity && entries_absent && plan_empty(plan)) {
    report.nothing_to_reset = true;
    return report;
  }
  if (o.before_change) o.before_change();

  keystore::KeyStore& store = *a.store.store;
  std::optional<keystore::Secret> new_key;
  if (o.keep_identity) {
    new_key.emplace();
    // Filled before the store is touched, so a failure of the random source leaves the old state
    // key in place.
    if (!crypto::fill_random(new_key->reveal_mut()))
      return unexpected(state::ResetError::state(state::StateError(state::StateErrc::RandomFailure)));
    if (auto r = store.replace_state_key(*new_key); !r) return unexpected(key_store_step_failed(r.error()));
    report.removed.emplace_back("state-key (replaced)");
    if (crashed(o, 2)) return unexpected(state::ResetError::simulated_crash());
  } else {
    if (!entries_absent) {
      if (auto r = store.delete_all(); !r) return unexpected(key_store_step_failed(r.error()));
      report.removed.emplace_back(a.store.kind == StoreKind::file ? "keys.cbor" : "identity, state-key");
    }
    if (crashed(o, 0)) return unexpected(state::ResetError::simulated_crash());
  }

  // With the OS store in use, a full reset enters this branch even when key_files is empty, so
  // step 1 is still reached. The keep-identity branch below has no step of its own.
  if (!o.keep_identity && a.store.os_in_use) {
    if (auto r = remove_listed_files(o, plan.key_files); !r) return unexpected(std::move(r).error());
    for (const auto& p : plan.key_files) report.removed.push_back(p.string());
    if (crashed(o, 1)) return unexpected(state::ResetError::simulated_crash());
  } else if (o.keep_identity && !plan.key_files.empty()) {
    if (auto r = remove_listed_files(o, plan.key_files); !r) return unexpected(std::move(r).error());
    for (const auto& p : plan.key_files) report.removed.push_back(p.string());
  }

  for (const auto& p : plan.leftovers) {
    // Only the temporary key file may already be gone by now; any other leftover has to be there
    // to be removed.
    const bool tmp = p.filename() == state::KEYS_CBOR_TMP;
    if (auto r = remove_each(report.removed, {p}, tmp); !r) return unexpected(std::move(r).error());
  }
  for (const auto& p : plan.part_files) {
    // A staging file that will not go is reported, not fatal: it holds no device state.
    if (fsutil::remove_file(p)) {
      report.removed.push_back(p.string());
    } else {
      report.left_behind.push_back(p.string());
    }
  }
  for (const auto& p : plan.transfer_dir_entries)
    if (auto r = remove_tree(p); !r) return unexpected(std::move(r).error());
  if (!plan.transfer_dir_entries.empty()) report.removed.emplace_back("incoming/ and outgoing/ (contents)");
  if (crashed(o, 3)) return unexpected(state::ResetError::simulated_crash());

  // Needs a database file in the plan; without one the other branch runs, where an empty list is
  // simply no work.
  if (damaged(a.db, a.summary) && !plan.database.empty()) {
    auto kept = move_aside(o, plan.database.front(), plan.database_companions);
    if (!kept) return unexpected(std::move(kept).error());
    report.damaged_kept_as = kept->string();
    if (crashed(o, 4)) return unexpected(state::ResetError::simulated_crash());
  } else {
    if (auto r = remove_each(report.removed, plan.database, false); !r) return unexpected(std::move(r).error());
    if (crashed(o, 4)) return unexpected(state::ResetError::simulated_crash());
    if (auto r = remove_each(report.removed, plan.database_companions, false); !r)
      return unexpected(std::move(r).error());
  }
  // Renames and unlinks are changes to the directory, so it is the directory that has to be
  // flushed for them to survive a power loss.
  state_dir::flush_dir(o.state_dir);
  if (crashed(o, 5)) return unexpected(state::ResetError::simulated_crash());

  // Part files are left out on purpose: one listed in left_behind still exists and would make the
  // check fail. A database moved aside passes, as its old path is free.
  std::vector<std::filesystem::path> gone;
  append(gone, plan.key_files);
  append(gone, plan.leftovers);
  append(gone, plan.database);
  append(gone, plan.database_companions);
  append(gone, plan.transfer_dir_entries);
  // Null for a full reset, as is the new key, which tells verify_reset to expect both entries
  // gone.
  const keystore::Secret* kept = o.keep_identity ? &*a.store.identity.secret : nullptr;
  if (auto r = verify_reset(store, gone, kept, new_key ? &*new_key : nullptr); !r) return unexpected(std::move(r).error());
  return report;
}

// Takes no engine lock, so the state may change after it has been shown; reset_device therefore
// analyses everything again under the lock.
Result<Preview, state::ResetError> preview(const ResetOptions& o, const StateDbReader& reader) {
  Preview p;
  p.form = form_of(o);
  auto analysed = analyse(o, reader);
  if (!analysed) {
    const auto& e = analysed.error();
    // This one refusal arrives as an error, because open_key_store fails before refusal_for can
    // run. Other errors go back to the caller.
    const bool unreachable = e.kind() == state::ResetError::Kind::Refused && e.refusal() &&
                             e.refusal()->kind == ResetRefusal::Kind::KeyStoreUnreachable;
    if (!unreachable) return unexpected(std::move(analysed).error());
    // Without the key store the database is still worth showing.
    auto inspected = reader.inspect(o.state_dir);
    // A failed inspection is treated as Damaged: summary_for then gives none, and show_database
    // falls back to whatever parts can be read.
    p.db = inspected ? inspected->kind : DbState::Damaged;
    show_database(p, reader, o.state_dir, summary_for(reader, o.state_dir, p.db));
    p.refusal = e.refusal();
    return p;
  }
  Analysis& a = *analysed;
  const Plan plan = reader.plan(o.state_dir, o.wipe_all, a.store.os_in_use, a.summary);
  p.db = a.db;
  p.refusal = a.refusal;
  // With a refusal the lists of entries and files stay empty, as nothing would be removed; the
  // fingerprint, the key check and the database facts are still filled in below.
  if (!a.refusal) {
    if (!o.keep_identity) {
      if (a.store.kind == StoreKind::file) {
        // One file holds both keys, so it is listed once if either entry is there, even malformed
        // or unreadable.
        if (a.store.identity.status != EntryStatus::absent || a.store.state_key.status != EntryStatus::absent)
          p.entries.emplace_back("keys.cbor");
      } else {
        if (a.store.identity.status != EntryStatus::absent) p.entries.emplace_back("identity");
        if (a.store.state_key.status != EntryStatus::absent) p.entries.emplace_back("state-key");
      }
    }
    for (const auto* list : {&plan.key_files, &plan.leftovers, &plan.part_files, &plan.database,
                             &plan.database_companions})
      for (const auto& f : *list) p.files.push_back(f.string());
  }
  p.transfer_dir_entries = plan.transfer_dir_entries.size();
  if (a.store.identity.secret) p.fingerprint = identity_fingerprint(*a.store.identity.secret);
  p.can_keep_identity = a.store.identity.status == EntryStatus::present;
  p.identity_malformed = a.store.identity.status == EntryStatus::malformed;
  // A key file beside the OS store may belong to another identity; its own fingerprint lets the
  // user compare the two.
  if (a.store.os_in_use && a.store.key_file_exists) {
    p.key_file_next_to_os_store = true;
    auto keys = keyfile::read(o.state_dir / state::KEYS_CBOR);
    // The first test is that the read succeeded, the second that it yielded keys.
    if (keys && *keys) p.key_file_fingerprint = identity_fingerprint((*keys)->identity);
  }
  p.key_check = key_check_of(a.summary, a.store.state_key);
  show_database(p, reader, o.state_dir, a.summary);
  p.only_default_incoming_searched = plan.only_default_incoming_searched;
  return p;
}

// Fills in all four callables. inspect, read_summary and plan are called without a check, so a
// reader built elsewhere must set them too; read_parts alone may stay empty.
StateDbReader state_db_reader() {
  StateDbReader r;
  r.inspect = [](const std::filesystem::path& dir) { return state::inspect_state_db(dir); };
  r.read_summary = [](const std::filesystem::path& dir) { return state::read_reset_summary(dir); };
  r.read_parts = [](const std::filesystem::path& dir) { return state::read_readable_parts(dir); };
  r.plan = [](const std::filesystem::path& dir, bool wipe, bool remove_key_file, const std::optional<Summary>& s) {
    return state::plan_reset(dir, wipe, remove_key_file, s);
  };
  return r;
}

namespace {
// What is not set keeps its default, so os_named and wipe_all are false here, and a confirmation
// with either one true will not match.
ResetOptions desktop_options(const std::filesystem::path& dir, bool key_file_selected, bool keep_identity) {
  ResetOptions o;
  o.state_dir = dir;
  o.key_store = key_file_selected ? StoreKind::file : StoreKind::os;
  o.keep_identity = keep_identity;
  return o;
}
}  // namespace

Result<ResetReport, state::ResetError> run_reset(const std::filesystem::path& state_dir, bool key_file_selected,
                                                 bool keep_identity, const ResetConfirmation& c, const StateDbReader& db) {
  return reset_device(desktop_options(state_dir, key_file_selected, keep_identity), c, db);
}

// Builds its options just as run_reset does, so the form in this preview matches a reset called
// with the same three arguments.
Result<Preview, state::ResetError> run_preview(const std::filesystem::path& state_dir, bool key_file_selected,
                                               bool keep_identity, const StateDbReader& db) {
  return preview(desktop_options(state_dir, key_file_selected, keep_identity), db);
}

}  // namespace vantor::reset
