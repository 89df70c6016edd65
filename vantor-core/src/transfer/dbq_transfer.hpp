#pragma once
// The locked calls of the transfer jobs: each runs one transfer-store operation under
// the StateDb mutex, from a transfer job that already holds the transfer mutex (lock
// order: transfer mutex, then StateDb mutex). A poisoned StateDb mutex gives the I/O
// variant of EngineError with "state.db mutex poisoned" and the operation does not run.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "errors/engine_error.hpp"
#include "store/state_db.hpp"
#include "transfer/rows.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace vantor::engine::dbq {

// Keep count of the failed-incoming prune run before a new offer is inserted.
constexpr std::int64_t FAILED_INCOMING_KEEP = 1000;

Result<std::vector<transfer::store::IncomingTransferRow>, EngineError> locked_list_incoming(const store::StateDb& db);
Result<std::vector<transfer::store::OutgoingTransferRow>, EngineError> locked_list_outgoing(const store::StateDb& db);
Result<bool, EngineError> locked_record_received_offset(const store::StateDb& db, const std::string& peer_id,
                                                        ByteView transfer_id, std::uint64_t received_offset,
                                                        std::int64_t now_ms, std::int64_t expires_at,
                                                        const std::optional<std::string>& part_path);
Result<std::vector<transfer::store::Id16>, EngineError> locked_prune_failed_incoming(const store::StateDb& db, const std::string& peer_id);
Result<void, EngineError> locked_insert_incoming(const store::StateDb& db,
                                                 const transfer::store::IncomingTransferRow& row);

}  // namespace vantor::engine::dbq
