// Agreement with the sender, on the receiving side: a row that waits on the sender's
// offer, or whose live stream went silent, is asked about, less often the longer the
// sender stays silent. Rows at rest cost nothing.
#include "transfer/receiver_util.hpp"

namespace vantor::transfer::receiver {

using namespace detail;
namespace ps = protocol::session;

namespace {

constexpr auto REDRIVE_STALL = std::chrono::seconds(30);  // a live stream silent this long is asked about
constexpr std::int64_t REDRIVE_QUIET_MS = 5000;  // what changed the row may still be on its way
// Sender state codes that mean the transfer ended there.
constexpr std::uint8_t TX_CANCELLED = 6, TX_FAILED = 7;
constexpr std::uint8_t TX_PAUSED = 3;

}  // namespace

R<Effects> redrive(ReceiverState& rs, engine::Instant now, const std::set<std::string>& connected,
                   const std::set<std::string>& came_back) {
  Effects fx;
  // Seen before anything is read: a row written from here on makes the pass due again.
  rs.redrive_seen_notes = rs.touched->notes_made();
  const auto ends = rs.unrecorded_ends;
  for (const auto& [key, end] : ends) {
    auto row = load(rs.db, key.peer_id, key.transfer_id);
    if (!row) return unexpected(std::move(row).error());
    // A verification under way takes its end from its entry.
    if (*row && !store::is_terminal((*row)->state) && (*row)->state != IncomingState::verifying) {
      if (auto s = set_state(rs, key.peer_id, key.transfer_id, end.first, end.second); !s)
        return unexpected(std::move(s).error());
      fx.notice(end.first == IncomingState::cancelled ? engine::TransferNotice::Cancelled : engine::TransferNotice::Failed,
                end.second, key.transfer_id, key.peer_id);
      // What told the sender went on the stream, which may have gone with its session
      // before the record was taken; a sender that heard it already has nothing to end.
      ps::TransferCancel c;
      c.transfer_id = key.transfer_id;
      c.code = end.second;
      fx.send_to_peer(key.peer_id, ps::Message(std::move(c)));
    }
    rs.unrecorded_ends.erase(key);
  }
  // Live streams are looked at in memory, their row read only once the data stopped;
  // of the rows without one only the paused are read, through the state index.
  const std::int64_t wall = now_ms(rs);
  std::map<TransferKey, engine::RedriveProbe> kept;
  engine::Instant due = engine::Instant::max();
  auto ask = [&](const TransferKey& key, bool status, engine::Instant first, std::int64_t mark) {
    auto seen = rs.probed.find(key);
    engine::RedriveProbe probe = seen != rs.probed.end() && seen->second.mark == mark && !came_back.count(key.peer_id)
                                     ? seen->second
                                     : engine::RedriveProbe::first_at(first, mark);
    if (probe.due(now)) {
      probe.asked(now);
      if (status) {
        ps::TransferStatus st;
        st.transfer_id = key.transfer_id;
        fx.send_to_peer(key.peer_id, ps::Message(std::move(st)));
      } else {
        // Accepted, resumed or cut off here, and no offer came: asked for again. A
        // sender that paused it says so again; one that thinks we hold it (our RESUME
        // lost) offers it.
        fx.send_to_peer(key.peer_id, ps::Message(ps::TransferResume{key.transfer_id}));
      }
    }
    due = std::min(due, probe.next_at);
    kept[key] = probe;
  };
  std::vector<std::pair<TransferKey, std::int64_t>> silent;
  for (const auto& [key, ls] : rs.streams.live()) {
    if (!connected.count(key.peer_id)) continue;
    // Data that stopped coming: the sender may have ended it with a word that was lost.
    if (ls.closing || !ls.last_data_at) continue;
    if (now - *ls.last_data_at < REDRIVE_STALL) {
      due = std::min(due, *ls.last_data_at + REDRIVE_STALL);
      continue;
    }
    silent.emplace_back(key, static_cast<std::int64_t>(ls.serial));
  }
  for (const auto& [key, mark] : silent) {
    auto row = load(rs.db, key.peer_id, key.transfer_id);
    if (!row) return unexpected(std::move(row).error());
    if (*row && !store::is_terminal((*row)->state)) ask(key, true, now, mark);
  }
  auto rows = locked(rs.db, [](auto& c) { return store::list_incoming_in_states(c, {IncomingState::paused}); });
  if (!rows) return unexpected(std::move(rows).error());
  for (const auto& row : *rows) {
    if (!connected.count(row.peer_id)) continue;
    TransferKey key{row.peer_id, row.transfer_id};
    // At rest when paused by either person or for space; a live stream is judged above.
    if (rs.streams.contains(key) || row.receiver_pause_reason || row.sender_paused) continue;
    engine::Instant first = now;
    if (const std::int64_t since = wall - row.updated_at; since < REDRIVE_QUIET_MS)
      first = now + std::chrono::milliseconds(REDRIVE_QUIET_MS - std::max<std::int64_t>(since, 0));
    ask(key, false, first, row.updated_at);
  }
  if (!rs.unrecorded_ends.empty()) due = std::min(due, now + engine::REDRIVE_RETRY);
  rs.probed = std::move(kept);
  rs.redrive_due = due;
  return fx;
}

bool redrive_stale(const ReceiverState& rs) {
  return !rs.redrive_seen_notes || *rs.redrive_seen_notes != rs.touched->notes_made();
}

R<Effects> on_status(ReceiverState& rs, std::string_view peer_id, const Id16& transfer_id, std::uint8_t code) {
  Effects fx;
  if (code != TX_CANCELLED && code != TX_FAILED && code != TX_PAUSED) return fx;
  auto row = load(rs.db, peer_id, transfer_id);
  if (!row) return unexpected(std::move(row).error());
  if (!*row || store::is_terminal((*row)->state)) return fx;
  // Paused there while we wait on a stream: nothing will come on it. A sender whose
  // person paused it says so again; one that holds it as ours, or as cut off, offers it.
  if (code == TX_PAUSED && (*row)->state != IncomingState::receiving) return fx;
  fx.send_to_peer(peer_id, ps::Message(ps::TransferResume{transfer_id}));
  return fx;
}

}  // namespace vantor::transfer::receiver
