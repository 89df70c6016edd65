#pragma once
// The engine's discovery starter over the built-in mDNS backend and the discovery
// service: what a desktop host passes in the engine's start options.
#include "engine/discovery_link.hpp"

namespace vantor::discovery {

engine::discovery_link::Starter system_starter();

}  // namespace vantor::discovery
