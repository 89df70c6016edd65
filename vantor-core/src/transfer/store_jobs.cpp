/*
 * Holds the bodies of small store operations: three act on the receiver or sender state handed to
 * them, and the last flushes a part file and reports how far it got.
 */
#include "transfer/store_jobs.hpp"

#include "transfer/dbq_transfer.hpp"
#include "transfer/rows.hpp"
#include "util/unicode.hpp"

namespace vantor::transfer::engine {

using ::vantor::engine::EngineError;

Result<void, EngineError> set_storage_limits(receiver::ReceiverState& rs, std::string incoming_dir,
                                             std::uint64_t margin) {
  // A lossy path would name another directory: keep the old one.
  if (!unicode::is_valid_utf8(incoming_dir))
    return unexpected(EngineError::io(IoError::with_message(IoKind::invalid_input, "path is not valid UTF-8")));
  rs.incoming_dir = std::move(incoming_dir);
  rs.min_free_space_margin = margin;
  return {};
}

Result<Effects, EngineError> take_pending_effects(sender::SenderState& ss) {
  Effects out = std::move(ss.pending);
  // A moved-from record is not guaranteed to be empty, so it is reset explicitly; otherwise
  // effects could be handed out twice.
  ss.pending = Effects{};
  return out;
}

Result<bool, EngineError> source_unavailable(sender::SenderState& ss, const Id16& transfer_id) {
  auto rows = ::vantor::engine::dbq::locked_list_outgoing(ss.db);
  if (!rows) return unexpected(std::move(rows).error());
  if (!ss.browser_engine) return false;
  for (const auto& r : *rows) {
    // An unknown or already finished transfer is passed over and so ends as false, not as an
    // error.
    if (r.transfer_id != transfer_id || store::is_terminal(r.state)) continue;
    if (!ss.file_hook->browser_file_name(r.source_path)) return true;
  }
  return false;
}

DurabilityOutcome sync_part_file(DurabilityItem& item) {
  if (item.observer && *item.observer) (*item.observer)(item.peer_id, item.transfer_id);
  // The file is flushed before its directory, and the first failure ends the step, so Durable
  // means that every flush asked for succeeded.
  if (auto s = item.part_file->sync(); !s) return {DurabilityOutcome::Kind::Failed, std::move(s).error(), {}};
  if (item.flush_dir) {
    if (auto d = item.file_hook->sync_dir(*item.flush_dir); !d)
      return {DurabilityOutcome::Kind::Failed, std::move(d).error(), {}};
  }
  if (item.crash_points->stop_at(CrashPoint::BeforeAckPersistence))
    return {DurabilityOutcome::Kind::Stopped, {}, CrashPoint::BeforeAckPersistence};
  return {DurabilityOutcome::Kind::Durable, {}, {}};
}

}  // namespace vantor::transfer::engine
