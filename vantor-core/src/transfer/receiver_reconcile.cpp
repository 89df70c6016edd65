// Reconcile at start: bring the receiving side's rows and the disk back into agreement
// before any session attaches. Nothing the user owns is removed: stray files go only
// when received files belong to the engine.
#include <algorithm>
#include <set>

#include "protocol/error_code.hpp"
#include "store/meta.hpp"
#include "transfer/dbq_transfer.hpp"
#include "transfer/receiver_util.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"

namespace vantor::transfer::receiver {

using namespace detail;

namespace {

constexpr std::string_view LOG = "vantor_core::transfer::receiver";

// Milliseconds since 1970 as 100 ns units since 1601 (times before 1970 as 1970).
std::uint64_t filetime_of_ms(std::int64_t ms) {
  if (ms < 0) ms = 0;
  constexpr std::uint64_t EPOCH_DIFF = 11'644'473'600ULL * 10'000'000ULL;
  return EPOCH_DIFF + static_cast<std::uint64_t>(ms) * 10'000ULL;
}

std::string parent_of(const std::string& path) { return fs::parent_or_dot(path); }

std::string file_name_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool same_dir(ReceiverState& rs, const std::string& a, const std::string& b) {
  auto norm = [](std::string s) {
    std::string out;
    for (char ch : s)
      if (!(ch == '/' && !out.empty() && out.back() == '/')) out += ch;
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
  };
  return norm(a) == norm(b) || rs.file_hook->same_file(a, b).value_or(false);
}

bool in_incoming(ReceiverState& rs, const std::optional<std::string>& path) {
  return path && path->find('/') != std::string::npos && same_dir(rs, parent_of(*path), rs.incoming_dir);
}

bool own_placeholder(ReceiverState& rs, const IncomingTransferRow& row) {
  // A move makes no placeholder: an empty file at the name is someone else's.
  if (rs.place_mode == fs::PlaceMode::Move) return false;
  if (!row.final_path || row.file_size == 0) return false;
  auto other = locked(rs.db, [&](auto& c) {
    return store::completed_final_paths_except(c, row.peer_id, row.transfer_id, *row.final_path);
  });
  if (other && *other) return false;
  auto m = rs.file_hook->metadata(*row.final_path);
  if (!m || !m->is_file || m->len != 0 || !m->modified) return false;
  const std::int64_t threshold = row.updated_at < INT64_MIN + 3000 ? INT64_MIN : row.updated_at - 3000;
  return *m->modified >= filetime_of_ms(threshold);
}

bool matches(ReceiverState& rs, const IncomingTransferRow& row, const std::string& path) {
  auto h = fs::hash_part(*rs.file_hook, path);
  return h && h->hashed == row.file_size && h->digest == row.expected_hash;
}

// The verified file promotion placed before a cancel reached it: the part is gone, the
// final file holds exactly the offered bytes, and no completed row names it.
bool placed_before_cancel(ReceiverState& rs, const IncomingTransferRow& row) {
  if (!row.final_path || (row.part_path && rs.file_hook->exists(*row.part_path))) return false;
  auto m = rs.file_hook->metadata(*row.final_path);
  if (!m || !m->is_file) return false;
  auto other = locked(rs.db, [&](auto& c) {
    return store::completed_final_paths_except(c, row.peer_id, row.transfer_id, *row.final_path);
  });
  if (!other || *other) return false;
  return matches(rs, row, *row.final_path);
}

// Puts a completed row's part file at the row's final path and flushes the folder.
bool finish_placement(ReceiverState& rs, const std::string& part, const std::string& final_path) {
  const auto placed = rs.file_hook->place_final(part, final_path, rs.place_mode, nullptr);
  if (placed.kind != fs::PlaceOutcome::Kind::Placed) {
    log::warn(LOG, "a completed transfer's file could not be put back at its name; its part file stays", {});
    return false;
  }
  return rs.file_hook->sync_dir(parent_of(final_path)).has_value();
}

// Received whole with its placement's intent recorded, and placed before the verifying
// row reached the disk: the part file is gone and the final file holds the offered bytes.
bool placed_before_verifying(ReceiverState& rs, const IncomingTransferRow& row) {
  if (!row.final_path || row.file_size == 0 || row.received_offset != row.file_size) return false;
  if (const auto part = part_file_of(rs, row); part && rs.file_hook->exists(*part)) return false;
  return rs.file_hook->exists(*row.final_path) && matches(rs, row, *row.final_path);
}

R<void> park(ReceiverState& rs, IncomingTransferRow row, std::int64_t now) {
  if (!row.part_path) {
    // Received whole, its row naming no part file: kept by its staging name when there.
    if (const auto part = part_file_of(rs, row); part && rs.file_hook->exists(*part)) row.part_path = part;
  }
  const std::uint64_t kept = held_bytes(rs, row);
  if (row.file_size > 0 && row.part_path) {
    if (auto f = rs.file_hook->open_read_write(*row.part_path)) {
      auto len = (*f)->len();
      if (!len) return unexpected(io_err(std::move(len).error()));
      if (*len > kept) {
        if (auto t = (*f)->set_len(kept); !t) return unexpected(io_err(std::move(t).error()));
        if (auto s = (*f)->sync(); !s) return unexpected(io_err(std::move(s).error()));
      }
    }
  }
  row.received_offset = kept;
  if (row.part_path && !rs.file_hook->exists(*row.part_path)) row.part_path.reset();
  row.state = IncomingState::paused;
  row.updated_at = now;
  return save(rs, row);
}

R<void> verify_again(ReceiverState& rs, IncomingTransferRow row, std::uint32_t n, Effects& fx) {
  auto req = enter_verifying(rs, row, n);
  if (!req) return unexpected(std::move(req).error());
  LiveStream ls;
  ls.closing = true;
  ls.part_path_recorded = true;
  ls.file_size = ls.received_offset = ls.durable_offset = row.file_size;
  ls.part_path = row.part_path.value_or("");
  ls.chunk_size = row.chunk_size;
  rs.streams.put(TransferKey{row.peer_id, row.transfer_id}, std::move(ls), std::nullopt);
  fx.verifications.push_back(std::move(*req));
  return {};
}

R<void> complete(ReceiverState& rs, IncomingTransferRow row, bool remove_part, std::int64_t now) {
  if (remove_part && row.part_path) (void)rs.file_hook->remove_file(*row.part_path);
  if (row.final_path) {
    if (auto d = rs.file_hook->sync_dir(parent_of(*row.final_path)); !d) return unexpected(io_err(std::move(d).error()));
  }
  row.state = IncomingState::completed;
  row.part_path.reset();
  row.received_offset = row.file_size;
  row.updated_at = now;
  row.expires_at = store::expiry_after(now);
  return save(rs, row);
}

R<void> fail(ReceiverState& rs, IncomingTransferRow row, std::int64_t now, Effects& fx) {
  row.state = IncomingState::failed;
  row.reason_code = 302;
  row.part_path.reset();
  row.updated_at = now;
  row.expires_at = store::expiry_after(now);
  if (auto s = save(rs, row); !s) return s;
  fx.notice(engine::TransferNotice::Failed, 302, row.transfer_id, row.peer_id);
  return {};
}

R<void> settle(ReceiverState& rs, IncomingTransferRow row, std::int64_t now, Effects& fx) {
  // A file received whole: its row names no part file, which is found by its staging name.
  const bool named = row.part_path.has_value();
  if (!named) {
    if (const auto p = part_file_of(rs, row); p && rs.file_hook->exists(*p)) row.part_path = p;
  }
  if (row.reason_code) {
    // The cancel holds: whatever promotion got to put at the final name goes again.
    const bool ours = row.final_path && ((row.part_path && (rs.file_hook->same_file(*row.part_path, *row.final_path)
                                                                .value_or(false) ||
                                                            own_placeholder(rs, row))) ||
                                         placed_before_cancel(rs, row));
    if (ours) (void)rs.file_hook->remove_file(*row.final_path);
    const std::uint32_t code = *row.reason_code;
    if (auto s = set_state(rs, row.peer_id, row.transfer_id, IncomingState::cancelled, code); !s) return s;
    fx.notice(engine::TransferNotice::Cancelled, code, row.transfer_id, row.peer_id);
    return {};
  }
  const bool part = row.part_path && rs.file_hook->exists(*row.part_path);
  const bool fin = row.final_path && rs.file_hook->exists(*row.final_path);
  if (!named && row.file_size != 0 && !part && !(fin && matches(rs, row, *row.final_path))) {
    // Received whole, then neither its part file's name nor a placement reached the
    // disk: nothing was told of its end, so it is received again from the start. A file
    // at the name that is not this one is someone else's.
    row.state = IncomingState::paused;
    row.received_offset = 0;
    row.final_path.reset();
    row.updated_at = now;
    return save(rs, row);
  }
  if (!row.final_path) {
    if (row.file_size == 0 || part) return verify_again(rs, std::move(row), 0, fx);
    return fail(rs, std::move(row), now, fx);
  }
  if (row.file_size == 0) {
    if (!fin) return verify_again(rs, std::move(row), 0, fx);
    if (matches(rs, row, *row.final_path)) return complete(rs, std::move(row), false, now);
    return verify_again(rs, std::move(row), 1, fx);
  }
  if (!part && !fin) return fail(rs, std::move(row), now, fx);
  if (!part) {
    if (matches(rs, row, *row.final_path)) return complete(rs, std::move(row), false, now);
    return fail(rs, std::move(row), now, fx);
  }
  if (!fin) return verify_again(rs, std::move(row), 0, fx);
  if (own_placeholder(rs, row)) {
    (void)rs.file_hook->remove_file(*row.final_path);
    return verify_again(rs, std::move(row), 0, fx);
  }
  if (rs.file_hook->same_file(*row.part_path, *row.final_path).value_or(false) || matches(rs, row, *row.final_path))
    return complete(rs, std::move(row), true, now);
  return verify_again(rs, std::move(row), 1, fx);
}

}  // namespace

R<Effects> reconcile_rows_at_start(ReceiverState& rs) {
  Effects fx;
  const auto now = now_ms(rs);
  // Only unfinished rows and expired ones need anything here: a long finished history
  // is left unread.
  auto rows = locked(rs.db, [&](auto& c) { return store::list_incoming_unfinished_or_expired(c, now); });
  if (!rows) return unexpected(std::move(rows).error());
  ClaimedNames claimed;
  const bool deletes = std::any_of(rows->begin(), rows->end(), [&](const IncomingTransferRow& r) {
    return store::is_terminal(r.state) && now >= r.expires_at;
  });
  if (deletes) {
    auto names = claimed_final_paths(rs);
    if (!names) return unexpected(std::move(names).error());
    claimed = std::move(*names);
  }
  for (auto& row : *rows) {
    R<void> r;
    switch (row.state) {
      case IncomingState::pending_accept: break;
      case IncomingState::receiving:
      case IncomingState::paused:
        r = placed_before_verifying(rs, row) ? complete(rs, row, false, now) : park(rs, row, now);
        break;
      case IncomingState::verifying: r = settle(rs, row, now, fx); break;
      default:
        if (now >= row.expires_at) r = delete_finished(rs, row, claimed);
        break;
    }
    if (!r) return unexpected(std::move(r).error());
  }
  return fx;
}

R<void> sweep_staging_at_start(ReceiverState& rs) {
  std::uint64_t skipped = 0;  // files left alone because an operation on them failed
  const auto now = now_ms(rs);
  // Orphaned staging files: those of this database's finished rows, and unknown ones
  // old enough that no engine can still be writing them. Another engine sharing the
  // directory keeps its live part files. Each staging file found is looked up by its
  // part id, so the cost follows the files on disk, not the length of the history.
  auto places = locked(rs.db, [](auto& c) { return store::incoming_staging_places(c); });
  if (!places) return unexpected(std::move(places).error());
  std::vector<std::string> dirs{rs.incoming_dir};
  for (const auto& p : *places) {
    if (p.destination_dir) dirs.push_back(*p.destination_dir);
    if (p.part_path) dirs.push_back(parent_of(*p.part_path));
  }
  const std::int64_t stale_before =
      now < INT64_MIN + store::TRANSFER_EXPIRY_MS ? INT64_MIN : now - store::TRANSFER_EXPIRY_MS;
  // A part file of ours that no row names (its name reached the disk, its offer's row
  // did not) is no one's: no other engine writes files with our mark.
  auto mark = locked(rs.db, [](auto& c) { return store::stored_part_mark(c); });
  if (!mark) return unexpected(std::move(mark).error());
  std::vector<std::string> seen;
  for (const auto& dir : dirs) {
    if (dir.empty() || std::find(seen.begin(), seen.end(), dir) != seen.end()) continue;
    seen.push_back(dir);
    auto entries = rs.file_hook->list_dir(dir);
    if (!entries) {
      if (entries.error().kind != IoKind::not_found) ++skipped;
      continue;
    }
    for (const auto& e : *entries) {
      const std::string name = e.filename().string();
      if (!unicode::is_valid_utf8(name)) continue;
      auto staging = fs::parse_staging_name(name);
      if (!staging) continue;
      auto owner = locked(rs.db, [&](auto& c) { return store::incoming_part_owner(c, staging->part_id); });
      if (!owner) return unexpected(std::move(owner).error());
      if (*owner == store::PartOwner::unfinished_row) continue;
      if (*owner == store::PartOwner::finished_row && staging->kind == fs::StagingKind::part) {
        auto placed = locked(rs.db, [&](auto& c) { return store::completed_final_path_of_part(c, staging->part_id); });
        if (!placed) return unexpected(std::move(placed).error());
        if (*placed && !rs.file_hook->exists(**placed)) {
          // Completed, but the placement's new name did not reach the disk: the part
          // file is the received file, so the placement is finished, never undone.
          if (!finish_placement(rs, e.string(), **placed)) ++skipped;
          continue;
        }
      }
      bool orphan = *owner == store::PartOwner::finished_row ||
                    (*mark && std::equal((*mark)->begin(), (*mark)->end(), staging->part_id.begin()));
      if (!orphan) {
        auto m = rs.file_hook->metadata(e);
        orphan = m && m->modified && *m->modified < filetime_of_ms(stale_before);
      }
      if (orphan && !rs.file_hook->remove_file(e)) ++skipped;
    }
  }

  // Stray files, only where received files belong to the engine.
  if (rs.owns_received_files) {
    auto again = ::vantor::engine::dbq::locked_list_incoming(rs.db);
    if (!again) return unexpected(std::move(again).error());
    bool elsewhere = false;
    std::set<std::string> known;
    for (const auto& r : *again) {
      if (r.state == IncomingState::completed && r.final_path && !in_incoming(rs, r.final_path)) elsewhere = true;
      if (in_incoming(rs, r.final_path)) known.insert(file_name_of(*r.final_path));
    }
    if (!elsewhere) {
      if (auto entries = rs.file_hook->list_dir(rs.incoming_dir)) {
        for (const auto& e : *entries) {
          const std::string name = e.filename().string();
          if (known.count(name)) continue;
          if (unicode::is_valid_utf8(name) && fs::parse_staging_name(name)) continue;
          auto m = rs.file_hook->metadata(e);
          if (!m || m->is_dir) continue;
          if (!rs.file_hook->remove_file(e)) ++skipped;
        }
      } else {
        ++skipped;
      }
    }
  }
  if (skipped > 0)
    log::warn(LOG, "reconcile at start left files it could not list or remove", {{"count", std::to_string(skipped)}});
  return {};
}

R<Effects> settle_undriven(ReceiverState& rs) {
  Effects fx;
  const auto now = now_ms(rs);
  // A pass whose outcome was never confirmed may have had its commit or flush refused:
  // what it was to tell is owed still.
  rs.untold_completions.merge(rs.telling_completions);
  for (auto it = rs.untold_completions.begin(); it != rs.untold_completions.end();) {
    const TransferKey key = *it;
    auto row = load(rs.db, key.peer_id, key.transfer_id);
    if (!row) return unexpected(std::move(row).error());
    const auto stream = rs.streams.ended_stream(key);
    if (*row && (*row)->state == IncomingState::completed && !rs.streams.contains(key)) {
      // Written again so that this pass's commit flushes it before the FIN goes; owed
      // until completions_told says that commit is durable.
      if (auto s = save(rs, **row); !s) return unexpected(std::move(s).error());
      if (stream)
        fx.send_to_stream(*stream, true, protocol::session::Message(protocol::session::TransferFin{key.transfer_id}));
      rs.telling_completions.insert(key);
    }
    it = rs.untold_completions.erase(it);
  }
  auto rows = locked(rs.db, [](auto& c) { return store::list_incoming_unfinished(c); });
  if (!rows) return unexpected(std::move(rows).error());
  for (auto& row : *rows) {
    const TransferKey key{row.peer_id, row.transfer_id};
    if (rs.streams.contains(key)) continue;  // a stream drives it
    if (row.state == IncomingState::paused || row.state == IncomingState::pending_accept) {
      // At rest with a person's pause (ours, the sender's) whose record was refused.
      const bool by_sender = rs.unrecorded_sender_pauses.count(key) > 0;
      const bool by_person = row.state == IncomingState::paused && rs.unrecorded_pauses.count(key) > 0;
      if (!by_sender && !by_person) continue;
      if (by_sender) row.sender_paused = true;
      if (by_person) row.receiver_pause_reason = store::ReceiverPauseReason::user;
      if (auto r = save(rs, row); !r) return unexpected(std::move(r).error());
      rs.unrecorded_pauses.erase(key);
      rs.unrecorded_sender_pauses.erase(key);
      continue;
    }
    if (row.state != IncomingState::receiving && row.state != IncomingState::verifying) continue;
    // The sender waits on the stream for the end whose message went with the record.
    const std::optional<StreamKey> stream = rs.streams.ended_stream(key);
    auto tell_failed = [&](std::uint32_t code = 302) {
      protocol::session::TransferCancel c;
      c.transfer_id = row.transfer_id;
      c.code = code;
      // A stream whose session is gone carries nothing: the end goes on the peer's
      // current session, where a sender takes it as well. A session still held here
      // may be one the sender has already lost, and a sender at rest would ask nothing
      // more: an end goes on the current session too (a second one it ignores).
      const bool on_stream = stream && rs.streams.has_session(stream->session_id);
      if (on_stream) fx.send_to_stream(*stream, true, protocol::session::Message(c));
      if (!on_stream || protocol::ErrorCode::ends_transfer(code))
        fx.send_to_peer(row.peer_id, protocol::session::Message(std::move(c)));
    };
    if (const auto as = rs.streams.ended_as(key)) {
      // Ended here (a storage failure, a cancel, one that met the verification): the
      // lost record of that end is written again, and the sender told again, since what
      // told it may have been lost with the record. Verified again instead, the row
      // would find the file it removed gone and start over.
      if (auto r = set_state(rs, row.peer_id, row.transfer_id, as->first, as->second); !r)
        return unexpected(std::move(r).error());
      fx.notice(as->first == IncomingState::failed ? engine::TransferNotice::Failed : engine::TransferNotice::Cancelled,
                as->second, row.transfer_id, row.peer_id);
      tell_failed(as->second);
      continue;
    }
    if (row.state == IncomingState::receiving) {
      // Its stream ended (a pause, the sender gone, a full disk, a storage failure) and
      // the write that recorded how was lost. The row keeps what is durable and waits,
      // as after a restart. Its session gone, the next one resumes it (unless the
      // person paused it). Its session still up, the stream was ended from here: the
      // row is held as the receiver's pause, which the person resumes, and a sender
      // still sending on it hears so.
      const bool session_up = !stream || rs.streams.has_session(stream->session_id);
      // The sender paused it: held as its pause, which its resume lifts with an offer.
      const bool by_sender = rs.unrecorded_sender_pauses.count(key) > 0;
      if (by_sender) row.sender_paused = true;
      if ((session_up && !by_sender) || rs.unrecorded_pauses.count(key))
        row.receiver_pause_reason = store::ReceiverPauseReason::user;
      if (auto r = park(rs, row, now); !r) return unexpected(std::move(r).error());
      rs.unrecorded_pauses.erase(key);
      rs.unrecorded_sender_pauses.erase(key);
      if (!session_up || (by_sender && !row.receiver_pause_reason)) continue;
      protocol::session::Message pause(protocol::session::TransferPause{row.transfer_id});
      if (stream)
        fx.send_to_stream(*stream, true, std::move(pause));
      else
        fx.send_to_peer(row.peer_id, std::move(pause));
      continue;
    }
    if (auto r = settle(rs, row, now, fx); !r) return unexpected(std::move(r).error());
    if (LiveStream* again = rs.streams.find(key)) {
      // Verified again: the outcome goes to the sender on its stream.
      if (stream) rs.streams.put(key, std::move(*again), stream);
      continue;
    }
    auto settled = load(rs.db, row.peer_id, row.transfer_id);
    if (!settled) return unexpected(std::move(settled).error());
    if (!*settled) continue;
    if ((*settled)->state == IncomingState::completed) {
      if (stream)
        fx.send_to_stream(*stream, true, protocol::session::Message(protocol::session::TransferFin{row.transfer_id}));
      tell_completed(fx, row.peer_id, row.transfer_id);
    }
    else if ((*settled)->state == IncomingState::failed)
      tell_failed();
  }
  return fx;
}

void completions_told(ReceiverState& rs) { rs.telling_completions.clear(); }

void drop_closing(ReceiverState& rs, const std::vector<std::pair<TransferKey, std::uint64_t>>& left) {
  for (const auto& [key, serial] : left) {
    rs.untold_completions.insert(key);
    const LiveStream* ls = rs.streams.find(key);
    if (ls && ls->closing && ls->serial == serial) rs.streams.erase(key);
  }
}

R<void> write_probe(ReceiverState& rs) {
  return locked(rs.db, [](auto& c) -> R<void> {
    if (auto w = ::vantor::store::probe_room(c); !w) return unexpected(store::from_db(std::move(w).error()));
    return {};
  });
}

R<Effects> reconcile_at_start(ReceiverState& rs) {
  auto fx = reconcile_rows_at_start(rs);
  if (!fx) return fx;
  if (auto swept = sweep_staging_at_start(rs); !swept) return unexpected(std::move(swept).error());
  return fx;
}

}  // namespace vantor::transfer::receiver
