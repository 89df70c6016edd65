/*
 * Runs transfer-store operations on the state.db connection while its mutex is held. The locked
 * calls hand their operation to with_db as a lambda; with_db takes the lock, passes the guarded
 * connection in and gives back the operation's own result. The mutex is released as with_db
 * returns, so rows and ids leave here as values that the caller reads without it.
 */
#include "transfer/dbq_transfer.hpp"

#include <algorithm>

#include "transfer/queries.hpp"

namespace vantor::engine::dbq {

namespace {
// The held connection, or Io "state.db mutex poisoned".
template <class F>
auto with_db(const store::StateDb& db, F&& f) -> decltype(f(std::declval<store::Connection&>())) {
  using R = decltype(f(std::declval<store::Connection&>()));
  auto held = db.lock();
  // R is the operation's own Result type, so a poisoned mutex reaches the caller in the shape it
  // already handles.
  if (!held) return R(unexpected(EngineError::io_other("state.db mutex poisoned")));
  return f((**held).connection);
}
}  // namespace

Result<std::vector<transfer::store::IncomingTransferRow>, EngineError> locked_list_incoming(const store::StateDb& db) {
  return with_db(db, [](store::Connection& c) { return transfer::store::list_incoming_all(c); });
}

Result<std::vector<transfer::store::OutgoingTransferRow>, EngineError> locked_list_outgoing(const store::StateDb& db) {
  return with_db(db, [](store::Connection& c) { return transfer::store::list_outgoing_all(c); });
}

Result<bool, EngineError> locked_record_received_offset(const store::StateDb& db, const std::string& peer_id,
                                                        ByteView transfer_id, std::uint64_t received_offset,
                                                        std::int64_t now_ms, std::int64_t expires_at,
                                                        const std::optional<std::string>& part_path) {
  transfer::store::Id16 id{};
  // Checked before the lock is taken, and before the copy, which has room for exactly 16 bytes. A
  // 15-byte id would otherwise leave a zero at the end and could name another transfer.
  if (transfer_id.size() != id.size()) return unexpected(EngineError::transfer_not_found());
  std::copy(transfer_id.begin(), transfer_id.end(), id.begin());
  return with_db(db, [&](store::Connection& c) {
    return transfer::store::record_received_offset(c, peer_id, id, received_offset, part_path, now_ms, expires_at);
  });
}

Result<std::vector<transfer::store::Id16>, EngineError> locked_prune_failed_incoming(const store::StateDb& db, const std::string& peer_id) {
  return with_db(db, [&](store::Connection& c) {
    return transfer::store::prune_failed_incoming_for_peer(c, peer_id, FAILED_INCOMING_KEEP);
  });
}

Result<void, EngineError> locked_insert_incoming(const store::StateDb& db,
                                                 const transfer::store::IncomingTransferRow& row) {
  return with_db(db, [&](store::Connection& c) { return transfer::store::insert_incoming(c, row); });
}

}  // namespace vantor::engine::dbq
