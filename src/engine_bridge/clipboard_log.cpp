// The clipboard activity log: rows for the page's activity list.
#include <limits>

#include "engine_bridge/bridge.hpp"
#include "engine_bridge/hex.hpp"

namespace brindlex::engine_bridge {

namespace ev = engine_view;

// Builds the row from its arguments before locking, so the mutex covers only the numbering and the
// append.
std::optional<ev::ClipboardActivity> ClipboardLog::record(const ClipboardOutcome& outcome, std::uint64_t limit,
                                                          std::uint64_t now_ms) {
  ev::ClipboardActivity row;
  if (const auto* r = std::get_if<ClipboardOutcome::Received>(&outcome.what)) {
    row.kind = ev::ClipboardActivityKind::received;
    row.at = r->at.value_or(now_ms);
    row.peers = {r->from};
    row.len = r->len;
    row.applied = r->applied;
    if (r->event_id) row.event_id = to_hex(*r->event_id);
  } else {
    const auto& d = std::get<ClipboardOutcome::Delivered>(outcome.what);
    row.at = now_ms;
    row.len = d.len;
    // One successful delivery makes the row "sent": with sent_to {A} and not_sent_to {B} it lists
    // A alone.
    if (!d.sent_to.empty()) {
      row.kind = ev::ClipboardActivityKind::sent;
      row.peers = d.sent_to;
    } else if (!d.not_sent_to.empty()) {
      row.kind = ev::ClipboardActivityKind::not_sent;
      row.peers = d.not_sent_to;
      row.limit = limit;
    } else {
      // Leaves before a sequence number is taken, so the numbering gets no gap.
      return std::nullopt;
    }
  }
  std::lock_guard lock(mutex_);
  row.seq = next_seq_;
  // Stays at the maximum instead of wrapping round to 0.
  if (next_seq_ != std::numeric_limits<std::uint64_t>::max()) ++next_seq_;
  // Dropping the oldest row first keeps a full log at 20.
  if (rows_.size() >= MAX_ROWS) rows_.pop_front();
  rows_.push_back(row);
  return row;
}

std::vector<ev::ClipboardActivity> ClipboardLog::rows() const {
  std::lock_guard lock(mutex_);
  return {rows_.begin(), rows_.end()};
}

// next_seq_ is kept: after rows 1 to 5 are cleared, the next one is 6.
void ClipboardLog::clear() {
  std::lock_guard lock(mutex_);
  rows_.clear();
}

}  // namespace brindlex::engine_bridge
