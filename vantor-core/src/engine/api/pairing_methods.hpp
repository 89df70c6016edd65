#pragma once
// The pairing methods (20-24): thin wrappers that read and check the parameters and
// hand the work to the engine's pairing manager, which owns every pairing record,
// runs the sessions, keeps the deadlines and publishes the pairing events.
//
// Trust: a pairing link from a client carries the one-use capability; every copy held
// here is wiped before release.
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "engine/api/outcome.hpp"
#include "engine/pairing_mgr/pairing_engine.hpp"

namespace vantor::engine::api {

using PairingPtr = std::shared_ptr<pairing_mgr::PairingEngine>;

boost::asio::awaitable<Outcome> pair_invite(PairingPtr pairing, std::uint32_t negotiated, protocol::cbor::Map& params);
boost::asio::awaitable<Outcome> pair_join(PairingPtr pairing, protocol::cbor::Map& params);
boost::asio::awaitable<Outcome> pair_confirm(PairingPtr pairing, protocol::cbor::Map& params);
boost::asio::awaitable<Outcome> pair_cancel(PairingPtr pairing, protocol::cbor::Map& params);
boost::asio::awaitable<Outcome> pair_list(PairingPtr pairing, std::uint32_t negotiated);

}  // namespace vantor::engine::api
