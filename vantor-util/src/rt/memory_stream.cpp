/*
 * Builds two connected byte streams out of two bounded in-memory queues, one for each direction.
 * Each stream reads from one queue and writes to the other, so what one end writes the other reads
 * in order. Reads and writes move what they can at once and return that count; with nothing to
 * move they suspend and retry when the opposite side changes the queue. Each queue has its own
 * mutex, which is released before a waiting side is woken or a coroutine suspends.
 */
#include "rt/memory_stream.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

#include "rt/waker.hpp"

namespace vantor::rt {
namespace {
namespace asio = boost::asio;
using detail::Waker;

// One direction. A side that must wait leaves a waker under the lock; the other side
// fires it after changing the state, and the waiter looks at the state again.
struct Pipe {
  // At least one byte of capacity: with zero, write() would never find room and would wait until
  // the other end went away.
  Pipe(const Executor& e, std::size_t cap) : ex(e), capacity(std::max<std::size_t>(cap, 1)) {}
  Executor ex;
  std::mutex mutex;
  std::deque<std::uint8_t> bytes;
  std::size_t capacity;
  bool ended = false;        // the writer shut its side or went away
  bool reader_gone = false;  // the reading end was destroyed
  // Room for one waker per direction, so at most one read and one write may be waiting on a pipe
  // at a time.
  std::shared_ptr<Waker> reader_waiting;
  std::shared_ptr<Waker> writer_waiting;
};

void wake(std::shared_ptr<Waker>& slot_taken) {
  if (slot_taken) slot_taken->fire();
}

class MemoryStream final : public ByteStream {
 public:
  MemoryStream(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out) : in_(std::move(in)), out_(std::move(out)) {}
  // Bytes already written stay for the peer to read before it sees the end, while unread incoming
  // bytes are dropped. The two locks are taken one after the other, never together, so both ends
  // can be destroyed at once without a deadlock.
  ~MemoryStream() override {
    std::shared_ptr<Waker> reader, writer;
    {
      std::lock_guard lock(out_->mutex);
      out_->ended = true;
      reader.swap(out_->reader_waiting);
    }
    {
      std::lock_guard lock(in_->mutex);
      in_->reader_gone = true;
      in_->bytes.clear();
      writer.swap(in_->writer_waiting);
    }
    wake(reader);
    wake(writer);
  }

  asio::awaitable<Result<std::size_t, IoError>> read(std::span<std::uint8_t> buf) override {
    if (buf.empty()) co_return std::size_t{0};
    for (;;) {
      std::shared_ptr<Waker> waiting;
      {
        std::unique_lock lock(in_->mutex);
        // Looked at before `ended`, so buffered bytes are delivered before the end of the stream
        // is reported as 0.
        if (!in_->bytes.empty()) {
          const std::size_t n = std::min(buf.size(), in_->bytes.size());
          std::copy_n(in_->bytes.begin(), n, buf.begin());
          in_->bytes.erase(in_->bytes.begin(), in_->bytes.begin() + static_cast<std::ptrdiff_t>(n));
          std::shared_ptr<Waker> writer;
          writer.swap(in_->writer_waiting);
          lock.unlock();
          wake(writer);
          co_return n;
        }
        if (in_->ended) co_return std::size_t{0};
        waiting = Waker::make(in_->ex);
        // Stored under the same lock as the check above, so a write that comes before the wait
        // below still finds this waker.
        in_->reader_waiting = waiting;
      }
      if (!co_await waiting->wait()) co_return unexpected(IoError::bare(IoKind::interrupted));
    }
  }

  asio::awaitable<Result<std::size_t, IoError>> write(ByteView data) override {
    if (data.empty()) co_return std::size_t{0};
    for (;;) {
      std::shared_ptr<Waker> waiting;
      {
        std::unique_lock lock(out_->mutex);
        if (out_->ended || out_->reader_gone) co_return unexpected(IoError::bare(IoKind::broken_pipe));
        const std::size_t room = out_->capacity - std::min(out_->capacity, out_->bytes.size());
        if (room > 0) {
          // May take only part of the data: with capacity 8 and 5 bytes buffered, a write of 10
          // takes 3 and returns 3, and the caller must write the rest.
          const std::size_t n = std::min(room, data.size());
          out_->bytes.insert(out_->bytes.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
          std::shared_ptr<Waker> reader;
          reader.swap(out_->reader_waiting);
          lock.unlock();
          wake(reader);
          co_return n;
        }
        waiting = Waker::make(out_->ex);
        out_->writer_waiting = waiting;
      }
      if (!co_await waiting->wait()) co_return unexpected(IoError::bare(IoKind::interrupted));
    }
  }

  asio::awaitable<Result<void, IoError>> flush() override { co_return Result<void, IoError>(); }

  asio::awaitable<Result<void, IoError>> shutdown() override {
    std::shared_ptr<Waker> reader;
    {
      std::lock_guard lock(out_->mutex);
      out_->ended = true;
      reader.swap(out_->reader_waiting);
    }
    wake(reader);
    co_return Result<void, IoError>();
  }

 private:
  std::shared_ptr<Pipe> in_;
  std::shared_ptr<Pipe> out_;
};
}  // namespace

std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> memory_stream_pair(const Executor& ex,
                                                                                      std::size_t capacity) {
  // Each pipe is shared by both ends, so it outlives whichever is destroyed first.
  auto a_to_b = std::make_shared<Pipe>(ex, capacity);
  auto b_to_a = std::make_shared<Pipe>(ex, capacity);
  return {std::make_unique<MemoryStream>(b_to_a, a_to_b), std::make_unique<MemoryStream>(a_to_b, b_to_a)};
}

}  // namespace vantor::rt
