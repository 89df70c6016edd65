#pragma once
// The transfer code's file-system layer: the file object it reads and writes at explicit
// offsets, the hook through which it opens files (so a host can substitute its own), the
// names of staging files, and the writability probe of a chosen incoming directory.
//
// Trust: paths reach here from our own settings and database rows; staging names are
// read from directory listings and checked here before anything acts on them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/engine_error.hpp"

#include "util/bytes.hpp"
#include "util/io_error.hpp"
#include "util/result.hpp"

namespace vantor::transfer::fs {

// What one look at an open file tells: its length and last modification (as modified()).
struct FileStamp {
  std::uint64_t len = 0;
  std::optional<std::int64_t> modified;
};

// An open file with no position of its own: every read and write names its offset, so
// a duplicate shared between tasks never races on a cursor. Operations block.
class HookFile {
 public:
  virtual ~HookFile() = default;
  // One system read: fewer bytes than asked when the file ends inside the range, 0 at
  // or past the end.
  virtual Result<std::size_t, IoError> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) = 0;
  // Writes every byte or fails; bytes written before a failure stay in the file.
  virtual Result<std::size_t, IoError> write_all_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
  virtual Result<std::uint64_t, IoError> len() = 0;
  virtual Result<void, IoError> set_len(std::uint64_t length) = 0;
  // Data and metadata through to the disk.
  virtual Result<void, IoError> sync() = 0;
  // Last modification, nanoseconds since 1970 (negative before); none when unreadable.
  virtual std::optional<std::int64_t> modified() = 0;
  // len() and modified() together, where a file can read both at once.
  virtual Result<FileStamp, IoError> stamp() {
    auto n = len();
    if (!n) return unexpected(std::move(n).error());
    return FileStamp{*n, modified()};
  }
  // A second object on the same open file; none when the system refuses.
  virtual std::unique_ptr<HookFile> duplicate() = 0;
};

// What metadata() tells of a path, the path itself inspected (links not followed).
struct FileInfo {
  std::uint64_t len = 0;
  // Last write in 100-nanosecond units since 1601-01-01.
  std::optional<std::uint64_t> modified;
  bool is_file = false;  // a regular file (not a FIFO, socket or device either)
  bool is_dir = false;   // a directory, not a link
};

// How place_final puts a file at its final name; none of them ever replaces a name.
enum class PlaceMode : std::uint8_t { Move = 0, Link = 1, Placeholder = 2 };

struct PlaceOutcome {
  enum class Kind : std::uint8_t { Exists, OtherVolume, Failed, Stopped, Placed };
  Kind kind = Kind::Placed;
  IoError error;                                          // Failed
  ::vantor::engine::CrashPoint point = ::vantor::engine::CrashPoint::BeforeOpen;  // Stopped
};

// Answers true to stop at the crash point named.
using CrashCallback = std::function<bool(::vantor::engine::CrashPoint)>;

// The file operations of the transfer code; every path is "/"-separated UTF-8. Opened
// objects always refer to regular files. Implementations are immutable and shared.
class FileHook {
 public:
  virtual ~FileHook() = default;
  // A new file for reading and writing; anything at the path (a link included) gives
  // an error of kind already_exists.
  virtual Result<std::unique_ptr<HookFile>, IoError> create_new(const std::filesystem::path& path) = 0;
  // An existing regular file: a link gives "symlink", anything else not a regular file
  // "not a regular file".
  virtual Result<std::unique_ptr<HookFile>, IoError> open_read_write(const std::filesystem::path& path) = 0;
  virtual Result<std::unique_ptr<HookFile>, IoError> open_read(const std::filesystem::path& path) = 0;
  // A source to send; the OS hook ignores the staging directory and opens for reading.
  virtual Result<std::unique_ptr<HookFile>, IoError> open_source(const std::optional<std::filesystem::path>& staging,
                                                                 const std::filesystem::path& path) = 0;
  // The host's own name of a "web:<token>" path; the OS hook knows none.
  virtual std::optional<std::string> browser_file_name(const std::filesystem::path& path) = 0;
  virtual bool storage_full() = 0;
  virtual bool evicts_completed() = 0;
  // Following links; every error answers false.
  virtual bool exists(const std::filesystem::path& path) = 0;
  // The canonical path of a regular file strictly below the staging directory.
  virtual Result<std::filesystem::path, IoError> check_staged(const std::filesystem::path& staging,
                                                              const std::filesystem::path& path) = 0;
  virtual Result<void, IoError> remove_file(const std::filesystem::path& path) = 0;
  // Creates the directory and its missing parents, flushing each parent it adds to.
  virtual Result<void, IoError> create_dir_all(const std::filesystem::path& path) = 0;
  virtual Result<FileInfo, IoError> metadata(const std::filesystem::path& path) = 0;
  // Full paths of the entries, in the file system's order.
  virtual Result<std::vector<std::filesystem::path>, IoError> list_dir(const std::filesystem::path& path) = 0;
  // Makes entries of the directory durable. A missing directory, or a file system that
  // cannot flush directories, is success; a real failure (EIO) is reported.
  virtual Result<void, IoError> sync_dir(const std::filesystem::path& path) = 0;
  virtual PlaceOutcome place_final(const std::filesystem::path& source, const std::filesystem::path& dest,
                                   PlaceMode mode, const CrashCallback& crash) = 0;
  // Device and inode equal; an error when either path cannot be inspected.
  virtual Result<bool, IoError> same_file(const std::filesystem::path& a, const std::filesystem::path& b) = 0;
};

