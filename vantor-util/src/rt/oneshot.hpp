#pragma once
// A one-shot reply: the requester awaits the Answer, the task that handles the
// request sends on the Reply. Either side may go away first:
//   - a Reply dropped without an answer makes get() return empty, so nobody waits
//     forever (callers read that as "closed");
//   - send() returns false when the Answer is gone.
//
//   auto [reply, answer] = rt::oneshot<Result<Offer, PairErrc>>(inbox->executor());
//   Command cmd = CreateOffer{std::move(reply)};
//   if (!co_await inbox->send(std::move(cmd))) co_return unexpected(PairErrc::closed);
//   auto got = co_await answer.get();
//
// T must be default-constructible and movable. Both sides are move-only; each holds
// one shared pointer.
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "rt/runtime.hpp"

namespace vantor::rt {

namespace detail {
template <class T>
using OneshotChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;
}

template <class T>
class Answer;

template <class T>
class Reply {
 public:
  Reply() = default;
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&& o) noexcept {
    if (this != &o) {
      drop();
      ch_ = std::move(o.ch_);
    }
    return *this;
  }
  ~Reply() { drop(); }

  // False when the answer side is gone or an answer was already sent.
  bool send(T value) {
    if (!ch_) return false;
    auto ch = std::move(ch_);  // one answer only; keeps a sent value from being closed away
    return ch->try_send(boost::system::error_code{}, std::move(value));
  }
  // Whether an answer can still be sent and someone may still read it.
  bool is_open() const { return ch_ && ch_->is_open(); }

 private:
  template <class U>
  friend std::pair<Reply<U>, Answer<U>> oneshot(const Executor& ex);
  explicit Reply(std::shared_ptr<detail::OneshotChannel<T>> ch) : ch_(std::move(ch)) {}
  void drop() {
    if (ch_) ch_->close();  // unanswered: the waiting side learns it at once
    ch_.reset();
  }
  std::shared_ptr<detail::OneshotChannel<T>> ch_;
};

template <class T>
class Answer {
 public:
  Answer() = default;
  Answer(Answer&&) noexcept = default;
  Answer& operator=(Answer&& o) noexcept {
    if (this != &o) {
      drop();
      ch_ = std::move(o.ch_);
    }
    return *this;
  }
  ~Answer() { drop(); }

  // The answer; empty when the reply was dropped unanswered, on a second call, or when
  // the wait was cancelled.
  boost::asio::awaitable<std::optional<T>> get() {
    auto ch = ch_;
    if (!ch) co_return std::nullopt;
    auto [ec, value] = co_await ch->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    drop();
    if (ec) co_return std::nullopt;
    co_return std::optional<T>(std::move(value));
  }

 private:
  template <class U>
  friend std::pair<Reply<U>, Answer<U>> oneshot(const Executor& ex);
  explicit Answer(std::shared_ptr<detail::OneshotChannel<T>> ch) : ch_(std::move(ch)) {}
  void drop() {
    if (ch_) ch_->close();  // a later send() fails, and a sent value is released
    ch_.reset();
  }
  std::shared_ptr<detail::OneshotChannel<T>> ch_;
};

template <class T>
std::pair<Reply<T>, Answer<T>> oneshot(const Executor& ex) {
  auto ch = std::make_shared<detail::OneshotChannel<T>>(ex, 1);
  return {Reply<T>(ch), Answer<T>(ch)};
}

}  // namespace vantor::rt
