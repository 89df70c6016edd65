#pragma once
// Flushes that fail: from the n-th flush of a kind (a file's data, a folder, state.db's
// log, whether the group commit or SQLite flushes it) on, `count` flushes of that kind
// in a row answer EIO; every other call goes through as it would. A failed flush of a
// file drops, in the record, what it was to write (disk_log.hpp).
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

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
  static constexpr int FOR_GOOD = 1 << 30;
  // The n-th flush of `kind` from now (1 the next) and the count - 1 after it fail; any
  // other plan ends.
  void fail(FlushKind kind, int n, int count = 1) {
    for (auto& c : left_) c.store(0);
    std::lock_guard held(mutex_);
    last_[static_cast<int>(kind)] = count;
    left_[static_cast<int>(kind)].store(n + count - 1);
  }
  void clear() { fail(FlushKind::data, 0, 0); }
  // Whether this flush of `kind` is one to fail.
  bool fails(FlushKind kind) {
    auto& c = left_[static_cast<int>(kind)];
    int now = c.load();
    while (now > 0 && !c.compare_exchange_weak(now, now - 1)) {
    }
    std::lock_guard held(mutex_);
    return now > 0 && now <= last_[static_cast<int>(kind)];
  }
  int failed() const { return failed_.load(); }
  void note_failed() { failed_.fetch_add(1); }

  // The flushes of state.db's log, the group commit's and SQLite's own, through the
  // recording file system layer, which this installs.
  static void install() {
    RecordingVfs::install();
    RecordingVfs::set_sync_fault(&log_fault);
  }

 private:
  static bool log_fault(const std::string& path) {
    if (path.size() < 4 || path.compare(path.size() - 4, 4, "-wal") != 0 || !get().fails(FlushKind::log)) return false;
    get().note_failed();
    return true;
  }
  std::atomic<int> left_[3]{};
  std::mutex mutex_;
  int last_[3]{};  // how many of the flushes still to come fail, counted from the last
  std::atomic<int> failed_{0};
};

class FailingFile final : public tfs::HookFile {
 public:
  FailingFile(std::unique_ptr<tfs::HookFile> inner, std::uint64_t ino) : inner_(std::move(inner)), ino_(ino) {}
  Result<std::size_t, IoError> read_at(std::uint64_t o, std::span<std::uint8_t> b) override { return inner_->read_at(o, b); }
  Result<std::size_t, IoError> write_all_at(std::uint64_t o, std::span<const std::uint8_t> b) override {
    return inner_->write_all_at(o, b);
  }
  Result<std::uint64_t, IoError> len() override { return inner_->len(); }
  Result<void, IoError> set_len(std::uint64_t n) override { return inner_->set_len(n); }
  Result<void, IoError> sync() override {
    if (FlushFaults::get().fails(FlushKind::data)) {
      FlushFaults::get().note_failed();
      DiskLog::get().sync_failed(ino_);
      return unexpected(IoError::from_errno(EIO));
    }
    return inner_->sync();
  }
  std::optional<std::int64_t> modified() override { return inner_->modified(); }
  std::unique_ptr<tfs::HookFile> duplicate() override {
    auto d = inner_->duplicate();
    if (!d) return nullptr;
    return std::make_unique<FailingFile>(std::move(d), ino_);
  }

 private:
  std::unique_ptr<tfs::HookFile> inner_;
  std::uint64_t ino_;  // in the record
};

// Data and folder flushes that fail as FlushFaults says, over a hook (the recording one).
class FailingHook final : public tfs::ForwardingFileHook {
 public:
  explicit FailingHook(tfs::FileHookPtr inner) : ForwardingFileHook(std::move(inner)) {}
  Result<std::unique_ptr<tfs::HookFile>, IoError> create_new(const std::filesystem::path& p) override {
    auto f = inner_->create_new(p);
    if (!f) return f;
    return std::unique_ptr<tfs::HookFile>(std::make_unique<FailingFile>(std::move(*f), DiskLog::get().ino_of(p)));
  }
  Result<std::unique_ptr<tfs::HookFile>, IoError> open_read_write(const std::filesystem::path& p) override {
    auto f = inner_->open_read_write(p);
    if (!f) return f;
    return std::unique_ptr<tfs::HookFile>(std::make_unique<FailingFile>(std::move(*f), DiskLog::get().ino_of(p)));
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
