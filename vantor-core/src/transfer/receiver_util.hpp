#pragma once
// Helpers the receiver's files share (not for other callers).
#include <cerrno>
#include <string>

#include "store/log_barrier.hpp"
#include "store/sqlite.hpp"
#include "transfer/names.hpp"
#include "transfer/receiver.hpp"

namespace vantor::transfer::receiver::detail {

// Runs f(Connection&) under the StateDb mutex; Io "state.db mutex poisoned" when poisoned.
template <class F>
auto locked(const ::vantor::store::StateDb& db, F&& f) -> decltype(f(std::declval<::vantor::store::Connection&>())) {
  using Res = decltype(f(std::declval<::vantor::store::Connection&>()));
  auto held = db.lock();
  if (!held) return Res(unexpected(Err::io_other("state.db mutex poisoned")));
  return f((**held).connection);
}

inline std::int64_t now_ms(const ReceiverState& rs) { return rs.clock->now_ms(); }

inline std::string dir_of(const ReceiverState& rs, const IncomingTransferRow& row) {
  return row.destination_dir ? *row.destination_dir : rs.incoming_dir;
}

inline std::string part_path_of(const std::string& dir, const Id16& part_id) {
  return fs::join_path(dir, fs::staging_name(part_id, fs::StagingKind::part));
}

inline Err io_err(IoError e) { return Err::io(std::move(e)); }

// state.db would not take the write (a full disk, a read-only store).
inline bool write_refused(const Err& e) {
  const auto* db = e.db_error();
  return db && db->write_refused();
}

// The row's part file: the path it names, else (a file received whole, whose row names
// no part file) its staging name in the destination directory; none for an empty file.
inline std::optional<std::string> part_file_of(const ReceiverState& rs, const IncomingTransferRow& row) {
  if (row.part_path) return row.part_path;
  if (row.file_size == 0) return std::nullopt;
  return part_path_of(dir_of(rs, row), row.part_id);
}

// Bytes of the part file a resume may keep: min(length, received, size), rounded down to
// whole chunks below the size; 0 without a readable regular part file.
std::uint64_t held_bytes(ReceiverState& rs, const IncomingTransferRow& row);

// Free bytes of the directory cover `need` + margin (saturating); false when the probe fails.
bool space_for(const ReceiverState& rs, const std::string& dir, std::uint64_t need);

// The transfer's file is in place, said on the control stream: a STATUS answer the
// sender takes as it takes the FIN.
inline void tell_completed(Effects& fx, std::string_view peer_id, const Id16& transfer_id) {
  protocol::session::TransferStatus st;
  st.transfer_id = transfer_id;
  st.known = protocol::session::TransferStatus::Known{5, std::nullopt};
  fx.send_to_peer(peer_id, protocol::session::Message(std::move(st)));
}

inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace vantor::transfer::receiver::detail
