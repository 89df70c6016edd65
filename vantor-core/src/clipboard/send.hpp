#pragma once
// The outbound side: who has an open session, who may receive, the per-peer send
// through the session hub, the Sent activity of every send, the latest local item
// kept for peers that connect within a minute, and the clipboard side of the engine
// methods clip.push_local (40) and clip.send_current (42).
//
// Sends to the peers of one item are strictly sequential, in ascending peer id; each
// waits for the hub's reply (255 accepted, 9 too large, anything else failed) before
// the next. Nobody retries a failed peer.
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "clipboard/engine.hpp"
#include "clipboard/error.hpp"
#include "protocol/api_results.hpp"

namespace vantor::clipboard::engine {

inline constexpr std::chrono::seconds LATEST_ITEM_MAX_AGE{60};

// A restriction to these peer ids; absent: every peer.
using Only = std::optional<std::vector<std::string>>;
enum class Remember : std::uint8_t { no, yes };

struct SessionPeer {
  std::string peer_id;
  std::uint64_t size_bound = 0;     // smallest over the peer's open sessions
  bool clipboard_allowed = false;   // every open session of the peer allows items
};
struct SendOutcome {
  std::vector<std::string> sent;
  std::vector<std::string> too_large;
};

// Sorted by peer id; a poisoned session table reads as empty.
std::vector<SessionPeer> session_peers(ClipboardEngine& e);
// Peers kept by `only` (each once; unknown ids ignored), in order.
std::vector<SessionPeer> restrict_to(std::vector<SessionPeer> peers, const Only& only);

// Peers that would receive an item now (clip_send on, clipboard allowed); empty when
// the flags cannot be read.
boost::asio::awaitable<std::vector<std::string>> eligible_peers(EnginePtr e, Only only);
// The same, under the name the engine API uses for a text too large to read.
boost::asio::awaitable<std::vector<std::string>> run_backend_job(EnginePtr e, Only only);

boost::asio::awaitable<Result<SendOutcome, ClipboardError>> send_to_peers(EnginePtr e, ClipboardItem item, Only only,
                                                                         Remember remember);
// As send_to_peers; TooLarge when nobody got the item and somebody refused it for size.
boost::asio::awaitable<Result<SendOutcome, ClipboardError>> publish_item(EnginePtr e, ClipboardItem item, Only only,
                                                                        Remember remember);
void remember_latest(const EnginePtr& e, const ClipboardItem& item, const Only& only, std::set<std::string> delivered);
boost::asio::awaitable<void> expire_latest_task(EnginePtr e, std::uint64_t generation);

// clip.push_local after its parameters were read: stamp the caller's text and send it.
boost::asio::awaitable<Result<void, ClipboardError>> clip_push_local(EnginePtr e, std::string text, Only only);
// clip.send_current after its parameters were read. backend_failed: the engine
// condition clipboardBackendFailed.
boost::asio::awaitable<Result<protocol::api::ClipSendResult, ClipboardError>> clip_send_current(EnginePtr e, Only only,
                                                                                              bool backend_failed);

}  // namespace vantor::clipboard::engine
