#pragma once
// This device's interface addresses, as the pairing invitation and the dialer choose
// from them, and the engine's shared local-interface source: one object behind a mutex
// of its own, made once at engine start and reached through clones of its handle.
#include <memory>
#include <string>
#include <vector>

#include "util/named_mutex.hpp"
#include "util/socket_addr.hpp"

namespace vantor::engine::net {

struct InterfaceAddress {
  std::string friendly_name;    // the interface's name ("eth0")
  SocketAddr address;           // port 0; IPv6 link-local addresses keep their scope id
  bool point_to_point = false;  // a PPP or tunnel interface
  bool may_be_up = false;       // false exactly when the interface or its lower layer is down

  friend bool operator==(const InterfaceAddress&, const InterfaceAddress&) = default;
};

// One record per IPv4 or IPv6 address, in the order the system lists them; empty
// when the listing fails. It does not fail otherwise.
std::vector<InterfaceAddress> local_addresses();

class LocalInterfaceSource {
 public:
  std::vector<InterfaceAddress> local_addresses() const { return net::local_addresses(); }
};

using SharedLocalInterfaces = std::shared_ptr<Mutexed<LocalInterfaceSource>>;

inline constexpr std::string_view LOCAL_INTERFACES_MUTEX = "local interface mutex";

SharedLocalInterfaces make_local_interface_source();

}  // namespace vantor::engine::net
