#pragma once
// Waiting on several inboxes at once (and optionally a deadline), fairly and without
// losing messages.
//
//   rt::Select select(*commands, *task_events);
//   for (;;) {
//     auto ev = co_await select.next(deadline);
//     switch (ev.index()) {
//       case 0: on_tick(); break;                                   // rt::Timeout
//       case 1: if (auto& c = std::get<1>(ev)) on_command(*c); else return; break;
//       case 2: if (auto& e = std::get<2>(ev)) on_event(*e); else return; break;
//     }
//   }
//
// Each pass looks at the inboxes in a rotation that starts at a random one, so a busy
// inbox cannot starve the others. Waiting takes nothing from any inbox: the task is
// only woken, and then takes one message under that inbox's lock. A message that
// arrives as the deadline passes is therefore taken now or on the next pass, never
// lost (unlike racing receives with `||`, which drops the loser's message).
// Only the task that owns the Select may receive from its inboxes.
#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "rt/channel.hpp"

namespace vantor::rt {

struct Timeout {
  bool operator==(const Timeout&) const = default;
};

namespace detail {
// Uniform in [0, n); not for secrets.
std::size_t random_below(std::size_t n);
}  // namespace detail

template <class... Ts>
class Select {
 public:
  static constexpr std::size_t N = sizeof...(Ts);
  static_assert(N >= 1, "select over at least one inbox");
  // Index 0: the deadline passed (or the wait was cancelled, or nothing is left to
  // wait on). Index i+1: inbox i gave a message, or empty when it has ended (shut, or
  // closed and drained); an ended inbox is reported once and then left out.
  using Event = std::variant<Timeout, std::optional<Ts>...>;

  explicit Select(Inbox<Ts>&... inboxes) : inboxes_(inboxes...) { enabled_.fill(true); }

  // Leaves inbox i out of later passes (or takes it back in).
  void set_enabled(std::size_t i, bool on) { enabled_.at(i) = on; }
  bool enabled(std::size_t i) const { return enabled_.at(i); }

  boost::asio::awaitable<Event> next(Clock::time_point deadline = Clock::time_point::max()) {
    const bool has_deadline = deadline != Clock::time_point::max();
    const Executor ex = co_await boost::asio::this_coro::executor;
    if (detail::yield_due()) co_await detail::yield_now();
    for (;;) {
      Event out;
      const std::size_t start = detail::random_below(N);
      bool any_enabled = false;
      for (std::size_t k = 0; k < N; ++k) {
        const std::size_t i = (start + k) % N;
        if (!enabled_[i]) continue;
        any_enabled = true;
        if (try_branch(i, out)) co_return out;
      }
      if (!any_enabled && !has_deadline) co_return Event{};
      if (has_deadline && Clock::now() >= deadline) co_return Event{};

      auto waker = detail::Waker::make(ex);
      bool ready = false;
      for_each_enabled([&](auto& inbox) { ready = !inbox.listen(waker) || ready; });
      bool woken = true;
      if (!ready) {
        std::optional<detail::Alarm> alarm;
        if (has_deadline) alarm.emplace(ex, deadline, waker);
        woken = co_await waker->wait();
      }
      for_each_enabled([&](auto& inbox) { inbox.unlisten(waker.get()); });
      if (!woken) co_return Event{};
    }
  }

 private:
  template <std::size_t I>
  bool try_one(Event& out) {
    auto& inbox = std::get<I>(inboxes_);
    if (auto msg = inbox.try_receive()) {
      out.template emplace<I + 1>(std::move(msg));
      return true;
    }
    if (inbox.has_ended()) {
      enabled_[I] = false;
      out.template emplace<I + 1>(std::nullopt);
      return true;
    }
    return false;
  }

  bool try_branch(std::size_t i, Event& out) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      bool hit = false;
      static_cast<void>(((i == I ? (hit = try_one<I>(out), true) : false) || ...));
      return hit;
    }(std::index_sequence_for<Ts...>{});
  }

  template <class F>
  void for_each_enabled(F&& f) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((enabled_[I] ? (f(std::get<I>(inboxes_)), 0) : 0), ...);
    }(std::index_sequence_for<Ts...>{});
  }

  std::tuple<Inbox<Ts>&...> inboxes_;
  std::array<bool, N> enabled_;
};

}  // namespace vantor::rt
