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
// Both sides are move-only; each holds one shared pointer to the common state.
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "rt/runtime.hpp"
#include "rt/waker.hpp"

namespace vantor::rt {

namespace detail {
template <class T>
struct OneshotState {
  OneshotState(const Executor& ex, Handoff handoff) : waker(Waker::make(ex, handoff)) {}
  std::mutex mutex;
  std::optional<T> value;
  bool reply_gone = false;   // sent, or dropped unanswered
  bool answer_gone = false;
  std::shared_ptr<Waker> waker;
};
}  // namespace detail

template <class T>
class Answer;
template <class T>
class Reply;
// handoff: how the waiting side is scheduled when the answer arrives.
template <class T>
std::pair<Reply<T>, Answer<T>> oneshot(const Executor& ex, Handoff handoff = Handoff::queued);

template <class T>
class Reply {
 public:
  Reply() = default;
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Reply() { drop(); }

  // False when the answer side is gone or an answer was already sent.
  bool send(T value) {
    if (!st_) return false;
    auto st = std::move(st_);
    bool taken = false;
    {
      std::lock_guard lock(st->mutex);
      st->reply_gone = true;
      if (!st->answer_gone) {
        st->value.emplace(std::move(value));
        taken = true;
      }
    }
    st->waker->fire();
    return taken;
  }
  // Whether an answer can still be sent and someone may still read it.
  bool is_open() const {
    if (!st_) return false;
    std::lock_guard lock(st_->mutex);
    return !st_->answer_gone;
  }

 private:
  template <class U>
  friend std::pair<Reply<U>, Answer<U>> oneshot(const Executor& ex, Handoff handoff);
  explicit Reply(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  void drop() {
    if (!st_) return;
    {
      std::lock_guard lock(st_->mutex);
      st_->reply_gone = true;  // unanswered: the waiting side learns it at once
    }
    st_->waker->fire();
    st_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
class Answer {
 public:
  Answer() = default;
  Answer(Answer&&) noexcept = default;
  Answer& operator=(Answer&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Answer() { drop(); }

  // The answer; empty when the reply was dropped unanswered, on a second call, or when
  // the wait was cancelled (a later call may still get the answer then).
  boost::asio::awaitable<std::optional<T>> get() {
    auto st = st_;
    if (!st) co_return std::nullopt;
    if (!co_await st->waker->wait()) co_return std::nullopt;
    std::optional<T> out;
    {
      std::lock_guard lock(st->mutex);
      out.swap(st->value);
    }
    drop();
    co_return out;
  }

 private:
  template <class U>
  friend std::pair<Reply<U>, Answer<U>> oneshot(const Executor& ex, Handoff handoff);
  explicit Answer(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  void drop() {
    if (!st_) return;
    std::optional<T> unread;
    {
      std::lock_guard lock(st_->mutex);
      st_->answer_gone = true;
      unread.swap(st_->value);
    }
    st_.reset();
  }  // an unread answer is released here, outside the lock
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
std::pair<Reply<T>, Answer<T>> oneshot(const Executor& ex, Handoff handoff) {
  auto st = std::make_shared<detail::OneshotState<T>>(ex, handoff);
  return {Reply<T>(st), Answer<T>(st)};
}

}  // namespace vantor::rt
