#pragma once
// This device's interface addresses, and the engine's one network source: every part
// of the engine asks it for adapters and addresses, through one object behind a mutex
// of its own, made once at engine start and reached through clones of its handle.
//
// A failed listing gives empty results; nothing here reports an error.
#include <memory>
#include <set>
#include <string>
#include <utility>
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
using LocalInterface = InterfaceAddress;

// One record per IPv4 or IPv6 address, in the order the system lists them; addresses
// still tentative, failed in duplicate detection, or deprecated are left out. Empty
// when the listing fails. It does not fail otherwise.
std::vector<InterfaceAddress> local_addresses();

// Address order: every IPv4 address before every IPv6 address, then by the address
// bytes as a big-endian number. Ports and scopes play no part.
bool address_order_less(const SocketAddr& a, const SocketAddr& b);

struct SnapshotOrder {
  bool operator()(const std::pair<std::string, SocketAddr>& a, const std::pair<std::string, SocketAddr>& b) const;
};
// (interface name, address with port 0), ordered by name, then address order.
using AddressSnapshot = std::set<std::pair<std::string, SocketAddr>, SnapshotOrder>;

class Network {
 public:
  virtual ~Network() = default;
  // Every non-loopback address of every adapter; for spotting network changes.
  virtual AddressSnapshot address_snapshot() = 0;
  // Every address (port 0), loopback and link-local included, duplicates kept.
  virtual std::vector<SocketAddr> own_addresses() = 0;
  // Everything the system lists, unfiltered.
  virtual std::vector<InterfaceAddress> interfaces() = 0;
};

// The operating system's listing, read afresh on every call.
std::unique_ptr<Network> system_network();
// A source that sees nothing (engines started without network discovery, tests).
std::unique_ptr<Network> empty_network();

// What the engine keeps behind its mutex.
class LocalInterfaceSource {
 public:
  explicit LocalInterfaceSource(std::unique_ptr<Network> net = system_network()) : net_(std::move(net)) {}
  AddressSnapshot address_snapshot() const { return net_->address_snapshot(); }
  std::vector<SocketAddr> own_addresses() const { return net_->own_addresses(); }
  std::vector<InterfaceAddress> interfaces() const { return net_->interfaces(); }

 private:
  std::unique_ptr<Network> net_;
};

using SharedLocalInterfaces = std::shared_ptr<Mutexed<LocalInterfaceSource>>;

inline constexpr std::string_view LOCAL_INTERFACES_MUTEX = "local interface mutex";

SharedLocalInterfaces make_local_interface_source(std::unique_ptr<Network> net = system_network());

}  // namespace vantor::engine::net
