#pragma once
// Whole-file BLAKE3 digests of outgoing sources, always off the async workers: the
// digest an offer carries is read once up to the size seen at open, then the file is
// checked again, so a source that changed while it was read is never offered. Reads
// are at most HASH_READ_BLOCK bytes into one buffer, so memory does not grow with
// the file. (A resumed part file is rehashed by fs::Rehash, rehash.hpp.)
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "transfer/fs.hpp"
#include "transfer/rehash.hpp"
#include "util/io_error.hpp"
#include "util/result.hpp"

namespace vantor::transfer::fs {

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

// Hashes and checks a source the caller opened, against the size and modification time
// read from it when it was opened; the file stays open.
HashOutcome hash_opened_source(HookFile& file, std::uint64_t size_at_open, std::int64_t mtime_at_open);

// Opens (through the hook, with the staging rule), hashes and checks one source. The
// file is closed whatever the outcome.
HashOutcome hash_source(FileHook& hook, const std::optional<std::filesystem::path>& staging_dir,
                        const std::filesystem::path& source);

}  // namespace vantor::transfer::fs
