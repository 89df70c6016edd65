#pragma once
// Whole-file BLAKE3 digests of the transfer code, always off the async workers:
//   - hash_source: the digest an outgoing offer carries, read once up to the size seen
//     at open, then checked against the file again so a source that changed while it
//     was read is never offered;
//   - Rehash: a part file that resumed at a non-zero offset is hashed on its own
//     thread ("brindlex-rehash") while the receiver still writes it, following a
//     watermark the receiver raises after every write, so verification at the end
//     only waits for the tail.
// Both read at most HASH_READ_BLOCK bytes at a time into one buffer, so memory per
// hash does not grow with the file.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "transfer/fs.hpp"
#include "util/io_error.hpp"
#include "util/result.hpp"

namespace vantor::transfer::fs {

constexpr std::size_t HASH_READ_BLOCK = 1048576;

using Digest = std::array<std::uint8_t, 32>;

// The digest of no input.
Digest empty_digest();

// A modification time as stored in a row: nanoseconds since 1970, 0 when the file
// gives none or one before 1970.
std::int64_t stored_mtime_ns(std::optional<std::int64_t> modified);

struct Hashed {
  Digest digest{};
  std::uint64_t bytes = 0;  // fewer than asked when the file ended early
};

// Hashes from offset 0 until `size` bytes were read or the file ends.
Result<Hashed, IoError> hash_file(HookFile& file, std::uint64_t size);

struct HashSuccess {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  Digest digest{};
};
struct HashFailure {
  std::string text;
};
using HashOutcome = std::variant<HashSuccess, HashFailure>;

constexpr std::string_view SOURCE_CHANGED_WHILE_HASHING = "source changed while hashing";

// Success only when every byte seen at open was hashed and the file still has that
// size and modification time.
HashOutcome check_source_unchanged(HookFile& file, std::uint64_t size_at_open, std::int64_t mtime_at_open,
                                   const Hashed& hashed);

// Opens (through the hook, with the staging rule), hashes and checks one source. The
// file is closed whatever the outcome.
HashOutcome hash_source(FileHook& hook, const std::optional<std::filesystem::path>& staging_dir,
                        const std::filesystem::path& source);

// The rehash of one part file. Shared by the receiver (which feeds it), its thread
// and whoever waits for the result; freed when the last of them lets go.
class Rehash {
 public:
  // Nothing when limit is 0, the file cannot be duplicated or no thread can start.
  static std::shared_ptr<Rehash> start(HookFile& part, std::uint64_t limit, std::uint64_t available);

  // The receiver wrote `written` leading bytes; only a larger value wakes the thread.
  void advance(std::uint64_t written);
  // Abandons the rehash and waits until its thread has published a final status.
  void close();
  // Blocks until the thread has finished: the digest and byte count, or none when it
  // failed.
  std::optional<Hashed> wait();

  // Public for make_shared only; use start().
  struct Private {};
  Rehash(Private, std::uint64_t watermark) : watermark_(watermark) {}

 private:
  enum class Status : std::uint8_t { pending, done, failed };
  static void run(std::shared_ptr<Rehash> self, std::unique_ptr<HookFile> file, std::uint64_t limit);
  void publish(Status status, const Hashed& result);

  std::mutex mutex_;
  std::condition_variable changed_;
  Status status_ = Status::pending;
  Hashed result_;
  std::uint64_t watermark_ = 0;
  bool closed_ = false;
};

}  // namespace vantor::transfer::fs
