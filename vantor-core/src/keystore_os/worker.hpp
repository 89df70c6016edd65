#pragma once
// Runs one piece of key-store work on a detached thread of its own and waits for its
// answer up to a deadline. The thread is never joined: a store that hangs keeps its
// thread, and a late answer is handed to the caller's undo, then dropped. Internal to
// the key-store modules.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace vantor::keystore_os::detail {

template <class T>
struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool ended = false;      // the worker finished, with or without an answer
  bool given_up = false;   // the waiter stopped waiting first
};

enum class WaitOutcome { answered, no_answer, thread_failed };

template <class T>
struct WorkerResult {
  WaitOutcome outcome = WaitOutcome::no_answer;
  std::optional<T> value;
  int sys_error = 0;  // errno-like code when the thread could not start
};

// Starts `work` (returning T) on a new thread and waits at most `limit` from just
// after the start. An exception in the work ends the worker without an answer, which
// the caller sees at once. An answer that comes after the caller gave up goes to
// `late` on the worker's thread (a write to undo), and is dropped then.
template <class T, class F, class Late>
WorkerResult<T> run_with_limit(F work, std::chrono::steady_clock::duration limit, Late late) {
  auto slot = std::make_shared<Slot<T>>();
  WorkerResult<T> out;
  try {
    std::thread([slot, work = std::move(work), late = std::move(late)]() mutable {
      std::optional<T> answer;
      try {
        answer.emplace(work());
      } catch (...) {
        // Never let a key-store failure end the process; the caller sees no answer.
      }
      {
        std::lock_guard lk(slot->mu);
        slot->ended = true;
        slot->cv.notify_all();
        if (!slot->given_up) {
          if (answer) slot->value.emplace(std::move(*answer));
          return;
        }
      }
      if (answer) {
        try {
          late(*answer);
        } catch (...) {
          // As above: the late answer is dropped either way.
        }
      }
    }).detach();
  } catch (const std::system_error& e) {
    out.outcome = WaitOutcome::thread_failed;
    out.sys_error = e.code().value();
    return out;
  }
  const auto start = std::chrono::steady_clock::now();
  std::unique_lock lk(slot->mu);
  auto done = [&] { return slot->ended; };
  if (limit >= std::chrono::steady_clock::time_point::max() - start) {
    slot->cv.wait(lk, done);  // a deadline that cannot be represented: wait without one
  } else {
    slot->cv.wait_until(lk, start + limit, done);
  }
  if (slot->value) {
    out.outcome = WaitOutcome::answered;
    out.value.emplace(std::move(*slot->value));
    slot->value.reset();
  } else if (!slot->ended) {
    slot->given_up = true;
  }
  return out;
}

template <class T, class F>
WorkerResult<T> run_with_limit(F work, std::chrono::steady_clock::duration limit) {
  return run_with_limit<T>(std::move(work), limit, [](T&) {});
}

}  // namespace vantor::keystore_os::detail
