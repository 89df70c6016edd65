// Agreement with the sender, on the receiving side: a row that waits on the sender and
// has no live stream is checked now and then against what the sender holds.
#include "transfer/receiver_util.hpp"

namespace vantor::transfer::receiver {

using namespace detail;
namespace ps = protocol::session;

namespace {

constexpr auto REDRIVE_EVERY = std::chrono::seconds(10);
constexpr auto REDRIVE_STALL = std::chrono::seconds(30);  // a live stream silent this long is asked about
constexpr std::int64_t REDRIVE_QUIET_MS = 5000;
// Sender state codes that mean the transfer ended there.
constexpr std::uint8_t TX_CANCELLED = 6, TX_FAILED = 7;

}  // namespace

R<Effects> redrive(ReceiverState& rs, engine::Instant now, const std::set<std::string>& connected) {
  Effects fx;
  auto rows = locked(rs.db, [](auto& c) { return store::list_incoming_unfinished(c); });
  if (!rows) return unexpected(std::move(rows).error());
  const std::int64_t wall = now_ms(rs);
  std::map<TransferKey, engine::Instant> kept;
  rs.redrive_watching = 0;
  for (const auto& row : *rows) {
    TransferKey key{row.peer_id, row.transfer_id};
    auto seen = rs.probed.find(key);
    if (seen != rs.probed.end()) kept.insert(*seen);
    if (!connected.count(row.peer_id)) continue;
    if (const LiveStream* ls = rs.streams.find(key)) {
      // Data that stopped coming: the sender may have ended it with a word that was lost.
      if (ls->closing || !ls->last_data_at || now - *ls->last_data_at < REDRIVE_STALL) continue;
    } else if (row.state == IncomingState::verifying || row.state == IncomingState::receiving) {
      continue;
    }
    ++rs.redrive_watching;
    if (wall - row.updated_at < REDRIVE_QUIET_MS && !rs.streams.contains(key)) continue;
    if (auto it = kept.find(key); it != kept.end() && now - it->second < REDRIVE_EVERY) continue;
    kept[key] = now;
    if (row.state == IncomingState::paused && !row.receiver_pause_reason) {
      // Not held here (accepted, resumed, cut off, or paused by the sender) and no offer
      // came: asked for again. A sender that holds it ignores this; one that thinks we
      // hold it (our RESUME lost) offers it.
      fx.send_to_peer(row.peer_id, ps::Message(ps::TransferResume{row.transfer_id}));
      continue;
    }
    ps::TransferStatus st;
    st.transfer_id = row.transfer_id;
    fx.send_to_peer(row.peer_id, ps::Message(std::move(st)));
  }
  rs.probed = std::move(kept);
  return fx;
}

R<Effects> on_status(ReceiverState& rs, std::string_view peer_id, const Id16& transfer_id, std::uint8_t code) {
  Effects fx;
  if (code != TX_CANCELLED && code != TX_FAILED) return fx;
  auto row = load(rs.db, peer_id, transfer_id);
  if (!row) return unexpected(std::move(row).error());
  if (!*row || store::is_terminal((*row)->state)) return fx;
  fx.send_to_peer(peer_id, ps::Message(ps::TransferResume{transfer_id}));
  return fx;
}

}  // namespace vantor::transfer::receiver
