#include "transfer/hash.hpp"

#include <pthread.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <blake3.h>

namespace vantor::transfer::fs {
namespace {

Digest finish(blake3_hasher& h) {
  Digest out{};
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

}  // namespace

Digest empty_digest() {
  blake3_hasher h;
  blake3_hasher_init(&h);
  return finish(h);
}

std::int64_t stored_mtime_ns(std::optional<std::int64_t> modified) {
  if (!modified || *modified < 0) return 0;
  return *modified;
}

Result<Hashed, IoError> hash_file(HookFile& file, std::uint64_t size) {
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(size, HASH_READ_BLOCK)));
  blake3_hasher h;
  blake3_hasher_init(&h);
  std::uint64_t hashed = 0;
  while (hashed < size) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size - hashed, HASH_READ_BLOCK));
    auto got = file.read_at(hashed, std::span(buf.data(), want));
    if (!got) return unexpected(std::move(got).error());
    if (*got == 0) break;  // the file is shorter than expected
    blake3_hasher_update(&h, buf.data(), *got);
    hashed += *got;
  }
  return Hashed{finish(h), hashed};
}

HashOutcome check_source_unchanged(HookFile& file, std::uint64_t size_at_open, std::int64_t mtime_at_open,
                                   const Hashed& hashed) {
  auto size_now = file.len();
  if (!size_now) return HashFailure{size_now.error().text()};
  const std::int64_t mtime_now = stored_mtime_ns(file.modified());
  if (hashed.bytes != size_at_open || *size_now != size_at_open || mtime_now != mtime_at_open)
    return HashFailure{std::string(SOURCE_CHANGED_WHILE_HASHING)};
  return HashSuccess{*size_now, mtime_now, hashed.digest};
}

HashOutcome hash_source(FileHook& hook, const std::optional<std::filesystem::path>& /*staging_dir*/,
                        const std::filesystem::path& source) {
  auto opened = hook.open_read(source);
  if (!opened) return HashFailure{opened.error().text()};
  auto& file = **opened;
  auto size = file.len();
  if (!size) return HashFailure{size.error().text()};
  const std::int64_t mtime = stored_mtime_ns(file.modified());
  auto hashed = hash_file(file, *size);
  if (!hashed) return HashFailure{hashed.error().text()};
  return check_source_unchanged(file, *size, mtime, *hashed);
}

std::shared_ptr<Rehash> Rehash::start(HookFile& part, std::uint64_t limit, std::uint64_t available) {
  if (limit == 0) return nullptr;
  auto second = part.duplicate();
  if (!second) return nullptr;
  auto record = std::make_shared<Rehash>(Private{}, std::min(limit, available));
  try {
    std::thread(run, record, std::move(second), limit).detach();
  } catch (const std::system_error&) {
    return nullptr;
  }
  return record;
}

void Rehash::run(std::shared_ptr<Rehash> self, std::unique_ptr<HookFile> file, std::uint64_t limit) {
  ::pthread_setname_np(::pthread_self(), "brindlex-rehash");
  // Whatever happens below, waiters learn a final status before the thread ends.
  struct Exit {
    Rehash& r;
    ~Exit() { r.publish(Status::failed, Hashed{}); }
  } on_exit{*self};

  std::vector<std::uint8_t> buf(HASH_READ_BLOCK);
  blake3_hasher h;
  blake3_hasher_init(&h);
  std::uint64_t window_start = 0, hashed = 0;
  bool at_eof = false;
  while (window_start < limit) {
    std::uint64_t available = 0;
    {
      std::unique_lock lock(self->mutex_);
      self->changed_.wait(lock, [&] { return self->closed_ || self->watermark_ > window_start; });
      if (self->closed_) return;  // abandoned before the data arrived: failed
      available = std::min(limit, self->watermark_);
    }
    const std::uint64_t window_end =
        std::min(window_start > UINT64_MAX - HASH_READ_BLOCK ? UINT64_MAX : window_start + HASH_READ_BLOCK, available);
    const std::uint64_t target = std::min(limit, hashed + (window_end - window_start));
    while (hashed < target) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(target - hashed, HASH_READ_BLOCK));
      auto got = file->read_at(hashed, std::span(buf.data(), want));
      if (!got) return;
      if (*got == 0) {
        at_eof = true;
        break;
      }
      blake3_hasher_update(&h, buf.data(), *got);
      hashed += *got;
    }
    if (at_eof || hashed >= limit) break;
    window_start = window_end;
  }
  self->publish(Status::done, Hashed{finish(h), hashed});
}

void Rehash::publish(Status status, const Hashed& result) {
  {
    std::lock_guard lock(mutex_);
    if (status_ != Status::pending) return;
    status_ = status;
    result_ = result;
  }
  changed_.notify_all();
}

void Rehash::advance(std::uint64_t written) {
  {
    std::lock_guard lock(mutex_);
    if (written <= watermark_) return;
    watermark_ = written;
  }
  changed_.notify_all();
}

void Rehash::close() {
  std::unique_lock lock(mutex_);
  closed_ = true;
  changed_.notify_all();
  changed_.wait(lock, [&] { return status_ != Status::pending; });
}

std::optional<Hashed> Rehash::wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return status_ != Status::pending; });
  if (status_ != Status::done) return std::nullopt;
  return result_;
}

}  // namespace vantor::transfer::fs
