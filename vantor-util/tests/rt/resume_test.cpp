// Tasks that resume on another io thread than the one they last ran on. What Asio keeps
// per thread (the cache that coroutine frames come from, the running strand) must be
// the resuming thread's, however the compiler laid out the coroutine.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rt/channel.hpp"
#include "rt/memory_stream.hpp"
#include "rt/task.hpp"

namespace vantor::rt {
namespace {

struct Nudge {};

// Shaped like the local API's connection reader: one read per nudge, each read
// forwarded; a loop around waits whose calls make new coroutine frames every pass.
Task<void> read_per_nudge(std::shared_ptr<ByteStream> in, std::shared_ptr<Inbox<Nudge>> want,
                          std::shared_ptr<Inbox<std::size_t>> reads) {
  std::array<std::uint8_t, 8> buf{};
  for (;;) {
    auto nudge = co_await want->receive();
    if (!nudge) co_return;
    auto n = co_await in->read(buf);
    if (!n || *n == 0) co_return;
    const bool sent = co_await reads->send(*n);
    if (!sent) co_return;
  }
}

// One connection's life: a few reads handed back and forth between the driving thread
// and the reader, then the connection's teardown (abort, then shut the nudge inbox)
// right after more bytes and a nudge arrived, so that the reader's wake-up is queued
// or running meanwhile. Returns what went wrong, empty when nothing did.
std::string serve_one(Runtime& rt, int reads_before_teardown) {
  const Bytes chunk(8, 0x5a);
  auto [ours, theirs] = memory_stream_pair(rt.executor(), 64);
  std::shared_ptr<ByteStream> feed(std::move(ours));
  std::shared_ptr<ByteStream> served(std::move(theirs));
  auto want = Inbox<Nudge>::bounded(rt.executor(), 1);
  auto reads = Inbox<std::size_t>::unbounded(rt.executor());
  auto reader = spawn(rt.executor(), read_per_nudge(served, want, reads), "reader");
  for (int i = 0; i < reads_before_teardown; ++i) {
    if (!want->try_send(Nudge{})) return "nudge refused";
    if (!block_on(rt, write_all(*feed, chunk))) return "write failed";
    if (block_on(rt, reads->receive()) != std::optional<std::size_t>(chunk.size())) return "read lost";
  }
  if (!want->try_send(Nudge{})) return "last nudge refused";
  if (!block_on(rt, write_all(*feed, chunk))) return "last write failed";
  reader.abort();
  want->shut();
  if (!block_on(rt, reader.finished())) return "reader not finished";
  // The reader's frame is gone with all it held: no pending wait kept it alive.
  if (served.use_count() != 1 || want.use_count() != 1) return "reader frame kept alive";
  return {};
}

// Several connections at once on four io threads, so the reader resumes on other
// threads than the one it last ran on while those threads run coroutines of their
// own. Before Asio's per-thread state was reached through pthread keys, clang builds
// handed one coroutine frame to two coroutines here (use-after-free under ASan).
TEST(ResumeOnAnotherThread, ReaderAbortedWhileItsWakeUpIsPosted) {
  constexpr int DRIVERS = 3;
  constexpr int ROUNDS = 300;
  constexpr int MOST_READS_BEFORE_TEARDOWN = 5;
  Runtime rt(4, 1);
  std::vector<std::string> failures(DRIVERS);
  std::vector<std::thread> drivers;
  for (int d = 0; d < DRIVERS; ++d) {
    drivers.emplace_back([&rt, &failure = failures[d], d] {
      for (int round = 0; round < ROUNDS && failure.empty(); ++round) {
        failure = serve_one(rt, (round + d) % (MOST_READS_BEFORE_TEARDOWN + 1));
        if (!failure.empty()) failure += " in round " + std::to_string(round);
      }
    });
  }
  for (auto& t : drivers) t.join();
  for (int d = 0; d < DRIVERS; ++d) EXPECT_EQ(failures[d], "") << "driver " << d;
}

}  // namespace
}  // namespace vantor::rt
