#pragma once
// An engine of our own on a temporary state directory, a file key store and loopback.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/engine.hpp"
#include "engine/engine_parts.hpp"
#include "keyfile/keyfile.hpp"
#include "rt/runtime.hpp"
#include "../state/temp_dir.hpp"

namespace vantor::engine::testing {

inline StartOptions options_for(const std::filesystem::path& dir, std::string name = "test device") {
  StartOptions o;
  o.state_dir = dir;
  o.device_name = std::move(name);
  o.agent = "brindlex test";
  o.key_store = std::make_shared<keyfile::FileKeyStore>(dir / "keys.cbor");
  o.listen = SocketAddr::v4_loopback(0);
  return o;
}

inline Result<Engine, StartError> start_on(rt::Runtime& rt, StartOptions o) {
  return rt::block_on(rt, start_engine(rt, std::move(o)));
}

inline void stop(rt::Runtime& rt, const Engine& e) { rt::block_on(rt, shutdown(e)); }

}  // namespace vantor::engine::testing
