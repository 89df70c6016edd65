/*
 * Watches the interface addresses and sends a notice when they differ from the last list seen. A
 * detached reader task turns kernel notifications into wakes, and the main loop waits for a wake
 * for at most one period, takes a fresh snapshot and lets the monitor compare it. Notifications
 * only say when to look; the snapshot alone decides whether there is a change. Both tasks share
 * the socket, and closing it is how the main task stops the reader.
 */
#include "engine/network_monitor.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "util/log.hpp"
#include "util/result.hpp"

namespace vantor::engine::netmon {
namespace {

namespace asio = boost::asio;
constexpr std::string_view LOG = "vantor_core::engine::netmon";

struct Wake {};

// A socket the kernel tells of link and address changes; the errno when it cannot be had.
Result<int, int> open_change_socket() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return unexpected(errno);
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    // Saved first, since close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return unexpected(e);
  }
  // The caller now owns the descriptor.
  return fd;
}

// Turns every notification into one wake; what changed is read from the snapshot, so
// the messages are not parsed. A full socket buffer lost notifications: still a wake.
asio::awaitable<void> read_changes(std::shared_ptr<asio::posix::stream_descriptor> sock,
                                   std::shared_ptr<rt::Inbox<Wake>> wakes) {
  std::array<std::uint8_t, 8192> buf{};
  for (;;) {
    auto [ec, n] = co_await sock->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // A read can complete just before the socket is closed and be resumed only afterwards, without
    // an error; the is_open check ends the task in that case too.
    if (ec == asio::error::operation_aborted || !sock->is_open()) co_return;
    if (ec && ec != boost::system::errc::no_buffer_space) {
      log::warn(LOG, "network change notifications stopped: " + ec.message());
      co_return;
    }
    // The inbox has room for one wake, so a burst of messages does not build up a queue of
    // snapshots to take.
    wakes->try_send(Wake{});
  }
}

}  // namespace

bool same_addresses(const net::AddressSnapshot& a, const net::AddressSnapshot& b) {
  // Equal sizes also let the loop below test only one iterator for its end.
  if (a.size() != b.size()) return false;
  const net::SnapshotOrder less;
  // Two entries match when neither sorts before the other, so whatever the order ignores, such as
  // the port, cannot count as a change.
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
                                 std::shared_ptr<rt::Inbox<Changed>> notices, std::function<void()> watching) {
  const auto ex = co_await asio::this_coro::executor;
  auto wakes = rt::Inbox<Wake>::bounded(ex, 1);
  std::shared_ptr<asio::posix::stream_descriptor> sock;
  // Subscribed before the first snapshot: a change between the two still wakes us.
  if (auto fd = open_change_socket()) {
    // The stream descriptor takes over the raw descriptor and closes it.
    sock = std::make_shared<asio::posix::stream_descriptor>(ex, *fd);
    asio::co_spawn(ex, read_changes(sock, wakes), asio::detached);
  } else {
    log::warn(LOG, std::string("no network change notifications, polling only: ") + std::strerror(fd.error()));
  }
  // Ends the reader with this task, on this task's strand.
  struct CloseOnExit {
    // The reader holds its own reference, so dropping this one would not end its pending read; the
    // explicit close does.
    std::shared_ptr<asio::posix::stream_descriptor> sock;
    ~CloseOnExit() {
      if (!sock) return;
      boost::system::error_code ignored;
      sock->close(ignored);
    }
  } close_on_exit{sock};

  // The lock is a temporary and is released at the end of the statement, so it is not held across
  // the waits below.
  Monitor monitor(source->lock_ignoring_poison()->address_snapshot());
  if (watching) watching();
  for (;;) {
    const auto woke = co_await rt::receive_until(*wakes, rt::Clock::now() + period);
    // Checked before the next snapshot, so a cancelled task sends no further notice.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
    if (!woke) co_return;
    auto now = source->lock_ignoring_poison()->address_snapshot();
    // Only the states at two looks are compared: an address that came and went in between gives no
    // notice.
    if (monitor.observe(std::move(now))) notices->try_send(Changed{});
  }
}

}  // namespace vantor::engine::netmon
