// Verification hand-off, expiry and retention, and the free-space recheck.
#include <algorithm>
#include <map>

#include "transfer/receiver_util.hpp"
#include "util/log.hpp"

namespace vantor::transfer::receiver {

using namespace detail;
namespace ps = protocol::session;

namespace {

constexpr std::string_view LOG = "vantor_core::transfer::receiver";

// Closes the rehash and lets go of it; a second call does nothing. finish_verification calls this
// on each path that does not hand the request back for another try.
void release(fs::PromotionRequest& req) {
  if (req.rehash) req.rehash->close();
  req.rehash.reset();
}

// A cancel waiting for the verification's end: the live entry's, or (without an entry,
// e.g. after a restart) the code a cancel stored on the verifying row.
std::optional<std::uint32_t> pending_cancel(const LiveStream* ls, const std::optional<IncomingTransferRow>& row) {
  if (ls && ls->cancel_code) return ls->cancel_code;
  // A reason code counts as a waiting cancel only while the row is verifying.
  if (row && row->state == IncomingState::verifying && row->reason_code) return row->reason_code;
  return std::nullopt;
}

// Splits a path so that two spellings can be compared: "/a//b/./c/" and "/a/b/c" both give a, b,
// c. A ".." stays a piece of its own, and the leading slash is lost, which is why received_name
// compares that separately.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= p.size()) {
    const auto j = p.find('/', i);
    const auto end = j == std::string_view::npos ? p.size() : j;
    if (end > i && p.substr(i, end - i) != ".") out.push_back(p.substr(i, end - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

// The file name of a path that lies directly in the incoming directory; none otherwise.
std::optional<std::string> received_name(ReceiverState& rs, const std::optional<std::string>& final_path) {
  if (!final_path) return std::nullopt;
  const auto slash = final_path->rfind('/');
  if (slash == std::string::npos || slash + 1 == final_path->size()) return std::nullopt;
  const std::string parent = slash == 0 ? "/" : final_path->substr(0, slash);
  // Spelling is compared first; the file system is asked only when it differs, and an error there
  // counts as a different directory.
  const bool same = (parent.starts_with('/') == rs.incoming_dir.starts_with('/') &&
                     components(parent) == components(rs.incoming_dir)) ||
                    rs.file_hook->same_file(parent, rs.incoming_dir).value_or(false);
  if (!same) return std::nullopt;
  return final_path->substr(slash + 1);
}

// Saves a verifying row; when `durable`, its commit is flushed before its outcome goes on.
R<void> save_intent(ReceiverState& rs, const IncomingTransferRow& row, bool durable) {
  if (auto s = save(rs, row); !s) return s;
  if (!durable) return {};
  return locked(rs.db, [](auto& c) -> R<void> {
    if (auto d = ::vantor::store::durable_write(c); !d) return unexpected(store::from_db(std::move(d).error()));
    return {};
  });
}

void add_claim(ClaimedNames& c, const std::string& name) {
  // A new name starts at 0, so its first claim makes 1. The count stops at its maximum, since
  // wrapping to 0 would read as unclaimed.
  auto& n = c[name];
  if (n < UINT64_MAX) ++n;
}

}  // namespace

// Moves the row to verifying and builds the request for the placement. The request is returned
// only once the row is saved, so no placement starts from here for a row that does not name its
// file. When the save fails, the caller's row has already changed in memory.
R<fs::PromotionRequest> enter_verifying(ReceiverState& rs, IncomingTransferRow& row, std::uint32_t name_attempt) {
  fs::PromotionRequest req;
  req.peer_id = row.peer_id;
  req.destination_dir = dir_of(rs, row);
  req.file_name = row.file_name;
  if (row.file_size != 0) req.part_path = part_file_of(rs, row);
  req.crash_points = rs.crash;
  req.file_hook = rs.file_hook;
  req.transfer_id = row.transfer_id;
  req.part_id = row.part_id;
  req.file_size = row.file_size;
  req.expected_hash = row.expected_hash;
  req.name_attempt = name_attempt;
  req.place_mode = rs.place_mode;
  row.state = IncomingState::verifying;
  // The plan is made from the request, so the request's fields must be filled in before this call.
  const std::string planned = fs::plan_final_path(req);
  // The row names the final file before the placement makes it, so that a restart that
  // finds the file placed knows it as this row's: durable now, unless the last
  // checkpoint already recorded the same intent.
  const bool intent_known = row.final_path == planned;
  row.final_path = planned;
  row.updated_at = now_ms(rs);
  if (auto s = save_intent(rs, row, !intent_known); !s) return unexpected(std::move(s).error());
  return req;
}

// Tells whether the placement may still go ahead. A missing row, a failed read, a state other than
// verifying and a waiting cancel all give false. The live entry is asked first, which spares the
// read when it already holds a cancel.
bool load_for_promotion(ReceiverState& rs, std::string_view peer_id, const Id16& transfer_id) {
  const LiveStream* ls = rs.streams.find(TransferKey{std::string(peer_id), transfer_id});
  if (ls && ls->cancel_code) return false;
  auto row = load(rs.db, peer_id, transfer_id);
  if (!row || !*row) return false;
  return (*row)->state == IncomingState::verifying && !pending_cancel(ls, *row);
}

// The state is written first: when that fails, neither the cancel nor the notice is queued, so the
// sender is not told of an end the row does not show. Without a stream only the notice goes out.
R<void> fail_storage(ReceiverState& rs, const TransferKey& key, std::optional<StreamKey> stream, Effects& fx) {
  if (auto s = set_state(rs, key.peer_id, key.transfer_id, IncomingState::failed, 302); !s) return s;
  if (stream) fx.send_cancel(*stream, key.transfer_id, 302);
  fx.notice(engine::TransferNotice::Failed, 302, key.transfer_id, key.peer_id);
  return {};
}

// Turns the result of a placement into row changes and messages. The row is read again here
// because a cancel or another change may have come while the placement ran. The request is either
// released or put back into the effects' verifications for another try, with its rehash still
// held.
R<Effects> finish_verification(ReceiverState& rs, fs::PromotionRequest req, fs::PromotionOutcome outcome) {
  using K = fs::PromotionOutcome::Kind;
  Effects fx;
  const TransferKey key{req.peer_id, req.transfer_id};
  const LiveStream* entry = rs.streams.find(key);
  std::optional<std::uint32_t> entry_cancel = entry ? entry->cancel_code : std::nullopt;
  // Copied out of the entry, because erasing the entry below leaves the pointer dangling while the
  // stream is still needed for the FIN.
  const std::optional<StreamKey> stream = entry ? entry->data_stream : std::nullopt;
  // Returns before the database is read or written, so the row stays as the interrupted step left
  // it.
  if (outcome.kind == K::Crash) {
    release(req);
    return unexpected(Err::injected_crash(outcome.point));
  }
  auto row = load(rs.db, key.peer_id, key.transfer_id);
  if (!row) {
    release(req);
    return unexpected(std::move(row).error());
  }
  const std::optional<std::uint32_t> cancel_code = entry_cancel ? entry_cancel : pending_cancel(nullptr, *row);
  const bool goes_on = *row && (*row)->state == IncomingState::verifying && !cancel_code;
  // The result is no longer wanted: the row is gone, has left verifying, or has a cancel waiting.
  // A file already placed is removed, and a failure to remove it is ignored. A waiting cancel is
  // recorded only now, with its own code; otherwise just the live entry is dropped.
  if (!goes_on) {
    release(req);
    if (!outcome.final_path.empty()) (void)rs.file_hook->remove_file(outcome.final_path);
    if (*row && (*row)->state == IncomingState::verifying && cancel_code) {
      if (auto s = set_state(rs, key.peer_id, key.transfer_id, IncomingState::cancelled, *cancel_code); !s)
        return unexpected(std::move(s).error());
      fx.notice(engine::TransferNotice::Cancelled, *cancel_code, key.transfer_id, key.peer_id);
      return fx;
    }
    rs.streams.erase(key);
    return fx;
  }
  switch (outcome.kind) {
    case K::Promoted: {
      // Here the file is in place while the row still says verifying and names it, which is the
      // gap a restart has to settle.
      if (rs.crash->stop_at(CrashPoint::PromotionBeforeCommit)) {
        release(req);
        return unexpected(Err::injected_crash(CrashPoint::PromotionBeforeCommit));
      }
      release(req);
      auto again = load(rs.db, key.peer_id, key.transfer_id);
      if (!again) return unexpected(std::move(again).error());
      if (*again) {
        auto& r = **again;
        const auto now = now_ms(rs);
        // One save makes the row a finished one: no part file or pause reason left, the offset
        // equal to the size, and an expiry counted from now, after which expire deletes it.
        r.state = IncomingState::completed;
        r.part_path.reset();
        r.final_path = outcome.final_path;
        r.receiver_pause_reason.reset();
        r.received_offset = r.file_size;
        r.updated_at = now;
        r.last_activity_at = now;
        r.expires_at = store::expiry_after(now);
        if (auto s = save(rs, r); !s) return unexpected(std::move(s).error());
      }
      // A failed save has returned above, so no FIN, status or notice goes out for a completion
      // the database refused.
      rs.streams.erase(key);
      if (stream) fx.send_to_stream(*stream, true, ps::Message(ps::TransferFin{key.transfer_id}));
      // Said on the control stream as well: the data stream may have been closed at
      // either end meanwhile (a cancel or pause that crossed the end), and the FIN with it.
      tell_completed(fx, key.peer_id, key.transfer_id);
      fx.notice(engine::TransferNotice::IncomingCompleted, 0, key.transfer_id, key.peer_id);
      return fx;
    }
    case K::NameTaken: {
      // Moves to the next name candidate: if attempt 0 was taken, the request goes round again
      // with attempt 1. Past MAX_NAME_ATTEMPT the transfer fails as a storage failure. The check
      // before the increment keeps the counter from wrapping to 0 and starting over.
      if (req.name_attempt < UINT32_MAX) ++req.name_attempt;
      if (req.name_attempt > MAX_NAME_ATTEMPT) {
        release(req);
        if (auto s = fail_storage(rs, key, stream, fx); !s) return unexpected(std::move(s).error());
        return fx;
      }
      auto again = load(rs.db, key.peer_id, key.transfer_id);
      if (!again) {
        release(req);
        return unexpected(std::move(again).error());
      }
      if (*again) {
        (*again)->final_path = fs::plan_final_path(req);
        (*again)->updated_at = now_ms(rs);
        // The name has just changed, so the new intent is flushed before the placement may use it.
        if (auto s = save_intent(rs, **again, true); !s) {
          release(req);
          return unexpected(std::move(s).error());
        }
      }
      fx.verifications.push_back(std::move(req));
      return fx;
    }
    case K::HashMismatch:
      release(req);
      // The failed state is saved before the sender hears of it, and there is no further try with
      // the same bytes.
      if (auto s = set_state(rs, key.peer_id, key.transfer_id, IncomingState::failed, 203); !s)
        return unexpected(std::move(s).error());
      if (stream) fx.send_cancel(*stream, key.transfer_id, 203);
      fx.notice(engine::TransferNotice::Failed, 203, key.transfer_id, key.peer_id);
      return fx;
    case K::Io:
      // A path beside the error means the file was already placed; without one, the placement
      // itself failed.
      if (!outcome.final_path.empty()) {
        // The verified file is in place but its name may not survive a power cut: the
        // row stays verifying and nothing is told. As a refused write, it brings the
        // settling pass, which completes the row once the folder can be flushed (as
        // does the reconcile at the next start).
        release(req);
        rs.streams.erase(key);
        log::warn(LOG, "a received file is in place but its directory could not be flushed",
                  {{"kind", std::string(kind_name(outcome.error.kind))}});
        return unexpected(Err::database(state::DbError::flush_failed("a received file's folder could not be flushed")));
      }
      // Where the storage evicts completed files, an empty file that found no room gets another
      // try after the oldest completed transfer is given up. The name attempt stays the same, as
      // the name was not the trouble.
      if (rs.file_hook->evicts_completed() && req.file_size == 0 && fs::is_out_of_space(outcome.error)) {
        auto freed = retain_completed(rs);
        if (!freed) {
          release(req);
          return unexpected(std::move(freed).error());
        }
        if (*freed) {
          fx.verifications.push_back(std::move(req));
        } else {
          // Still no room: the row stays verifying without a live entry, which is just what
          // recheck_space looks for when it tries empty files again.
          release(req);
          rs.streams.erase(key);
        }
        return fx;
      }
      release(req);
      if (auto s = fail_storage(rs, key, stream, fx); !s) return unexpected(std::move(s).error());
      return fx;
    case K::Crash: break;
  }
  return fx;
}

// --- expiry and retention ---

R<ClaimedNames> claimed_final_paths(ReceiverState& rs) {
  // Verifying rows count too, since their file may already be in place. Claims are counted rather
  // than just listed, because two rows can name the same file.
  auto paths = locked(rs.db, [](auto& c) {
    return store::final_paths_in_states(c, {IncomingState::completed, IncomingState::verifying});
  });
  if (!paths) return unexpected(std::move(paths).error());
  ClaimedNames out;
  for (const auto& p : *paths)
    if (auto name = received_name(rs, p)) add_claim(out, *name);
  return out;
}

// Gives the same counts as claimed_final_paths, but from rows the caller has already read and for
// those rows alone.
ClaimedNames claimed_names_of(ReceiverState& rs, const std::vector<IncomingTransferRow>& rows) {
  ClaimedNames out;
  for (const auto& r : rows) {
    if (r.state != IncomingState::verifying && r.state != IncomingState::completed) continue;
    if (auto name = received_name(rs, r.final_path)) add_claim(out, *name);
  }
  return out;
}

// Deletes the file first and the row after it. Stopped in between, the row still names the file,
// and a later run finds it missing and goes on to delete the row; the other order could leave a
// file that no row names.
R<void> delete_finished(ReceiverState& rs, const IncomingTransferRow& row, ClaimedNames& claimed) {
  const auto name = received_name(rs, row.final_path);
  if (rs.owns_received_files && row.state == IncomingState::completed) {
    // With two completed rows naming one file the count is 2: deleting the first row leaves the
    // file and lowers the count to 1, and deleting the second then removes the file.
    const bool shared = name && claimed.count(*name) && claimed[*name] > 1;
    if (!shared && name) {
      auto m = rs.file_hook->metadata(*row.final_path);
      // A missing file is no obstacle. Another error keeps the row but returns success, so that
      // one stubborn file does not stop the caller's pass over the other rows.
      if (!m && m.error().kind != IoKind::not_found) {
        log::warn(LOG, "a received file could not be deleted; its row stays", {{"kind", std::string(kind_name(m.error().kind))}});
        return {};
      }
      if (m && !m->is_dir) {
        if (auto r = rs.file_hook->remove_file(*row.final_path); !r && r.error().kind != IoKind::not_found) {
          log::warn(LOG, "a received file could not be deleted; its row stays",
                    {{"kind", std::string(kind_name(r.error().kind))}});
          return {};
        }
      }
    }
    if (!shared && rs.crash->stop_at(CrashPoint::RetentionAfterFileDelete))
      return unexpected(Err::injected_crash(CrashPoint::RetentionAfterFileDelete));
  }
  auto del = locked(rs.db, [&](auto& c) { return store::delete_incoming(c, row.peer_id, row.transfer_id); });
  // Noted before the result is looked at, so a failed delete marks the row as touched as well.
  rs.touched->incoming(row.peer_id, row.transfer_id);
  if (!del) return del;
  if (name) {
    auto it = claimed.find(*name);
    if (it != claimed.end() && it->second > 0) --it->second;
  }
  return {};
}

// Works in two passes: first the rows whose time is up, then the oldest finished rows of peers
// over a cap. The first error ends the run, and what was done before it stays done.
R<void> expire(ReceiverState& rs) {
  const auto now = now_ms(rs);
  auto due = locked(rs.db, [&](auto& c) { return store::list_incoming_pending_or_expired(c, now); });
  if (!due) return unexpected(std::move(due).error());
  // The names are read only when a finished row may go: a long history costs nothing.
  R<ClaimedNames> claimed = ClaimedNames{};
  if (std::any_of(due->begin(), due->end(), [](const IncomingTransferRow& r) { return store::is_terminal(r.state); }))
    claimed = claimed_final_paths(rs);
  if (!claimed) return unexpected(std::move(claimed).error());
  for (const auto& row : *due) {
    // A transfer with a live entry is still being worked on, so its row is left alone whatever its
    // times say.
    if (rs.streams.contains(TransferKey{row.peer_id, row.transfer_id})) continue;
    R<void> r;
    switch (row.state) {
      case IncomingState::pending_accept: {
        // An offer's limit counts from its creation, not from expires_at. A creation time so late
        // that the sum would overflow gets INT64_MAX as its limit instead.
        const auto limit = row.created_at > INT64_MAX - PENDING_OFFER_LIFETIME_MS ? INT64_MAX
                                                                                  : row.created_at + PENDING_OFFER_LIFETIME_MS;
        if (now >= limit) r = set_state(rs, row.peer_id, row.transfer_id, IncomingState::cancelled, 206);
        break;
      }
      case IncomingState::receiving:
      case IncomingState::paused:
        if (now >= row.expires_at) r = set_state(rs, row.peer_id, row.transfer_id, IncomingState::failed, 206);
        break;
      // Time does not end a verification: its file may already be placed, and finish_verification
      // settles the row.
      case IncomingState::verifying: break;
      case IncomingState::completed:
      case IncomingState::cancelled:
      case IncomingState::failed:
        if (now >= row.expires_at) r = delete_finished(rs, row, *claimed);
        break;
    }
    if (!r) return r;
  }
  // Only the rows of peers over a cap are read.
  auto over = locked(rs.db, [](auto& c) {
    return store::incoming_peers_over(c, static_cast<std::int64_t>(COMPLETED_KEPT_PER_PEER),
                                      static_cast<std::int64_t>(ENDED_KEPT_PER_PEER));
  });
  if (!over) return unexpected(std::move(over).error());
  if (over->empty()) return {};
  // Read afresh, because the first pass may have deleted rows, and its own counts stay empty when
  // no finished row was due.
  auto claims = claimed_final_paths(rs);
  if (!claims) return unexpected(std::move(claims).error());
  ClaimedNames& names = *claims;
  // The transfer id breaks ties, so rows updated in the same millisecond have a fixed order. The
  // pointers lead into `rows`, which must not change while they are in use.
  auto older = [](const IncomingTransferRow* a, const IncomingTransferRow* b) {
    return std::tie(a->updated_at, a->transfer_id) < std::tie(b->updated_at, b->transfer_id);
  };
  for (const auto& peer : *over) {
    auto rows = locked(rs.db, [&](auto& c) { return store::list_incoming_for_peer(c, peer); });
    if (!rows) return unexpected(std::move(rows).error());
    std::vector<const IncomingTransferRow*> completed, ended;
    for (const auto& r : *rows) {
      if (r.state == IncomingState::completed) completed.push_back(&r);
      if (r.state == IncomingState::cancelled || r.state == IncomingState::failed) ended.push_back(&r);
    }
    for (auto [list, limit] : {std::pair{&completed, COMPLETED_KEPT_PER_PEER}, std::pair{&ended, ENDED_KEPT_PER_PEER}}) {
      // Completed rows have a cap of their own, while cancelled and failed ones share the other.
      // With 12 rows and a limit of 10, for example, the two oldest go. This check also keeps the
      // unsigned subtraction below from wrapping.
      if (list->size() <= limit) continue;
      std::sort(list->begin(), list->end(), older);
      for (std::size_t i = 0; i < list->size() - limit; ++i)
        if (auto r = delete_finished(rs, *(*list)[i], names); !r) return r;
    }
  }
  return {};
}

// Gives up the oldest completed transfer to make room. False means there was none to give up or
// the storage is still full afterwards; one call handles one row, so a caller may have to come
// back.
R<bool> retain_completed(ReceiverState& rs) {
  auto oldest = locked(rs.db, [](auto& c) { return store::oldest_completed_incoming(c); });
  if (!oldest) return unexpected(std::move(oldest).error());
  if (!*oldest) return false;
  IncomingTransferRow copy = **oldest;
  // The row is saved as expired before its file goes: should the deletion stop halfway, expire
  // finds the row due and finishes the work.
  copy.expires_at = now_ms(rs);
  if (auto s = save(rs, copy); !s) return unexpected(std::move(s).error());
  auto claimed = claimed_final_paths(rs);
  if (!claimed) return unexpected(std::move(claimed).error());
  if (auto d = delete_finished(rs, copy, *claimed); !d) return unexpected(std::move(d).error());
  // The storage itself is asked, since delete_finished also returns success when it had to leave
  // the file.
  return !rs.file_hook->storage_full();
}

// --- free space ---

R<Effects> recheck_space(ReceiverState& rs) {
  Effects fx;
  auto rows = locked(rs.db, [](auto& c) {
    return store::list_incoming_in_states(c, {IncomingState::paused, IncomingState::verifying});
  });
  if (!rows) return unexpected(std::move(rows).error());
  for (auto& row : *rows) {
    const TransferKey key{row.peer_id, row.transfer_id};
    if (rs.streams.contains(key)) continue;
    // An empty file that found no room earlier: it has no bytes to wait for, so it goes straight
    // back to verification once the storage has space, starting from name attempt 0.
    if (rs.file_hook->evicts_completed() && row.state == IncomingState::verifying && row.file_size == 0) {
      if (rs.file_hook->storage_full()) {
        auto freed = retain_completed(rs);
        if (!freed) return unexpected(std::move(freed).error());
        if (!*freed) continue;
      }
      auto req = enter_verifying(rs, row, 0);
      if (!req) return unexpected(std::move(req).error());
      // This entry stands in for a stream that is gone. It makes expire and the next recheck pass
      // over the row while the verification runs, and since it is bound to no stream, the sender
      // hears of the end on the control stream alone.
      LiveStream ls;
      ls.closing = true;
      ls.part_path_recorded = true;
      ls.file_size = ls.received_offset = ls.durable_offset = row.file_size;
      ls.part_path = row.part_path.value_or("");
      ls.chunk_size = row.chunk_size;
      rs.streams.put(key, std::move(ls), std::nullopt);
      fx.verifications.push_back(std::move(*req));
      continue;
    }
    // Only a pause made for lack of space is lifted here; one with another reason, or none, stays.
    if (row.state != IncomingState::paused || row.receiver_pause_reason != store::ReceiverPauseReason::space) continue;
    const std::uint64_t held = held_bytes(rs, row);
    // held_bytes gives at most the file size, so this cannot wrap. For a size of 1000 with chunks
    // of 256, 700 bytes received and a part file of 600, 512 are kept and 488 still need room,
    // plus the margin space_for adds.
    const std::uint64_t remaining = row.file_size - held;
    if (!space_for(rs, dir_of(rs, row), remaining)) continue;
    // The row stays paused and loses just its reason, so the next recheck does not ask the sender
    // again. It is saved before the resume message is queued: a refused write sends nothing for
    // this row.
    row.receiver_pause_reason.reset();
    row.updated_at = now_ms(rs);
    if (auto s = save(rs, row); !s) return unexpected(std::move(s).error());
    fx.send_to_peer(row.peer_id, ps::Message(ps::TransferResume{row.transfer_id}));
  }
  return fx;
}

}  // namespace vantor::transfer::receiver
