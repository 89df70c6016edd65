#pragma once
// The transfer methods of the engine API: send, list and get (30, 31, 36), accept
// (32), cancel, pause and resume (33-35) and export (37). They validate, run one
// transfer-engine operation and shape the answer; every change is made by a job of
// the receiving or sending side, and a change wakes the reconcile loop, which is how
// subscribed clients learn of it.
//
// Trust: the parameter map comes from a local client. Peer ids and transfer ids are
// only looked up, never trusted: an outgoing transfer answers only to its own peer.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "dbq/dbq.hpp"
#include "engine/api/outcome.hpp"
#include "rt/runtime.hpp"
#include "transfer/engine.hpp"
#include "transfer/queries.hpp"

namespace vantor::engine::api {

// What the transfer methods reach of the engine.
struct TransferDeps {
  rt::Runtime* rt = nullptr;
  dbq::DbRunner db;
  transfer::engine::EnginePtr transfers;
  std::function<void()> wake_reconcile;  // one wake-up; passes coalesce
  std::uint32_t negotiated = 0;  // the connection's cell, as read at the call
};

enum class Control : std::uint8_t { cancel, pause, resume };

boost::asio::awaitable<Outcome> transfer_send(TransferDeps d, protocol::cbor::Map& params);
boost::asio::awaitable<Outcome> transfer_list(TransferDeps d, protocol::cbor::Map& params);

// The incoming table's page read for a listing's decoded values (rank 1); the listing
// sets rank 2 on a copy for the outgoing table. Copies what it is given; checks nothing.
transfer::store::PageQuery transfer_filter(const std::optional<std::string>& peer_id, bool include_final,
                                           const std::optional<transfer::store::PageCursor>& after,
                                           std::uint64_t fetch);
boost::asio::awaitable<Outcome> transfer_get(TransferDeps d, protocol::cbor::Map& params);
boost::asio::awaitable<Outcome> transfer_accept(TransferDeps d, protocol::cbor::Map& params);
boost::asio::awaitable<Outcome> transfer_control(TransferDeps d, protocol::cbor::Map& params, Control op);
boost::asio::awaitable<Outcome> transfer_export(TransferDeps d, protocol::cbor::Map& params);

}  // namespace vantor::engine::api
