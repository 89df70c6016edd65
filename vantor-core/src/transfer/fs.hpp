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
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "util/io_error.hpp"
#include "util/result.hpp"

namespace vantor::transfer::fs {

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
  // A second object on the same open file; none when the system refuses.
  virtual std::unique_ptr<HookFile> duplicate() = 0;
};

// The file operations of the transfer code. Opened objects always refer to regular files.
class FileHook {
 public:
  virtual ~FileHook() = default;
  // A new file for reading and writing; anything at the path (a link included) gives
  // an error of kind AlreadyExists.
  virtual Result<std::unique_ptr<HookFile>, IoError> create_new(const std::filesystem::path& path) = 0;
  // An existing regular file for reading and writing.
  virtual Result<std::unique_ptr<HookFile>, IoError> open_regular(const std::filesystem::path& path) = 0;
  // An existing regular file for reading; a directory or link gives "not a regular file".
  virtual Result<std::unique_ptr<HookFile>, IoError> open_read(const std::filesystem::path& path) = 0;
};

using FileHookPtr = std::shared_ptr<FileHook>;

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

// Creates and deletes ".brindlex-probe-<16 hex digits>" in the directory; true only
// when both succeed. Every failure is answered false and dropped.
bool probe_writable_dir(const std::filesystem::path& dir);

}  // namespace vantor::transfer::fs
