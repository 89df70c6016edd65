#pragma once
// Promotion of a verified part file to its final name: the length and BLAKE3 digest are
// checked against the offer, then the file is placed without ever replacing a name
// (moved when it can be, else copied to a staging copy beside the destination first).
// Blocking; runs on the blocking pool, holds no lock and touches no database.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "transfer/fs.hpp"
#include "transfer/hooks.hpp"

namespace vantor::transfer::fs {

class Rehash;

struct PromotionRequest {
  std::string peer_id;
  std::string destination_dir;
  std::string file_name;                 // sanitised
  std::optional<std::string> part_path;  // none for an empty file
  engine::CrashHookPtr crash_points;
  FileHookPtr file_hook;
  std::array<std::uint8_t, 16> transfer_id{};
  std::array<std::uint8_t, 16> part_id{};
  std::uint64_t file_size = 0;
  std::array<std::uint8_t, 32> expected_hash{};
  std::shared_ptr<Rehash> rehash;  // a rehash of a resumed part file, when one runs
  std::uint32_t name_attempt = 0;
  bool copy_ready = false;  // a staging copy from an earlier attempt may be placed again
  bool hash_known = false;
  std::array<std::uint8_t, 32> known_hash{};
  PlaceMode place_mode = PlaceMode::Move;
  // Placing a file whose hash is known takes about one flush: while its completion is
  // on its way, a flush of state.db's log that falls due may wait for it and take it
  // along (store::GroupFlush::expect). Taken when the placing starts, not before: a hold
  // taken by a job whose result itself waits for that flush would only delay it.
  std::function<std::shared_ptr<void>()> expect_completion;
  std::shared_ptr<void> coming;
};

struct PromotionOutcome {
  enum class Kind : std::uint8_t { Promoted, NameTaken, HashMismatch, Crash, Io };
  Kind kind = Kind::Io;
  std::string final_path;  // Promoted; Io when the file was placed but its directory not flushed
  ::vantor::engine::CrashPoint point = ::vantor::engine::CrashPoint::BeforeOpen;  // Crash
  IoError error;                                                                  // Io

  static PromotionOutcome promoted(std::string p) { return {Kind::Promoted, std::move(p), {}, {}}; }
  static PromotionOutcome name_taken() { return {Kind::NameTaken, {}, {}, {}}; }
  static PromotionOutcome hash_mismatch() { return {Kind::HashMismatch, {}, {}, {}}; }
  static PromotionOutcome crash(::vantor::engine::CrashPoint p) { return {Kind::Crash, {}, p, {}}; }
  static PromotionOutcome io(IoError e) { return {Kind::Io, {}, {}, std::move(e)}; }
};

// Never fails: I/O errors and crash stops come back as outcomes.
PromotionOutcome promote(PromotionRequest& req);

// destination_dir / final_name_candidate(file_name, name_attempt).
std::string plan_final_path(const PromotionRequest& req);

// Copies into a new file (never over an existing one) and flushes it; a failure midway
// deletes the partial copy.
Result<void, IoError> copy_file(FileHook& hook, const std::filesystem::path& src, const std::filesystem::path& dst);

struct PartDigest {
  std::array<std::uint8_t, 32> digest{};
  std::uint64_t hashed = 0;
};
// BLAKE3 of the whole file, read in 1 MiB blocks.
Result<PartDigest, IoError> hash_part(FileHook& hook, const std::filesystem::path& path);

}  // namespace vantor::transfer::fs
