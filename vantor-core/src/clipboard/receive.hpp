#pragma once
// The inbound side: the session-event pump hands every session opened, session
// closed and received clipboard item here and awaits each call before the next. The
// handler keeps the table of open sessions, has items applied by the apply job,
// answers misbehaving senders through the hub and reports every outcome as an event.
// A session that opens may also get the latest local item again.
//
// Trust: items come from peers; their origin is the peer id of the session they
// arrived on, never anything inside the item.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "clipboard/engine.hpp"

namespace vantor::clipboard::engine {

namespace sev {
struct Opened {
  std::uint64_t session = 0;
  std::string peer_id;
  bool relayed = false;
  std::optional<SessionParameters> parameters;
};
struct Closed {
  std::uint64_t session = 0;
};
struct Item {
  std::uint64_t session = 0;
  std::string peer_id;
  ClipboardItem item;
};
}  // namespace sev
using ClipboardSessionEvent = std::variant<sev::Opened, sev::Closed, sev::Item>;

// What of a hub event concerns the clipboard: a session coming up (with its
// negotiated limits), ending, or delivering a clipboard item. Nothing for the rest.
std::optional<ClipboardSessionEvent> clipboard_event_of(session::hub::SessionEvent& event);

boost::asio::awaitable<void> on_session_event(EnginePtr e, ClipboardSessionEvent event);
// The latest local item for a peer that just connected, if it may have it.
void deliver_latest_on_connect(const EnginePtr& e, const std::string& peer_id);
void send_engine_event(ClipboardEngine& e, NotAppliedReason reason, std::string origin);

}  // namespace vantor::clipboard::engine
