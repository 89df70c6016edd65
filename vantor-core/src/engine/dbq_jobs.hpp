#pragma once
// Blocking jobs of the pairing manager that read no database:
// each runs once on the blocking pool, takes no StateDb mutex and tells no storage
// observer. Name the source or backend handle before the co_await (GCC 12, see dbq.hpp).
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/net/local_addresses.hpp"
#include "errors/api_error.hpp"
#include "rt/runtime.hpp"
#include "util/result.hpp"

namespace vantor::engine::dbq {

// The addresses a pairing invitation chooses from: the source's listing, taken under
// its mutex (also when poisoned) and handed back unchanged. 302 (storage failure) when
// the worker delivered nothing.
boost::asio::awaitable<Result<std::vector<net::InterfaceAddress>, api::ApiError>> invitation_addresses(
    rt::Runtime& rt, net::SharedLocalInterfaces source);

}  // namespace vantor::engine::dbq
