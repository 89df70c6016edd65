#pragma once
// The engine's pumps: one task per channel, each item handled completely (every step
// awaited) before the next, so the transfer engine sees a peer's Up, messages and
// Down in the hub's order, and for Up and Down the clipboard engine has its turn first.
// No pump reports an error; the work it starts fails quietly and the next item or
// trigger repeats it.
#include <chrono>
#include <memory>

#include "clipboard/engine.hpp"
#include "engine/discovery_link.hpp"
#include "engine/stores/engine_stores.hpp"
#include "rt/task.hpp"
#include "session/hub.hpp"
#include "transfer/effects.hpp"

namespace vantor::engine {
class EngineRecord;
}

namespace vantor::engine::pump {

using EnginePtr = std::shared_ptr<EngineRecord>;

rt::TaskHandle spawn_session_events(const EnginePtr& e, rt::Receiver<session::hub::SessionEvent> events);
rt::TaskHandle spawn_transfer_events(const EnginePtr& e, rt::Receiver<transfer::engine::TransferNotice> notices);
rt::TaskHandle spawn_clipboard_events(const EnginePtr& e, rt::Receiver<clipboard::engine::ClipboardEvent> events);
rt::TaskHandle spawn_peer_changes(const EnginePtr& e, std::shared_ptr<stores::TrustChangeInbox> changes);
rt::TaskHandle spawn_discovery_results(const EnginePtr& e, std::shared_ptr<discovery_link::Service> service);
rt::TaskHandle spawn_network_changes(const EnginePtr& e, std::chrono::milliseconds period);

// The per-item steps, for the pumps and for tests that drive them item by item.
boost::asio::awaitable<void> on_session_event(EnginePtr e, session::hub::SessionEvent event);
void on_transfer_notice(EngineRecord& e, const transfer::engine::TransferNotice& notice);
void on_clipboard_event(EngineRecord& e, const clipboard::engine::ClipboardEvent& event);
boost::asio::awaitable<void> on_peer_change(EnginePtr e, stores::PeerChange change);
// Wakes the dial task of every peer (after a network change).
void wake_dialers(EngineRecord& e);

}  // namespace vantor::engine::pump
