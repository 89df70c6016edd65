#pragma once
// How the method groups reach a running engine: each group names the few parts it
// needs, and these build them from the engine record for one request.
#include <cstdint>

#include "engine/api/peer_methods.hpp"
#include "engine/api/transfer_methods.hpp"
#include "engine/engine.hpp"

namespace vantor::engine::api {

TransferDeps transfer_deps(const RequestContext& ctx, std::uint32_t negotiated);
PeerDeps peer_deps(const RequestContext& ctx, std::uint32_t negotiated);

}  // namespace vantor::engine::api
