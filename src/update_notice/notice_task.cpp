// The schedule task and the production hooks of the update notice.
#include <sodium.h>

#include <array>
#include <chrono>
#include <cstring>

#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "update_notice/notice.hpp"

namespace brindlex::update_notice {

// A struct so that UpdateNotice can befriend it: the coroutine reads the private state, lock and
// hooks directly.
struct NoticeTask {
  static vantor::rt::Task<void> run(std::shared_ptr<UpdateNotice> self, std::shared_ptr<vantor::rt::Inbox<bool>> wake);
};

namespace {

using namespace std::chrono_literals;
using vantor::rt::Clock;

std::optional<UpdateNoticeCard> check_in_background(const std::shared_ptr<UpdateNotice>& self) {
  return self->check(false);
}

}  // namespace

vantor::rt::Task<void> NoticeTask::run(std::shared_ptr<UpdateNotice> self,
                                       std::shared_ptr<vantor::rt::Inbox<bool>> wake) {
  for (;;) {
    std::optional<std::uint64_t> next;
    {
      std::lock_guard lock(self->state_mutex_);
      next = self->state_.next_check;
    }
    if (!next) {
      if (!co_await wake->receive()) co_return;  // the inbox only ends with the process
      continue;
    }
    const std::uint64_t t = *next;
    const std::uint64_t n = self->hooks_.now();
    bool due;
    {
      // The time is compared with the current next_check, not the copy read above, since a forced
      // check or set_enabled may have moved or cleared it in between.
      std::lock_guard lock(self->state_mutex_);
      due = self->state_.next_check && n >= *self->state_.next_check;
    }
    if (!due) {
      // With next_check 1000 and now 400 the wait is 600 seconds. The cap keeps a saturated
      // next_check from overflowing the clock's time type.
      const auto wait = std::chrono::seconds(t > n ? std::min<std::uint64_t>(t - n, 10ull * 365 * 86400) : 0);
      if (!co_await vantor::rt::receive_until(*wake, Clock::now() + wait)) co_return;
      continue;
    }
    auto job = [self] { return check_in_background(self); };  // named, not a temporary in the co_await
    auto card = co_await vantor::rt::blocking(*self->rt_, std::move(job));
    if (card && *card) continue;  // the check moved the schedule a day ahead
    // While a forced check is running, check() returns at once and next_check is still in the
    // past. Without this pause the loop would keep sending jobs to the blocking pool.
    co_await vantor::rt::sleep_for(1s);  // skipped or failed: look again shortly
  }
}

void ensure_task(const std::shared_ptr<UpdateNotice>& notice) {
  // The runtime is tested first, so a call without one does not use up the single start.
  if (!notice->rt_ || notice->task_started_.exchange(true)) return;
  auto inbox = vantor::rt::Inbox<bool>::bounded(notice->rt_->executor(), 1);
  {
    std::lock_guard lock(notice->wake_mutex_);
    // Stored before the task starts, so wake() can reach it from its first wait on. A wake before
    // this point is dropped without harm, as the task reads next_check before it waits.
    notice->wake_ = inbox;
  }
  boost::asio::co_spawn(notice->rt_->make_strand(), NoticeTask::run(notice, inbox),
                        notice->rt_->supervised("update_notice"));
}

std::uint64_t now_unix() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t random_below(std::uint64_t n) {
  if (n == 0) return 0;
  // Only spreads the checks of many installations over time; not a secret.
  thread_local std::array<std::uint8_t, crypto_generichash_KEYBYTES> key = [] {
    std::array<std::uint8_t, crypto_generichash_KEYBYTES> k{};
    if (::sodium_init() < 0) std::abort();
    ::randombytes_buf(k.data(), k.size());
    return k;
  }();
  // The value is a keyed hash of the current second. The key is incremented after each call, so
  // two calls within one second still hash differently. Each thread has its own key and needs no
  // lock.
  const std::uint64_t second = now_unix();
  std::array<std::uint8_t, 8> msg{};
  std::memcpy(msg.data(), &second, 8);
  std::array<std::uint8_t, 8> out{};
  ::crypto_generichash(out.data(), out.size(), msg.data(), msg.size(), key.data(), key.size());
  ::sodium_increment(key.data(), key.size());
  std::uint64_t value = 0;
  std::memcpy(&value, out.data(), 8);
  return value % n;
}

}  // namespace brindlex::update_notice
