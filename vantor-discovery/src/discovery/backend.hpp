#pragma once
// The built-in mDNS backend: an embedded avahi-core responder and browser on a poll
// thread of its own, no daemon needed. It publishes this device's announcement with
// its own A/AAAA records for <label>.local (no reverse records; kept current as the
// interfaces change) and turns what the browser sees of our service type into
// BrowseEvents on a bounded channel. It lives beside a system avahi-daemon and beside
// other engines on the same host (the multicast port is shared).
//
// Trust: browse results are whatever the local network says; nothing is checked here.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "discovery/types.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"

namespace vantor::discovery::backend {

inline constexpr std::size_t BROWSE_CAPACITY = 64;
// Instances whose records are followed at once; one that comes beyond waits, by name,
// until a slot frees. Instances that carry no tag we look for are never followed.
inline constexpr std::size_t MAX_TRACKED_INSTANCES = 256;
// Names of announced instances not followed (junk, or waiting for a slot); beyond, the
// oldest is forgotten.
inline constexpr std::size_t MAX_UNTRACKED_NAMES = 4096;

class MdnsBackend final : public DiscoveryBackend {
 public:
  ~MdnsBackend() override;  // withdraws, then shuts the responder down
  Result<void, std::string> register_service(const Registration& registration) override;
  Result<void, std::string> unregister_service() override;
  void set_wanted_tags(std::vector<std::string> tags) override;

  struct Impl;
  explicit MdnsBackend(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

struct Started {
  std::unique_ptr<MdnsBackend> backend;
  rt::Receiver<BrowseEvent> browse;
};

// Sockets and the poll thread are made on the calling thread's network namespace.
Result<Started, DiscoveryError> run(rt::Runtime& rt, std::size_t capacity = BROWSE_CAPACITY);

}  // namespace vantor::discovery::backend
