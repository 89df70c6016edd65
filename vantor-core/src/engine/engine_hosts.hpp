#pragma once
// What the engine lends its parts: the dialer's host and the pairing manager's host
// over the engine record, the hand-over of pairing streams from the accept loop, and
// the link registry (presence) operations the pumps and the dialer share.
#include <cstdint>
#include <string>

#include "engine/engine.hpp"
#include "protocol/api_records.hpp"
#include "rt/task.hpp"

namespace vantor::engine::start {
struct RelayContext;
}

namespace vantor::engine {
struct EngineParts;
}

namespace vantor::engine::hosts {

// Builds the dialer and the pairing engine over the record (held weakly by both).
void attach(const Engine& engine, EngineParts& parts, const start::RelayContext& relays);
rt::TaskHandle spawn_accept_loop(const Engine& engine);

}  // namespace vantor::engine::hosts

namespace vantor::engine::presence {

// Each change that alters the table wakes the dial tasks.
void add_session(EngineRecord& e, const std::string& peer_id, std::uint64_t session_id, bool relayed);
void remove_session(EngineRecord& e, const std::string& peer_id, std::uint64_t session_id);
// True when the mark changed.
bool set_dialing(EngineRecord& e, const std::string& peer_id, bool mark);
bool is_connected(EngineRecord& e, const std::string& peer_id);
std::size_t connected_count(EngineRecord& e);
protocol::api::PeerLink link_of(EngineRecord& e, const std::string& peer_id);

}  // namespace vantor::engine::presence
