#pragma once
// Notices that the machine's network changed by polling the interface addresses and
// comparing them with the last list, in a total order by (name, family, bytes); other
// attributes take no part. One notice per detected difference; the initial state
// sends none. The kernel's link and address notifications (netlink) wake the poll
// early; without them it only polls. The monitor acts on nothing: its pump decides.
#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "engine/net/local_addresses.hpp"

namespace vantor::rt {
template <class T>
class Inbox;
}

namespace vantor::engine::netmon {

struct Changed {};

// Pure comparison state: the kept snapshot.
class Monitor {
 public:
  explicit Monitor(net::AddressSnapshot initial) : snapshot_(std::move(initial)) {}
  // True when the new list differs; it then becomes the snapshot.
  bool observe(net::AddressSnapshot next);

 private:
  net::AddressSnapshot snapshot_;
};

bool same_addresses(const net::AddressSnapshot& a, const net::AddressSnapshot& b);

// Polls every `period`, and at each change notification, until cancelled; a notice
// nobody takes is dropped. `watching` runs once the first snapshot is taken with
// notifications already subscribed (tests wait for it).
boost::asio::awaitable<void> run(std::chrono::milliseconds period, net::SharedLocalInterfaces source,
                                 std::shared_ptr<rt::Inbox<Changed>> notices, std::function<void()> watching = {});

}  // namespace vantor::engine::netmon
