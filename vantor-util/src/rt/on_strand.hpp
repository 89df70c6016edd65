#pragma once
// Asio's awaitable operators (`a || b`, `a && b`) on a strand of their own.
//
//   auto race = std::move(handshake) || rt::sleep_until(deadline);   // named first (GCC 12)
//   auto raced = co_await rt::on_strand(std::move(race));
//
// Off a strand, on the multi-threaded io_context, the parallel group behind `||`
// emits its cancellation on one thread while the losing child clears its slot on
// another: a data race. On a strand both run in turn. Prefer rt::receive_until or a
// oneshot that a timer completes where they fit; this is for the rest.
//
// The caller's cancellation does not reach the task (Asio 1.81 forwards it across
// executors through a pointer into the caller's slot, which may be gone by the time
// it runs), so the task must end on its own: give it a deadline of its own.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/runtime.hpp"

namespace vantor::rt {

// T must be default-constructible (co_spawn's rule); variants of `||` whose first
// alternative is are.
template <class T>
boost::asio::awaitable<T> on_strand(boost::asio::awaitable<T> task) {
  const Executor ex = co_await boost::asio::this_coro::executor;
  auto strand = boost::asio::make_strand(ex);
  co_return co_await boost::asio::co_spawn(
      strand, std::move(task),
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
}

}  // namespace vantor::rt
