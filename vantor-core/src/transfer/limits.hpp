#pragma once
// What a peer session allows transfers, as the session negotiated it.
#include <cstdint>

namespace vantor::transfer {

struct PeerLimits {
  std::uint64_t max_message_size = 1'048'576;  // largest session message the peer takes
  std::uint64_t max_streams = 4;               // transfer data streams at once
  std::uint64_t window = 67'108'864;           // bytes in flight beyond the last acknowledgement
  bool resume_allowed = true;                  // a repeated offer may continue from held bytes
};

}  // namespace vantor::transfer
