#pragma once
// Flushes that fail: the n-th flush of a kind (a file's data, a folder, state.db's log
// in the group commit) answers EIO once; every other call goes through as it would.
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "disk_log.hpp"

namespace vantor::testing::powercut {

enum class FlushKind : std::uint8_t { data, folder, log };
inline const char* flush_name(FlushKind k) {
  static const char* const n[] = {"a part file's data", "a folder", "state.db's log"};
  return n[static_cast<int>(k)];
}

class FlushFaults {
 public:
  static FlushFaults& get() {
    static FlushFaults f;
    return f;
  }
  // The n-th flush of `kind` from now (1 the next) fails; any other plan ends.
  void fail(FlushKind kind, int n) {
    for (auto& c : left_) c.store(0);
    left_[static_cast<int>(kind)].store(n);
  }
  void clear() { fail(FlushKind::data, 0); }
  // Whether this flush of `kind` is the one to fail.
  bool fails(FlushKind kind) {
    auto& c = left_[static_cast<int>(kind)];
    int now = c.load();
    while (now > 0 && !c.compare_exchange_weak(now, now - 1)) {
    }
    return now == 1;
  }
  int failed() const { return failed_.load(); }
  void note_failed() { failed_.fetch_add(1); }

  // The log flush of the group commit, recorded when it succeeds. Installs the
  // recording file system layer too, which takes the same place.
  static void install() {
    RecordingVfs::install();
    store::LogBarrier::set_log_sync(&log_sync);
  }

 private:
  static int log_sync(int fd) {
    if (get().fails(FlushKind::log)) {
      get().note_failed();
      errno = EIO;
      return -1;
    }
    return RecordingVfs::log_sync(fd);
  }
  std::atomic<int> left_[3]{};
  std::atomic<int> failed_{0};
};

class FailingFile final : public tfs::HookFile {
 public:
  explicit FailingFile(std::unique_ptr<tfs::HookFile> inner) : inner_(std::move(inner)) {}
  Result<std::size_t, IoError> read_at(std::uint64_t o, std::span<std::uint8_t> b) override { return inner_->read_at(o, b); }
  Result<std::size_t, IoError> write_all_at(std::uint64_t o, std::span<const std::uint8_t> b) override {
    return inner_->write_all_at(o, b);
  }
  Result<std::uint64_t, IoError> len() override { return inner_->len(); }
  Result<void, IoError> set_len(std::uint64_t n) override { return inner_->set_len(n); }
  Result<void, IoError> sync() override {
    if (FlushFaults::get().fails(FlushKind::data)) {
      FlushFaults::get().note_failed();
      return unexpected(IoError::from_errno(EIO));
    }
    return inner_->sync();
  }
  std::optional<std::int64_t> modified() override { return inner_->modified(); }
  std::unique_ptr<tfs::HookFile> duplicate() override {
    auto d = inner_->duplicate();
    if (!d) return nullptr;
    return std::make_unique<FailingFile>(std::move(d));
  }

 private:
  std::unique_ptr<tfs::HookFile> inner_;
};

// Data and folder flushes that fail as FlushFaults says, over a hook (the recording one).
class FailingHook final : public tfs::ForwardingFileHook {
 public:
  explicit FailingHook(tfs::FileHookPtr inner) : ForwardingFileHook(std::move(inner)) {}
  Result<std::unique_ptr<tfs::HookFile>, IoError> create_new(const std::filesystem::path& p) override {
    auto f = inner_->create_new(p);
    if (!f) return f;
    return std::unique_ptr<tfs::HookFile>(std::make_unique<FailingFile>(std::move(*f)));
  }
  Result<std::unique_ptr<tfs::HookFile>, IoError> open_read_write(const std::filesystem::path& p) override {
    auto f = inner_->open_read_write(p);
    if (!f) return f;
    return std::unique_ptr<tfs::HookFile>(std::make_unique<FailingFile>(std::move(*f)));
  }
  Result<void, IoError> sync_dir(const std::filesystem::path& p) override {
    if (FlushFaults::get().fails(FlushKind::folder)) {
      FlushFaults::get().note_failed();
      return unexpected(IoError::from_errno(EIO));
    }
    return inner_->sync_dir(p);
  }
};

}  // namespace vantor::testing::powercut
