#pragma once
// Flushes of one directory asked for while another is running share the next one: a
// flush that starts after a caller's change to the directory covers that change, so
// the callers that arrive meanwhile need only one more flush between them. A caller
// never returns on a flush that started before it asked.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace vantor::transfer::fs {

class SharedFlush {
 public:
  // Flushes the directory; 0 or an errno.
  using FlushFn = std::function<int(const std::string& dir)>;
  explicit SharedFlush(FlushFn fn) : fn_(std::move(fn)) {}

  // 0 once a flush of `dir` that started after this call has succeeded; otherwise the
  // errno of the flush this caller ran itself.
  int flush(const std::string& dir);
  // Callers inside flush() for `dir` right now.
  std::size_t callers(const std::string& dir);

 private:
  struct Dir {
    std::uint64_t asked = 0;  // tickets handed out
    std::uint64_t done = 0;   // every ticket up to this one is covered by a finished flush
    bool running = false;
    std::size_t users = 0;
  };
  FlushFn fn_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Dir> dirs_;
};

}  // namespace vantor::transfer::fs
