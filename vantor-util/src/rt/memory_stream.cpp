#include "rt/memory_stream.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantor::rt {
namespace {
namespace asio = boost::asio;
using Wakeup = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// One direction. The wake-up channels hold at most one token, so wake-ups coalesce;
// a waiter always looks at the state again after waking.
struct Pipe {
  Pipe(const Executor& ex, std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)), readable(ex, 1), writable(ex, 1) {}
  std::mutex mutex;
  std::deque<std::uint8_t> bytes;
  std::size_t capacity;
  bool ended = false;        // the writer shut its side or went away
  bool reader_gone = false;  // the reading end was destroyed
  Wakeup readable;
  Wakeup writable;
};

class MemoryStream final : public ByteStream {
 public:
  MemoryStream(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out) : in_(std::move(in)), out_(std::move(out)) {}
  ~MemoryStream() override {
    {
      std::lock_guard lock(out_->mutex);
      out_->ended = true;
    }
    (void)out_->readable.try_send(boost::system::error_code{});
    {
      std::lock_guard lock(in_->mutex);
      in_->reader_gone = true;
      in_->bytes.clear();
    }
    (void)in_->writable.try_send(boost::system::error_code{});
  }

  asio::awaitable<Result<std::size_t, IoError>> read(std::span<std::uint8_t> buf) override {
    if (buf.empty()) co_return std::size_t{0};
    for (;;) {
      {
        std::unique_lock lock(in_->mutex);
        if (!in_->bytes.empty()) {
          const std::size_t n = std::min(buf.size(), in_->bytes.size());
          std::copy_n(in_->bytes.begin(), n, buf.begin());
          in_->bytes.erase(in_->bytes.begin(), in_->bytes.begin() + static_cast<std::ptrdiff_t>(n));
          lock.unlock();
          (void)in_->writable.try_send(boost::system::error_code{});
          co_return n;
        }
        if (in_->ended) co_return std::size_t{0};
      }
      auto [ec] = co_await in_->readable.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return unexpected(IoError::bare(IoKind::interrupted));
    }
  }

  asio::awaitable<Result<std::size_t, IoError>> write(ByteView data) override {
    if (data.empty()) co_return std::size_t{0};
    for (;;) {
      {
        std::unique_lock lock(out_->mutex);
        if (out_->ended || out_->reader_gone) co_return unexpected(IoError::bare(IoKind::broken_pipe));
        const std::size_t room = out_->capacity - std::min(out_->capacity, out_->bytes.size());
        if (room > 0) {
          const std::size_t n = std::min(room, data.size());
          out_->bytes.insert(out_->bytes.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
          lock.unlock();
          (void)out_->readable.try_send(boost::system::error_code{});
          co_return n;
        }
      }
      auto [ec] = co_await out_->writable.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return unexpected(IoError::bare(IoKind::interrupted));
    }
  }

  asio::awaitable<Result<void, IoError>> flush() override { co_return Result<void, IoError>(); }

  asio::awaitable<Result<void, IoError>> shutdown() override {
    {
      std::lock_guard lock(out_->mutex);
      out_->ended = true;
    }
    (void)out_->readable.try_send(boost::system::error_code{});
    co_return Result<void, IoError>();
  }

 private:
  std::shared_ptr<Pipe> in_;
  std::shared_ptr<Pipe> out_;
};
}  // namespace

std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> memory_stream_pair(const Executor& ex,
                                                                                      std::size_t capacity) {
  auto a_to_b = std::make_shared<Pipe>(ex, capacity);
  auto b_to_a = std::make_shared<Pipe>(ex, capacity);
  return {std::make_unique<MemoryStream>(b_to_a, a_to_b), std::make_unique<MemoryStream>(a_to_b, b_to_a)};
}

}  // namespace vantor::rt
