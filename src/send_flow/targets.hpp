#pragma once
// Where a send goes: pure rules over a copy of the engine snapshot, and the small records
// the tray shows of the send state. Peer ids are compared byte for byte.
#include <optional>
#include <string>
#include <string_view>

#include "engine_view/snapshot.hpp"

namespace brindlex::send_flow {

// The peer when the engine runs and that peer is listed, paired and online.
std::optional<std::string> online_target(const engine_view::EngineSnapshot& snap, std::string_view peer);
// The default target when it is online (no other device stands in for it); with no
// default, the only paired device when it is online.
std::optional<std::string> resolve_target(const engine_view::EngineSnapshot& snap,
                                          const std::optional<std::string>& default_peer);

// 32 characters, each a-z or 2-7.
bool is_peer_id(std::string_view text);

struct DefaultTarget {
  std::optional<std::string> peer_id;
  std::optional<std::string> last_used;
  bool operator==(const DefaultTarget&) const = default;
};

// What the tray shows of the send state.
struct SendTrayView {
  std::optional<std::string> default_peer;
  std::optional<std::string> last_used;
  std::optional<std::string> pending_target_name;  // none when no send is pending
  std::string pending_target_tag{};                // engine_view::namesake_tag of that device
  bool operator==(const SendTrayView&) const = default;
};

}  // namespace brindlex::send_flow
