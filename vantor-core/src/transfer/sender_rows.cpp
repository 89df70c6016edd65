// Outgoing rows: creation from a source file, and the thin layer through which every
// sender operation reads and writes its row.
#include <unistd.h>

#include <climits>

#include "crypto/random.hpp"
#include "transfer/names.hpp"
#include "transfer/sender_internal.hpp"
#include "util/unicode.hpp"

namespace vantor::transfer::sender {
using namespace detail;

namespace detail {

// The row's time went through the same stored_mtime_ns conversion when build_row made it, so both
// sides compare in one form. Size and time must both agree; the content is not read here.
bool stamp_matches(const fs::FileStamp& stamp, const OutgoingTransferRow& row) {
  return stamp.len == row.file_size && fs::stored_mtime_ns(stamp.modified) == row.source_mtime_ns;
}

// A stamp that cannot be read counts as a mismatch, so a caller sees an I/O failure and a changed
// file alike.
bool source_matches(fs::HookFile& file, const OutgoingTransferRow& row) {
  auto stamp = file.stamp();
  return stamp && stamp_matches(*stamp, row);
}

// The staging directory is taken from the state at each call, so a row stored earlier is opened
// under the setting in force now.
Result<std::unique_ptr<fs::HookFile>, IoError> open_source(SenderState& s, const std::string& path) {
  std::optional<std::filesystem::path> staging;
  if (s.staging_dir) staging = *s.staging_dir;
  return s.file_hook->open_source(staging, path);
}

void notice(Effects& fx, std::uint8_t kind, std::uint32_t code, const TransferId& id, const std::string& peer) {
  fx.notice(kind, code, id, peer);
}

ps::Message cancel_msg(const TransferId& id, std::uint32_t code) {
  return ps::Message(ps::TransferCancel{id, code, std::nullopt});
}

ps::Message pause_msg(const TransferId& id) { return ps::Message(ps::TransferPause{id}); }

namespace {
// Gives the id of the session that carries a word to the peer, or 0 when none does. The 0 is what
// retell_lost_words looks for, so it marks the word as still owed.
std::uint64_t session_of(SenderState& s, const std::string& peer, std::optional<StreamRef> stream) {
  // A stream of a session already lost carries nothing: owed at once.
  std::uint64_t session = stream && s.peer_sessions.has(peer, stream->session_id) ? stream->session_id : 0;
  if (!stream)
    for (const auto& [p, sid] : s.peer_sessions.current())
      if (p == peer) session = sid;
  return session;
}
}  // namespace

// One entry per transfer: a later telling replaces the session of the earlier one. When
// retell_lost_words repeats a pause it comes here without a stream, so the entry takes the peer's
// current session and stops being owed.
void note_pause_told(SenderState& s, const std::string& peer, const TransferId& id, std::optional<StreamRef> stream) {
  s.pauses_told.insert_or_assign(id, std::pair(peer, session_of(s, peer, stream)));
}

void note_cancel_told(SenderState& s, const std::string& peer, const TransferId& id, std::optional<StreamRef> stream) {
  // The insert reports true only for an id the map does not hold, so telling the same cancel again
  // updates its session but keeps its place in the order.
  if (s.cancels_told.insert_or_assign(id, std::pair(peer, session_of(s, peer, stream))).second)
    s.cancels_told_order.push_back(id);
  // With 1024 kept, the 1025th id pushes out the oldest. An id that retell_lost_words already took
  // from the map is still in the order, and erasing it here does nothing. The map goes first
  // because the key is read from the front of the order.
  while (s.cancels_told_order.size() > SenderState::CANCELS_TOLD_KEPT) {
    s.cancels_told.erase(s.cancels_told_order.front());
    s.cancels_told_order.pop_front();
  }
}

}  // namespace detail

namespace {

// A relative path joined with the current directory as it is: "a/../b" stays as
// written, because ".." after a link does not mean the lexical parent.
EResult<std::string> absolute_source(const std::string& path) {
  // In "/home/u", "a/../b" becomes "/home/u/a/../b". An empty path comes back unchanged.
  if (path.empty() || path.front() == '/') return path;
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return path;  // stored as given, like a failed resolution
  std::string cwd(buf);
  // build_row has already checked the path itself, so the directory is the one part of the joined
  // text not yet known to be valid.
  if (!unicode::is_valid_utf8(cwd)) return unexpected(EngineError::source_unusable("the current directory is not valid UTF-8"));
  // Only the root directory already ends in a slash; without the test "/" and "a" would give
  // "//a".
  if (cwd.back() != '/') cwd.push_back('/');
  return cwd + path;
}

// SourceUnusable keeps static texts only: the hook's reason, as one of them.
std::string_view staging_reason(const IoError& e) {
  static constexpr std::string_view known[] = {"the staging directory is not available", "not below the staging directory",
                                               "not a file below the staging directory", "not a regular file"};
  // The matching constant is returned, not the error's own message: a view of that message would
  // dangle once the error is gone.
  for (auto k : known)
    if (e.message == k) return k;
  return "not a file below the staging directory";
}

}  // namespace

void apply_settings(SenderState& s, const SenderSettings& settings) {
  s.staging_dir = settings.staging_dir;
  s.browser_engine = settings.browser_sources;
}

// Writes nothing to the store: it gives back the row, the job that can hash it and the open
// source, and create does the insert. The policy is read only to learn that the peer exists,
// before the source is touched.
EResult<Built> build_row(SenderState& s, const std::string& peer_id, const std::string& source_path) {
  auto policy = with_db(s, [&](auto& c) { return store::peer_transfer_policy(c, peer_id); });
  if (!policy) return unexpected(std::move(policy).error());
  if (!*policy) return unexpected(EngineError::peer_not_found());
  if (!unicode::is_valid_utf8(source_path)) return unexpected(EngineError::source_unusable("file name is not valid UTF-8"));

  std::string path = source_path;
  if (s.staging_dir) {
    // The path we checked is the path we keep and open: a link swapped into one of
    // the components later cannot lead the reads out of the staging directory.
    auto canonical = s.file_hook->check_staged(*s.staging_dir, source_path);
    if (!canonical) return unexpected(EngineError::source_unusable(staging_reason(canonical.error())));
    path = canonical->string();
    // Resolving links can bring in names that were not in the path as given, so the result is
    // checked again.
    if (!unicode::is_valid_utf8(path)) return unexpected(EngineError::source_unusable("file name is not valid UTF-8"));
  }
  auto opened = open_source(s, path);
  if (!opened) return unexpected(EngineError::source_unusable("not a readable regular file"));
  // Size and time come from the open file, not from a second look at the path, so they describe
  // the very file that create may hash.
  auto stamp = (*opened)->stamp();
  if (!stamp) return unexpected(EngineError::io(std::move(stamp).error()));
  const std::uint64_t size = stamp->len;
  const std::int64_t mtime = fs::stored_mtime_ns(stamp->modified);

  std::string name;
  if (s.browser_engine) {
    auto n = s.file_hook->browser_file_name(path);
    if (!n) return unexpected(EngineError::source_unusable("no such source"));
    name = *n;
  } else {
    name = std::filesystem::path(path).filename().string();
    // A path that ends in a slash has an empty last component.
    if (name.empty() || !unicode::is_valid_utf8(name))
      return unexpected(EngineError::source_unusable("file name is not valid UTF-8"));
  }

  TransferId id{};
  if (!crypto::fill_random(id)) return unexpected(EngineError::random_failure());
  const std::int64_t now = s.clock->now_ms();
  // A relative path would mean another file once the current directory changes, and the row
  // outlives this call. A staged path is already resolved, and a browser source is kept as the
  // hook knows it.
  if (!s.staging_dir && !s.browser_engine) {
    auto abs = absolute_source(path);
    if (!abs) return unexpected(std::move(abs).error());
    path = std::move(*abs);
  }

  Built b;
  auto& r = b.row;
  r.transfer_id = id;
  r.peer_id = peer_id;
  r.source_path = path;
  // Only the name shown to others is sanitized; source_path stays exact, since the file is opened
  // by it again.
  r.file_name = fs::sanitize_file_name(name);
  r.file_size = size;
  r.source_mtime_ns = mtime;
  r.chunk_size = MAX_SEND_CHUNK;
  r.state = OutgoingState::hashing;
  r.created_at = r.updated_at = r.last_activity_at = now;
  r.expires_at = store::expiry_after(now);
  // The job takes the same final path as the row, so this must come after the path was made
  // absolute.
  b.job = HashJob{path, staging_text(s), s.file_hook, id};
  b.source = std::move(*opened);
  return b;
}

EResult<std::pair<TransferId, Effects>> create(SenderState& s, const std::string& peer_id,
                                               const std::string& source_path) {
  auto built = build_row(s, peer_id, source_path);
  if (!built) return unexpected(std::move(built).error());
  auto ins = with_db(s, [&](auto& c) { return store::insert_outgoing(c, built->row); });
  // Noted before the result is looked at, so a refused insert leaves a note too.
  s.touched->outgoing(built->row.transfer_id);
  if (!ins) return unexpected(std::move(ins).error());
  const TransferId id = built->row.transfer_id;
  // The limit is inclusive: by default 262144 bytes are hashed here and 262145 go to the job.
  if (s.inline_hash_limit && built->row.file_size <= *s.inline_hash_limit) {
    // Hashed at once: stored, hashed and offered in the job's one transaction instead
    // of a commit per step. Should recording the hash fail, the hash job does it again;
    // a crash point met on the way ends the create as it would end that job. The file
    // hashed is the one the row's size and time were read from.
    auto outcome = fs::hash_opened_source(*built->source, built->row.file_size, built->row.source_mtime_ns);
    s.hashed_now = SenderState::HashedNow{id, std::move(built->source)};
    // Clears the open source on every way out of this block, so it is gone before the hash job
    // below is handed out.
    struct Forget {
      SenderState& s;
      ~Forget() { s.hashed_now.reset(); }
    } forget{s};
    auto done = finish_hashing(s, mono_now(), id, std::move(outcome));
    if (done) return std::pair{id, std::move(*done)};
    // Any other error is dropped: the row is already stored, and the job queued below starts the
    // hashing over.
    if (done.error().kind() == EngineError::Kind::InjectedCrash) return unexpected(std::move(done).error());
  }
  Effects fx;
  fx.sends.push_back(std::move(built->job));
  return std::pair{id, std::move(fx)};
}

// Three outcomes: an error when the read failed, an empty optional when there is no such row, or
// the row. Callers have to test both layers.
EResult<std::optional<OutgoingTransferRow>> load(SenderState& s, const TransferId& id) {
  return with_db(s, [&](auto& c) { return store::get_outgoing(c, id); });
}

// Changes the caller's row as well as the store: its times and expiry move forward even when the
// write is refused. Each save therefore restarts the expiry from now.
EResult<void> save(SenderState& s, OutgoingTransferRow& row) {
  const std::int64_t now = s.clock->now_ms();
  row.updated_at = row.last_activity_at = now;
  row.expires_at = store::expiry_after(now);
  auto r = with_db(s, [&](auto& c) { return store::update_outgoing(c, row); });
  s.touched->outgoing(row.transfer_id);
  if (is_finished(row.state)) s.replaced.erase(row.transfer_id);
  return r;
}

EResult<void> delete_row(SenderState& s, const TransferId& id) {
  auto r = with_db(s, [&](auto& c) { return store::delete_outgoing(c, id); });
  s.replaced.erase(id);
  s.touched->outgoing(id);
  return r;
}

EResult<std::vector<OutgoingTransferRow>> list_unfinished(SenderState& s) {
  return with_db(s, [&](auto& c) { return store::list_outgoing_unfinished(c); });
}

EResult<std::vector<OutgoingTransferRow>> page(SenderState& s, const store::PageQuery& q) {
  return with_db(s, [&](auto& c) { return store::page_outgoing(c, q); });
}

// The codes for pending, paused, completed, cancelled and failed equal the receiver's (1, 3, 5, 6,
// 7); 8 to 12 stand for states that only the sending side has.
std::uint8_t status_code(OutgoingState st) {
  switch (st) {
    case OutgoingState::hashing: return 8;
    case OutgoingState::queued: return 12;
    case OutgoingState::offered: return 9;
    case OutgoingState::pending_accept: return 1;
    case OutgoingState::sending: return 10;
    case OutgoingState::paused: return 3;
    case OutgoingState::awaiting_verify: return 11;
    case OutgoingState::completed: return 5;
    case OutgoingState::cancelled: return 6;
    case OutgoingState::failed: return 7;
  }
  // Reached only by a value without a case above; 0 is also the receiver's code for unknown.
  return 0;
}

EResult<std::optional<StatusAnswer>> load_for_message(SenderState& s, const std::string& peer_id,
                                                      const TransferId& id) {
  auto row = load(s, id);
  if (!row) return unexpected(std::move(row).error());
  // A row that belongs to another peer gives the same empty answer as no row at all; an error
  // means only that the read failed.
  if (!*row || (*row)->peer_id != peer_id) return std::optional<StatusAnswer>{};
  return std::optional<StatusAnswer>{StatusAnswer{status_code((*row)->state), (*row)->acked_offset}};
}

}  // namespace vantor::transfer::sender
