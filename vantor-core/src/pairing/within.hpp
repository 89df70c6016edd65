#pragma once
// Runs a task under a deadline: the task gets a task of its own, whose result comes
// back through a one-place inbox; when the deadline (or the caller's cancellation)
// comes first the task is aborted where it stands. The task must own what it uses:
// it may still be unwinding when within() has returned.
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "rt/channel.hpp"
#include "rt/task.hpp"

namespace vantor::pairing {

template <class T>
boost::asio::awaitable<std::optional<T>> within(boost::asio::awaitable<T> task, rt::Clock::time_point deadline,
                                                const char* name) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto box = rt::Inbox<std::optional<T>>::bounded(ex, 1);
  auto body = [](boost::asio::awaitable<T> t, std::shared_ptr<rt::Inbox<std::optional<T>>> b) -> boost::asio::awaitable<void> {
    std::optional<T> v(co_await std::move(t));
    (void)b->try_send(std::move(v));  // the waiter may have given up: nothing to hand over then
  };
  auto handle = rt::spawn(ex, body(std::move(task), box), name);
  auto got = co_await rt::receive_until(*box, deadline);
  if (got && *got && **got) co_return std::move(***got);
  handle.abort();
  co_return std::nullopt;
}

}  // namespace vantor::pairing
