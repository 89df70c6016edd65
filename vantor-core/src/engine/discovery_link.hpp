#pragma once
// The engine's view of LAN discovery. The mDNS service lives in its own library, which
// builds on this one, so the engine reaches it through this interface; the host (the
// desktop program, a test) passes the starter in the start options.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/bytes.hpp"
#include "util/result.hpp"
#include "util/socket_addr.hpp"

namespace vantor::rt {
class Runtime;
}

namespace vantor::engine::discovery_link {

struct PeerSecret {
  std::string peer_id;
  SecretArray<32> secret;
};
struct Found {
  std::string peer_id;
  std::vector<SocketAddr> addresses;
};
struct Lost {
  std::string peer_id;
};
using Result = std::variant<Found, Lost>;

class Service {
 public:
  virtual ~Service() = default;
  virtual boost::asio::awaitable<bool> set_peer_secrets(std::vector<PeerSecret> peers) = 0;
  // The device's own secret changed (a revocation): advertise under the new tag. A
  // service that has ended ignores it.
  virtual boost::asio::awaitable<void> set_own_secret(SecretArray<32> secret) = 0;
  // The network changed: announce again where needed. A failure is not reported.
  virtual boost::asio::awaitable<void> network_changed() = 0;
  // Within 2 s whatever happens.
  virtual boost::asio::awaitable<void> stop() = 0;
  // The next result; none once the service has ended.
  virtual boost::asio::awaitable<std::optional<Result>> next_result() = 0;
};

struct StartArgs {
  std::uint16_t port = 0;  // the QUIC endpoint's
  SecretArray<32> own_secret;
  std::vector<PeerSecret> peers;
};

// A failure carries the display text for the "LAN discovery is unavailable: " warning.
using Starter = std::function<vantor::Result<std::shared_ptr<Service>, std::string>(rt::Runtime&, StartArgs)>;

}  // namespace vantor::engine::discovery_link
