#pragma once
// Notices that the machine's network changed by polling the interface addresses and
// comparing them with the last list, in a total order by (name, family, bytes); other
// attributes take no part. One notice per detected difference; the initial state
// sends none. The monitor neither logs nor acts: its pump decides.
#include <chrono>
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

// Polls every `period` until cancelled; a notice nobody takes is dropped.
boost::asio::awaitable<void> run(std::chrono::milliseconds period, net::SharedLocalInterfaces source,
                                 std::shared_ptr<rt::Inbox<Changed>> notices);

}  // namespace vantor::engine::netmon
