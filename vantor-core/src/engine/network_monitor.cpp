#include "engine/network_monitor.hpp"

#include "rt/channel.hpp"
#include "rt/runtime.hpp"

namespace vantor::engine::netmon {

bool same_addresses(const net::AddressSnapshot& a, const net::AddressSnapshot& b) {
  if (a.size() != b.size()) return false;
  const net::SnapshotOrder less;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
    if (less(*i, *j) || less(*j, *i)) return false;
  return true;
}

bool Monitor::observe(net::AddressSnapshot next) {
  if (same_addresses(snapshot_, next)) return false;
  snapshot_ = std::move(next);
  return true;
}

boost::asio::awaitable<void> run(std::chrono::milliseconds period, net::SharedLocalInterfaces source,
                                 std::shared_ptr<rt::Inbox<Changed>> notices) {
  Monitor monitor(source->lock_ignoring_poison()->address_snapshot());
  for (;;) {
    if (!co_await rt::sleep_for(period)) co_return;  // cancelled
    auto now = source->lock_ignoring_poison()->address_snapshot();
    if (monitor.observe(std::move(now))) notices->try_send(Changed{});
  }
}

}  // namespace vantor::engine::netmon
