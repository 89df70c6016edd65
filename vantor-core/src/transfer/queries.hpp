#pragma once
// Every read and write of incoming_transfers and outgoing_transfers: one statement
// each, through the connection's statement cache, in autocommit mode. The caller holds
// the StateDb mutex inside a transfer job that holds its transfer mutex first; nothing
// here reads a clock or keeps state.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/peers.hpp"
#include "transfer/rows.hpp"

namespace vantor::store {
class Connection;
}

namespace vantor::transfer::store {

using Conn = ::vantor::store::Connection;
template <class T>
using TResult = Result<T, ::vantor::engine::EngineError>;

struct PeerTransferPolicy {
  ::vantor::store::AcceptMode accept_mode = ::vantor::store::AcceptMode::ask;
  std::optional<std::uint64_t> max_file_size;         // none: unlimited
  std::optional<std::uint64_t> max_incomplete_bytes;  // none: unlimited
  std::uint64_t max_pending_transfers = 8;
};

// A row's place in the listing order shared by both tables: (max(created_at, 0),
// rank, transfer id), compared in that order.
struct PageCursor {
  std::uint64_t created_at = 0;  // of the last row returned; above INT64_MAX nothing follows
  std::uint8_t rank = 0;
  Id16 transfer_id{};
};

// One table's page read: the rows strictly after `after`, at most `fetch` of them.
struct PageQuery {
  std::optional<PageCursor> after;
  std::optional<std::string> peer_id;  // none: every peer
  std::uint64_t fetch = 0;
  bool include_final = false;  // false: unfinished states only
  // The table's place in the shared order: 1 incoming, 2 outgoing (direction code + 1).
  std::uint8_t rank = 0;
};

// n question marks joined by commas ("" for none).
std::string placeholders(std::size_t n);

// --- incoming ---
TResult<std::optional<PeerTransferPolicy>> peer_transfer_policy(Conn& c, std::string_view peer_id);
TResult<std::vector<IncomingTransferRow>> list_incoming_all(Conn& c);
TResult<std::vector<IncomingTransferRow>> list_incoming_pending_or_expired(Conn& c, std::int64_t now_ms);
TResult<std::optional<IncomingTransferRow>> get_incoming(Conn& c, std::string_view peer_id, const Id16& transfer_id);
TResult<std::vector<IncomingTransferRow>> page_incoming(Conn& c, const PageQuery& q);
// TransferNotFound when no row matched.
TResult<void> update_incoming(Conn& c, const IncomingTransferRow& row);
TResult<std::vector<IncomingTransferRow>> list_incoming_unfinished(Conn& c);
// The unfinished rows and the finished ones whose expiry has come, in listing order.
TResult<std::vector<IncomingTransferRow>> list_incoming_unfinished_or_expired(Conn& c, std::int64_t now_ms);
// Every destination directory and every part file path that some row names, in one
// pass over the table: (destination_dir, part_path) pairs, each pair once.
struct StagingPlaces {
  std::optional<std::string> destination_dir, part_path;
};
TResult<std::vector<StagingPlaces>> incoming_staging_places(Conn& c);
// Which row, if any, a staging file's part id belongs to. One lookup through the
// part id's unique index: the start-up sweep asks this per staging file it finds, so
// a long finished history is never read.
enum class PartOwner : std::uint8_t { none, unfinished_row, finished_row };
TResult<PartOwner> incoming_part_owner(Conn& c, const Id16& part_id);
// The bytes this database puts in front of the part ids it makes, so that its start-up
// sweep knows its own part files from those of another database sharing the folder:
// `fresh` is stored the first time. The read alone answers none until then.
using PartMark = std::array<std::uint8_t, 4>;
TResult<PartMark> part_mark(Conn& c, const PartMark& fresh);
TResult<std::optional<PartMark>> stored_part_mark(Conn& c);
// The final path of the completed row whose part id this is; none without one.
TResult<std::optional<std::string>> completed_final_path_of_part(Conn& c, const Id16& part_id);
// Peers with more than `completed` completed rows or more than `ended` cancelled and
// failed ones, in peer id order.
TResult<std::vector<std::string>> incoming_peers_over(Conn& c, std::int64_t completed, std::int64_t ended);
TResult<void> delete_incoming(Conn& c, std::string_view peer_id, const Id16& transfer_id);
TResult<void> insert_incoming(Conn& c, const IncomingTransferRow& row);
TResult<std::vector<IncomingTransferRow>> list_incoming_for_peer(Conn& c, std::string_view peer_id);
TResult<std::vector<IncomingTransferRow>> list_incoming_in_states(Conn& c, const std::vector<IncomingState>& states);
// Only while the row is "receiving"; false when no row changed. A part path of none
// keeps the stored one.
// Records the final path a receiving row's placement will take, before anything is placed.
// `part_path` and `final_path`, when given, are recorded with the offset (else kept).
TResult<bool> record_received_offset(Conn& c, std::string_view peer_id, const Id16& transfer_id,
                                     std::uint64_t received_offset, const std::optional<std::string>& part_path,
                                     std::int64_t now_ms, std::int64_t expires_at,
                                     const std::optional<std::string>& final_path = std::nullopt);
TResult<std::vector<std::string>> final_paths_in_states(Conn& c, const std::vector<IncomingState>& states);
TResult<std::uint64_t> count_unfinished_incoming_for_peer(Conn& c, std::string_view peer_id);
TResult<bool> any_completed_incoming(Conn& c);
TResult<std::uint64_t> pending_incoming_bytes_for_peer(Conn& c, std::string_view peer_id);
TResult<std::optional<IncomingTransferRow>> oldest_completed_incoming(Conn& c);
// Deletes the oldest cancelled/failed rows of the peer so that at most keep - 1 remain;
// answers the deleted rows' transfer ids.
TResult<std::vector<Id16>> prune_failed_incoming_for_peer(Conn& c, std::string_view peer_id, std::uint64_t keep);
// Whether another completed row's final path names the same path (compared by
// components; "/" separates, repeated separators ignored).
TResult<bool> completed_final_paths_except(Conn& c, std::string_view peer_id, const Id16& transfer_id,
                                           std::string_view path);

// --- outgoing ---
TResult<std::vector<OutgoingTransferRow>> list_outgoing_all(Conn& c);
TResult<std::optional<OutgoingTransferRow>> get_outgoing(Conn& c, const Id16& transfer_id);
TResult<std::vector<OutgoingTransferRow>> page_outgoing(Conn& c, const PageQuery& q);
// TransferNotFound when no row matched.
TResult<void> update_outgoing(Conn& c, const OutgoingTransferRow& row);
TResult<std::vector<OutgoingTransferRow>> list_outgoing_unfinished(Conn& c);
// The rows whose state says an entry drives them (offered, sending, awaiting_verify),
// looked up through the state index: queued and paused rows are not read.
TResult<std::vector<OutgoingTransferRow>> list_outgoing_on_a_stream(Conn& c);
// The rows whose expiry has come, in listing order.
TResult<std::vector<OutgoingTransferRow>> list_outgoing_expired(Conn& c, std::int64_t now_ms);
TResult<std::vector<OutgoingTransferRow>> list_outgoing_for_peer(Conn& c, std::string_view peer_id);
// As incoming_peers_over, for the sending side.
TResult<std::vector<std::string>> outgoing_peers_over(Conn& c, std::int64_t completed, std::int64_t ended);
TResult<void> delete_outgoing(Conn& c, const Id16& transfer_id);
TResult<void> insert_outgoing(Conn& c, const OutgoingTransferRow& row);
// Only an unfinished row; false when none matched.
TResult<bool> cancel_outgoing(Conn& c, const Id16& transfer_id, std::uint32_t reason_code, std::int64_t now_ms,
                              std::int64_t expires_at);
TResult<std::vector<OutgoingTransferRow>> resumable_outgoing_for_peer(Conn& c, std::string_view peer_id);
TResult<std::vector<OutgoingTransferRow>> next_queued_outgoing_for_peer(Conn& c, std::string_view peer_id,
                                                                       std::int64_t limit);
// Live rows, and rows cancelled at or after `since`.
TResult<std::vector<OutgoingTransferRow>> outgoing_for_peer_session(Conn& c, std::string_view peer_id,
                                                                   std::int64_t since_ms);

}  // namespace vantor::transfer::store
