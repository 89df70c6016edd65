#pragma once
// Engine events: published once by whoever saw the change, delivered to every local
// connection that subscribed to the kind and negotiated a new enough minor. Each
// event is encoded once per distinct minor. Only progress events may be lost under
// back-pressure; any other event is delivered or ends the connection.
#include <cstdint>
#include <functional>
#include <memory>

#include "engine/flags.hpp"
#include "ipc/registry.hpp"
#include "protocol/api_events.hpp"

namespace vantor::engine::events {

using EventHub = ipc::ConnectionRegistry;
using EventHubPtr = std::shared_ptr<EventHub>;
using EventQueue = ipc::FrameQueue;
using protocol::api::Minor;

// The engine's own IPC minor: higher negotiated minors are treated as this one.
inline constexpr Minor ENGINE_MINOR = 5;
// Answers true to skip a connection of this minor.
using Filter = std::function<bool(Minor)>;

void publish(EventHub& hub, const protocol::ipc::Event& event, Minor min_minor = 0, const Filter& skip = {});

// Whether some connection that still exists and is not closed subscribed to `kind`.
bool live_connections(EventHub& hub, std::uint16_t kind);

}  // namespace vantor::engine::events

namespace vantor::engine {

// The engine's condition set, publishing each change as `condition.changed`.
using Conditions = FlagSet;
std::shared_ptr<Conditions> make_conditions(events::EventHubPtr hub);

}  // namespace vantor::engine
