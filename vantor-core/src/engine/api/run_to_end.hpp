#pragma once
// Work that must not stop halfway when the client goes away (a committed revocation's
// follow-up, effects a job already produced): it runs as a task of its own, and the
// request only waits for its answer. Dropping the wait leaves the task running.
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"

namespace vantor::engine::api {

namespace detail {
template <class T>
boost::asio::awaitable<void> run_and_reply(boost::asio::awaitable<T> work, rt::Reply<T> reply) {
  reply.send(co_await std::move(work));
}
}  // namespace detail

// `work` must own everything it uses (parameters by value): it may outlive the caller.
// Empty when the task ended without an answer or the wait was cancelled.
template <class T>
boost::asio::awaitable<std::optional<T>> run_to_end(rt::Runtime& rt, boost::asio::awaitable<T> work,
                                                    std::string_view name) {
  auto [reply, answer] = rt::oneshot<T>(rt.executor());
  boost::asio::co_spawn(rt.make_strand(), detail::run_and_reply(std::move(work), std::move(reply)),
                        rt.supervised(name));
  co_return co_await answer.get();
}

}  // namespace vantor::engine::api
