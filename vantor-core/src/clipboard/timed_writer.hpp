#pragma once
// Every write of a received item goes through here, bounded to WRITE_DEADLINE. The
// apply job calls it while it holds the clipboard mutex, so the bound is also how
// long a hanging clipboard can keep that mutex.
//
// One writer thread per backend: a backend that hangs ties up that one thread, and
// later writes time out instead of each leaving a thread of its own behind. A write
// that has not started when its deadline passes is withdrawn and never runs; one that
// finishes late still changes the clipboard, and its answer is dropped.
#include <chrono>
#include <memory>
#include <string_view>

namespace vantor::clipboard {
class ClipboardBackend;
}

namespace vantor::clipboard::engine {

inline constexpr std::chrono::milliseconds WRITE_DEADLINE{2000};

class TimedWriter {
 public:
  explicit TimedWriter(std::shared_ptr<ClipboardBackend> backend,
                       std::chrono::steady_clock::duration deadline = WRITE_DEADLINE);
  ~TimedWriter();
  TimedWriter(const TimedWriter&) = delete;
  TimedWriter& operator=(const TimedWriter&) = delete;

  // True when the backend wrote the text within the deadline. False without writing
  // when the backend reports no capabilities or cannot apply.
  bool write(std::string_view text);
  // The backend reports its own writes back: the engine must spot the echo itself.
  bool needs_echo_hash() const;

 private:
  struct Shared;
  static void writer_loop(std::shared_ptr<Shared> s, std::shared_ptr<ClipboardBackend> backend);
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<ClipboardBackend> backend_;
  std::chrono::steady_clock::duration deadline_;
};

}  // namespace vantor::clipboard::engine