using FileHookPtr = std::shared_ptr<FileHook>;

// Passes every operation to another hook; a host or a test overrides the ones it changes.
class ForwardingFileHook : public FileHook {
 public:
  explicit ForwardingFileHook(FileHookPtr inner) : inner_(std::move(inner)) {}
  Result<std::unique_ptr<HookFile>, IoError> create_new(const std::filesystem::path& p) override {
    return inner_->create_new(p);
  }
  Result<std::unique_ptr<HookFile>, IoError> open_read_write(const std::filesystem::path& p) override {
    return inner_->open_read_write(p);
  }
  Result<std::unique_ptr<HookFile>, IoError> open_read(const std::filesystem::path& p) override {
    return inner_->open_read(p);
  }
  Result<std::unique_ptr<HookFile>, IoError> open_source(const std::optional<std::filesystem::path>& s,
                                                         const std::filesystem::path& p) override {
    return inner_->open_source(s, p);
  }
  std::optional<std::string> browser_file_name(const std::filesystem::path& p) override {
    return inner_->browser_file_name(p);
  }
  bool storage_full() override { return inner_->storage_full(); }
  bool evicts_completed() override { return inner_->evicts_completed(); }
  bool exists(const std::filesystem::path& p) override { return inner_->exists(p); }
  Result<std::filesystem::path, IoError> check_staged(const std::filesystem::path& s,
                                                      const std::filesystem::path& p) override {
    return inner_->check_staged(s, p);
  }
  Result<void, IoError> remove_file(const std::filesystem::path& p) override { return inner_->remove_file(p); }
  Result<void, IoError> create_dir_all(const std::filesystem::path& p) override { return inner_->create_dir_all(p); }
  Result<FileInfo, IoError> metadata(const std::filesystem::path& p) override { return inner_->metadata(p); }
  Result<std::vector<std::filesystem::path>, IoError> list_dir(const std::filesystem::path& p) override {
    return inner_->list_dir(p);
  }
  Result<void, IoError> sync_dir(const std::filesystem::path& p) override { return inner_->sync_dir(p); }
  PlaceOutcome place_final(const std::filesystem::path& s, const std::filesystem::path& d, PlaceMode m,
                           const CrashCallback& c) override {
    return inner_->place_final(s, d, m, c);
  }
  Result<bool, IoError> same_file(const std::filesystem::path& a, const std::filesystem::path& b) override {
    return inner_->same_file(a, b);
  }

 protected:
  FileHookPtr inner_;
};

// The operating system's file operations.
FileHookPtr os_file_hook();

enum class StagingKind : std::uint8_t { part, copy };

struct StagingName {
  std::array<std::uint8_t, 16> part_id{};
  StagingKind kind = StagingKind::part;
};

constexpr std::string_view STAGING_PREFIX = ".brindlex-";
constexpr std::size_t STAGING_NAME_LEN = 47;

// ".brindlex-" + 32 hex digits (either case) + ".part" or ".copy", exactly; else none.
std::optional<StagingName> parse_staging_name(std::string_view name);

// Consecutive blocks of the given lengths from `offset`; "failed to fill whole buffer"
// (unexpected_eof) when the file ends first.
Result<std::vector<Bytes>, IoError> read_exact_at(HookFile& file, std::uint64_t offset,
                                                  const std::vector<std::size_t>& lengths);

// write_all_at, repeated at the same offset while a signal interrupts it: a positional
// write may be repeated whole, whatever part of it got through.
Result<void, IoError> write_all_at_retrying(HookFile& file, std::uint64_t offset, std::span<const std::uint8_t> bytes);

// A full disk or an exhausted quota.
bool is_out_of_space(const IoError& e) noexcept;

// Creates and deletes ".brindlex-probe-<16 hex digits>" in the directory; true only
// when both succeed. Every failure is answered false and dropped.
bool probe_writable_dir(const std::filesystem::path& dir);

}  // namespace vantor::transfer::fs
