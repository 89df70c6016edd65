/*
 * Hashes a part file on a detached thread while the file is still being written. The thread reads
 * through its own duplicated handle up to a shared watermark, then publishes one outcome that wait
 * and close block on. The mutex and condition variable serve both directions. The owner has to
 * raise the watermark to the limit or call close, or else wait can block for good.
 */
#include "transfer/rehash.hpp"

#include <pthread.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "crypto/hash.hpp"

namespace vantor::transfer::fs {

std::shared_ptr<Rehash> Rehash::start(HookFile& part_file, std::uint64_t limit, std::uint64_t available) {
  if (limit == 0) return nullptr;
  auto second = part_file.duplicate();
  if (!second) return nullptr;
  auto rec = std::make_shared<Rehash>();
  rec->watermark_ = std::min(limit, available);
  try {
    // The thread holds its own reference to the object, so dropping the returned pointer does not
    // stop it.
    std::thread t(&Rehash::run, rec, std::move(second), limit);
    ::pthread_setname_np(t.native_handle(), "brindlex-rehash");
    t.detach();
  } catch (const std::system_error&) {
    return nullptr;
  }
  return rec;
}

void Rehash::run(std::shared_ptr<Rehash> self, std::unique_ptr<HookFile> file, std::uint64_t limit) {
  Result r;
  Status status = Status::failed;
  try {
    crypto::Blake3 hasher;
    std::vector<std::uint8_t> buf(HASH_READ_BLOCK);
    std::uint64_t window_start = 0;
    std::uint64_t next_read = 0;
    bool eof = false;
    bool failed = false;
    while (window_start < limit) {
      std::uint64_t available = 0;
      {
        std::unique_lock lk(self->mu_);
        self->cv_.wait(lk, [&] { return self->closed_ || self->watermark_ > window_start; });
        if (self->closed_) {
          failed = true;
          break;
        }
        available = std::min(limit, self->watermark_);
      }
      // With a limit of 2,500,000 and a watermark of 1,500,000, the windows are 0 to 1,048,576 and
      // 1,048,576 to 1,500,000; the next wait lasts until the watermark passes 1,500,000.
      const std::uint64_t window_end =
          std::min(window_start > UINT64_MAX - HASH_READ_BLOCK ? UINT64_MAX : window_start + HASH_READ_BLOCK, available);
      const std::uint64_t target = std::min(limit, r.hashed + (window_end - window_start));
      while (r.hashed < target) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(target - r.hashed, HASH_READ_BLOCK));
        auto n = file->read_at(next_read, std::span<std::uint8_t>(buf.data(), want));
        if (!n) {
          failed = true;
          break;
        }
        next_read += *n;
        // An early end of file still publishes a digest as done, with hashed left below the limit.
        if (*n == 0) {
          eof = true;
          break;
        }
        hasher.update(ByteView(buf.data(), *n));
        r.hashed += *n;
      }
      if (failed || eof || r.hashed >= limit) break;
      window_start = window_end;
    }
    if (!failed) {
      r.digest = hasher.finalize();
      status = Status::done;
    }
  } catch (...) {
    status = Status::failed;
  }
  self->publish(status, r);
}

void Rehash::publish(Status s, const Result& r) {
  {
    std::lock_guard lk(mu_);
    if (status_ == Status::pending) {
      status_ = s;
      if (s == Status::done) result_ = r;
    }
  }
  cv_.notify_all();
}

// The bytes below `written` must already be in the file, since a read that finds none ends the
// hashing.
void Rehash::advance(std::uint64_t written) {
  {
    std::lock_guard lk(mu_);
    if (written <= watermark_) return;
    watermark_ = written;
  }
  cv_.notify_all();
}

// The thread looks at closed_ only between windows, so this may wait for one block of reading.
void Rehash::close() {
  std::unique_lock lk(mu_);
  closed_ = true;
  cv_.notify_all();
  cv_.wait(lk, [&] { return status_ != Status::pending; });
}

std::optional<Rehash::Result> Rehash::wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return status_ != Status::pending; });
  if (status_ == Status::done) return result_;
  return std::nullopt;
}

}  // namespace vantor::transfer::fs
