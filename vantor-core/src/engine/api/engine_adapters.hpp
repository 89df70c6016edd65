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

#include "engine/settings_change.hpp"
#include "session/hub.hpp"

namespace vantor::engine::api {

// What the session hub announces of this device, from the engine's current state.
session::hub::LocalParams local_params_of(EngineRecord& engine);

// The engine's parts that keep copies of settings, for one settings change.
std::shared_ptr<settings::ChangeTargets> change_targets(const Engine& engine);
settings::LocalSessionSource session_source(const Engine& engine);

}  // namespace vantor::engine::api
