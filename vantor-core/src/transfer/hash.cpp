/*
 * Computes BLAKE3 digests of files and reports a source's digest only if the file held still
 * meanwhile. hash_source opens the file and stamps its length and modification time, hash_file
 * reads up to that length, and check_source_unchanged compares a second stamp. The first stamp has
 * to come before the first read, or a change between the two would go unnoticed.
 */
#include "transfer/hash.hpp"

#include <algorithm>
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

// hash_source maps both of its stamps this way, so a file without a usable time compares 0 with 0
// and only its sizes can show a change.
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
    // Never more than buf holds: a size of 2.5 blocks is read as 1, 1 and 0.5.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size - hashed, HASH_READ_BLOCK));
    auto got = file.read_at(hashed, std::span(buf.data(), want));
    if (!got) {
      // hashed has not moved, so the same range is read again.
      if (got.error().kind == IoKind::interrupted) continue;
      return unexpected(std::move(got).error());
    }
    if (*got == 0) break;  // the file is shorter than expected
    blake3_hasher_update(&h, buf.data(), *got);
    hashed += *got;
  }
  return Hashed{finish(h), hashed};
}

HashOutcome check_source_unchanged(HookFile& file, std::uint64_t size_at_open, std::int64_t mtime_at_open,
                                   const Hashed& hashed) {
  auto now = file.stamp();
  if (!now) return HashFailure{now.error().text()};
  const std::int64_t mtime_now = stored_mtime_ns(now->modified);
  // A short read shows in hashed.bytes and growth only in now->len: 100 bytes at open and 120 now
  // still gives 100 hashed. A rewrite of equal length shows only in the time.
  if (hashed.bytes != size_at_open || now->len != size_at_open || mtime_now != mtime_at_open)
    return HashFailure{std::string(SOURCE_CHANGED_WHILE_HASHING)};
  return HashSuccess{now->len, mtime_now, hashed.digest};
}

HashOutcome hash_opened_source(HookFile& file, std::uint64_t size_at_open, std::int64_t mtime_at_open) {
  auto hashed = hash_file(file, size_at_open);
  if (!hashed) return HashFailure{hashed.error().text()};
  return check_source_unchanged(file, size_at_open, mtime_at_open, *hashed);
}

HashOutcome hash_source(FileHook& hook, const std::optional<std::filesystem::path>& staging_dir,
                        const std::filesystem::path& source) {
  auto opened = hook.open_source(staging_dir, source);
  if (!opened) return HashFailure{opened.error().text()};
  auto& file = **opened;
  auto at_open = file.stamp();
  if (!at_open) return HashFailure{at_open.error().text()};
  return hash_opened_source(file, at_open->len, stored_mtime_ns(at_open->modified));
}

}  // namespace vantor::transfer::fs
