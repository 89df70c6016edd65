#pragma once
// What travels between the discovery service, its backend and the engine.
//
// Trust: everything in a BrowseEvent comes from the local network, from anyone; the
// service validates it (validate_service) before it looks at it. Registration and
// commands come from our own engine.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/bytes.hpp"
#include "util/result.hpp"
#include "util/socket_addr.hpp"

namespace vantor::discovery {

inline constexpr std::string_view SERVICE_TYPE = "_brindlex._udp.local.";

// What this device publishes.
struct Registration {
  std::string label;  // 16 lower-case hex digits
  std::string tag;    // 16 lower-case base32 characters
  std::uint16_t port = 0;
};

struct TxtEntry {
  std::string key;
  std::optional<Bytes> value;  // none: a bare key; an empty value: "key="
  bool operator==(const TxtEntry&) const = default;
};

struct ResolvedAnnouncement {
  std::string name;  // the instance name, service type removed
  std::vector<TxtEntry> txt;
  std::vector<SocketAddr> addresses;  // IPs, port and scope 0
  std::uint16_t port = 0;
};

struct ValidatedAnnouncement {
  std::string instance;
  std::string tag;
  std::vector<SocketAddr> addresses;  // at most 8, address order
  std::uint16_t port = 0;
};

namespace browse {
struct Resolved {
  ResolvedAnnouncement announcement;
};
struct Removed {
  std::string name;
};
}  // namespace browse
using BrowseEvent = std::variant<browse::Resolved, browse::Removed>;

struct DiscoveryError {
  enum class Kind : std::uint8_t { RandomnessUnavailable, Backend, TaskStopped };
  Kind kind = Kind::TaskStopped;
  std::string text;  // Backend
  std::string display() const;
};

// Publishes and withdraws this device's announcement. Destroying it withdraws what is
// registered and shuts the responder down. Called from one task only.
class DiscoveryBackend {
 public:
  virtual ~DiscoveryBackend() = default;
  virtual Result<void, std::string> register_service(const Registration& registration) = 0;
  virtual Result<void, std::string> unregister_service() = 0;
  // The tags of the paired peers' announcements as expected now. A backend that keeps
  // state per announced instance may use it to keep none for an instance that carries
  // another tag; the others ignore it.
  virtual void set_wanted_tags(std::vector<std::string> /*tags*/) {}
};

// Unix seconds, 0 before 1970.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::uint64_t now_unix_secs() const = 0;
};
std::shared_ptr<Clock> system_clock();

}  // namespace vantor::discovery
