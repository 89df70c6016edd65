#pragma once
// Inbox<T>: the channel a task is reached through; any number of senders on any
// thread, one receiving task. Bounded (senders wait while it is full) or unbounded.
//
//   auto inbox = rt::Inbox<Command>::bounded(rt.executor(), 64);
//   if (!co_await inbox->send(std::move(cmd))) ...;          // false: shut
//   while (auto next = co_await rt::receive_until(*inbox, book.deadline())) {
//     if (auto& cmd = *next) handle(*cmd); else book.expire_due(Clock::now());
//   }
//
// T must be default-constructible and movable (the channel builds an empty T for
// its closed and cancelled completions).
//
// shut() ends the inbox for good and discards what is still buffered: it means
// "abort". The end of a stream of messages is a message of its own (Finished{}).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "rt/runtime.hpp"

namespace vantor::rt {

template <class T>
class Inbox {
 public:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;
  static constexpr std::size_t UNBOUNDED = std::numeric_limits<std::size_t>::max();

  // capacity: messages buffered before senders wait (at least 1), or UNBOUNDED.
  Inbox(const Executor& ex, std::size_t capacity) : ch_(ex, capacity ? capacity : 1) {}
  static std::shared_ptr<Inbox> bounded(const Executor& ex, std::size_t capacity) {
    return std::make_shared<Inbox>(ex, capacity);
  }
  static std::shared_ptr<Inbox> unbounded(const Executor& ex) { return std::make_shared<Inbox>(ex, UNBOUNDED); }
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;
  ~Inbox() { shut(); }

  // Waits while a bounded inbox is full. False when the inbox is shut (also while
  // waiting) or the wait was cancelled; the message is then dropped.
  boost::asio::awaitable<bool> send(T msg) {
    auto [ec] = co_await ch_.async_send(boost::system::error_code{}, std::move(msg),
                                        boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec;
  }

  // Never waits. On false (full or shut) msg is left as it was.
  bool try_send(T&& msg) { return ch_.try_send(boost::system::error_code{}, std::move(msg)); }

  // The next message; empty once the inbox is shut, or when the wait was cancelled.
  boost::asio::awaitable<std::optional<T>> receive() {
    auto [ec, msg] = co_await ch_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::optional<T>(std::move(msg));
  }

  // A message that is already there, without waiting.
  std::optional<T> try_receive() {
    std::optional<T> out;
    ch_.try_receive([&](boost::system::error_code ec, T msg) {
      if (!ec) out.emplace(std::move(msg));
    });
    return out;
  }

  // cancel() first: it fails the senders waiting on a full inbox; close() alone
  // would leave them waiting, and close() before cancel() would report their
  // messages as delivered.
  void shut() {
    shut_.store(true);
    ch_.cancel();
    ch_.close();
  }
  bool is_shut() const { return shut_.load(); }

  Executor executor() { return ch_.get_executor(); }

 private:
  template <class U>
  friend boost::asio::awaitable<std::optional<std::optional<U>>> receive_until(Inbox<U>&, Clock::time_point);
  Channel& channel() { return ch_; }
  Channel ch_;
  std::atomic<bool> shut_{false};
};

namespace detail {
// Cancels one pending operation when a deadline passes, from whichever thread the
// timer completes on. The state is shared with the timer's handler, so a timer that
// fires late never touches a finished caller's frame; a mutex orders the emit against
// finish(), after which the caller may reuse or drop the signal.
class DeadlineCancel : public std::enable_shared_from_this<DeadlineCancel> {
 public:
  static std::shared_ptr<DeadlineCancel> make(const Executor& ex);
  ~DeadlineCancel();
  boost::asio::cancellation_slot slot() { return signal_.slot(); }
  // Call after the operation has been started on slot(), so that an early expiry
  // cannot go out before the operation listens.
  void arm(Clock::time_point deadline);
  // Forwards a cancellation from the caller's own slot (cancel-by-drop).
  void forward(boost::asio::cancellation_type type);
  // The operation has completed; returns whether the deadline fired.
  bool finish();

 private:
  struct Impl;
  explicit DeadlineCancel(const Executor& ex);
  void fire(boost::asio::cancellation_type type, bool from_deadline);
  std::unique_ptr<Impl> impl_;
  boost::asio::cancellation_signal signal_;
};

template <class Channel>
struct ReceiveWithDeadline {
  Channel* ch;
  std::shared_ptr<DeadlineCancel> cancel;
  Clock::time_point deadline;

  template <class Handler>
  void operator()(Handler handler) {
    auto parent = boost::asio::get_associated_cancellation_slot(handler);
    if (parent.is_connected()) {
      parent.assign([c = cancel](boost::asio::cancellation_type t) { c->forward(t); });
    }
    // Once the receive has started, the caller may resume on another thread and drop
    // this object: only locals are touched from here on.
    auto c = cancel;
    const auto when = deadline;
    ch->async_receive(boost::asio::bind_cancellation_slot(c->slot(), std::move(handler)));
    c->arm(when);
  }
};
}  // namespace detail

// The next message, or the deadline passing, without losing a message that arrives
// as the deadline passes: the receive is cancelled through its slot, so a message is
// either handed over or stays in the inbox.
//   outer empty: the inbox is shut; inner empty: the deadline passed (or the wait was
//   cancelled). Clock::time_point::max() means no deadline.
// Safe from any executor of a multi-threaded io_context; the inbox must outlive the
// call (it does when the caller holds it). A parent that cancels this wait must emit
// on the caller's own executor, as Asio requires for every cancellation slot.
template <class T>
boost::asio::awaitable<std::optional<std::optional<T>>> receive_until(Inbox<T>& inbox,
                                                                       Clock::time_point deadline) {
  using Result = std::optional<std::optional<T>>;
  if (deadline == Clock::time_point::max()) {
    auto [ec, msg] = co_await inbox.channel().async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!ec) co_return Result(std::in_place, std::move(msg));
    if (inbox.is_shut() || ec == boost::asio::experimental::error::channel_closed) co_return std::nullopt;
    co_return Result(std::in_place);
  }
  auto cancel = detail::DeadlineCancel::make(co_await boost::asio::this_coro::executor);
  auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  // Named, not a braced temporary in the co_await operand: GCC 12 destroys those twice.
  detail::ReceiveWithDeadline<typename Inbox<T>::Channel> start{&inbox.channel(), cancel, deadline};
  auto [ec, msg] = co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code, T)>(
      std::move(start), token);
  cancel->finish();
  if (!ec) co_return Result(std::in_place, std::move(msg));
  if (inbox.is_shut() || ec == boost::asio::experimental::error::channel_closed) co_return std::nullopt;
  co_return Result(std::in_place);
}

}  // namespace vantor::rt
