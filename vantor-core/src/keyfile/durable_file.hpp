#pragma once
// The engine's open-file object: one descriptor, read and written at explicit offsets
// (pread/pwrite), never through a file position or a buffer. Opens refuse a link at the
// path in the same step (O_NOFOLLOW), and every descriptor is close-on-exec.
#include <filesystem>

#include "transfer/fs.hpp"
#include "util/bytes.hpp"

namespace vantor::keyfile {

class DurableFile final : public transfer::fs::HookFile {
 public:
  // Creates a new file for reading and writing (O_CREAT|O_EXCL|O_NOFOLLOW).
  static Result<std::unique_ptr<DurableFile>, IoError> create_new(const std::filesystem::path& path);
  enum class Access : std::uint8_t { read, read_write };
  // Opens an existing regular file; a link or anything that is not a regular file is
  // refused with "not a regular file".
  static Result<std::unique_ptr<DurableFile>, IoError> open_existing(const std::filesystem::path& path,
                                                                     Access access);

  explicit DurableFile(int fd) noexcept : fd_(fd) {}
  DurableFile(const DurableFile&) = delete;
  DurableFile& operator=(const DurableFile&) = delete;
  ~DurableFile() override;  // closes; the close's outcome is ignored

  Result<std::size_t, IoError> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override;
  Result<std::size_t, IoError> write_all_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
  Result<std::uint64_t, IoError> len() override;
  Result<void, IoError> set_len(std::uint64_t length) override;
  Result<void, IoError> sync() override;
  std::optional<std::int64_t> modified() override;
  Result<transfer::fs::FileStamp, IoError> stamp() override;  // one fstat
  std::unique_ptr<transfer::fs::HookFile> duplicate() override;

 private:
  int fd_;
};

// A small file read whole at start (config.toml, /etc/hostname), under the same rule
// as open_existing except that links are followed: a FIFO or device at the path never
// blocks the open and is refused with "not a regular file", a directory with EISDIR.
// At most `limit` bytes are read.
Result<Bytes, IoError> read_regular_file(const std::filesystem::path& path, std::size_t limit);

}  // namespace vantor::keyfile
