/*
 * Turns a finished part file into the user's file under its final name. promote measures the part,
 * compares it with the offer, places it and then flushes the directory; when the part lies on
 * another volume, promote_copy first brings the bytes over with copy_file. The request carries
 * state between attempts: after a taken name the caller can raise name_attempt and call again, and
 * copy_ready then saves a second copy.
 */
#include "transfer/promote.hpp"

#include <vector>

#include "crypto/hash.hpp"
#include "transfer/hash.hpp"
#include "transfer/names.hpp"
#include "transfer/rehash.hpp"

namespace vantor::transfer::fs {
namespace {

using ::vantor::engine::CrashPoint;

// What promotion's steps hand on: go on, or stop with an outcome.
using Step = std::optional<PromotionOutcome>;

struct Measured {
  std::array<std::uint8_t, 32> digest{};
  std::uint64_t length = 0;
};

// A request without a crash hook never stops.
bool stop_at(const PromotionRequest& r, CrashPoint p) { return r.crash_points && r.crash_points->stop_at(p); }

// The callback holds its own reference to the hook, so it does not depend on the request staying
// alive.
CrashCallback callback_of(const PromotionRequest& r) {
  return [hook = r.crash_points](CrashPoint p) { return hook && hook->stop_at(p); };
}

Result<std::uint64_t, IoError> length_of(FileHook& hook, const std::string& path) {
  auto m = hook.metadata(path);
  if (!m) return unexpected(std::move(m).error());
  return m->len;
}

// Takes the cheapest digest available: one already known, then that of a running rehash, then a
// full read of the part. In the first two cases the length is still read from the file now, so
// promote notices a part that has since become shorter or longer.
Result<Measured, IoError> measure(PromotionRequest& req, const std::string& part) {
  if (req.hash_known) {
    auto len = length_of(*req.file_hook, part);
    if (!len) return unexpected(std::move(len).error());
    return Measured{req.known_hash, *len};
  }
  if (req.rehash) {
    auto r = req.rehash->wait();
    // A rehash counts only if it covered the whole file. One that failed, or hashed 600 of 1000
    // bytes, is passed over and the part is read from the start.
    if (r && r->hashed == req.file_size) {
      auto len = length_of(*req.file_hook, part);
      if (!len) return unexpected(std::move(len).error());
      return Measured{r->digest, *len};
    }
  }
  auto h = hash_part(*req.file_hook, part);
  if (!h) return unexpected(std::move(h).error());
  return Measured{h->digest, h->hashed};
}

// Copy beside the destination, then place the copy. Placed: none.
Step promote_copy(PromotionRequest& req, const std::string& part, const std::string& final_path) {
  // The name depends on the part id and not on name_attempt, so a later attempt finds the same
  // copy.
  const std::string copy = join_path(req.destination_dir, staging_name(req.part_id, StagingKind::copy));
  // An existing copy is used only when an earlier attempt marked it complete. Any other may be a
  // partial leftover, and it has to go first because copy_file does not write over an existing
  // file.
  if (!(req.copy_ready && req.file_hook->exists(copy))) {
    (void)req.file_hook->remove_file(copy);
    if (auto c = copy_file(*req.file_hook, part, copy); !c) return PromotionOutcome::io(std::move(c).error());
  }
  if (stop_at(req, CrashPoint::PromotionAfterCopy)) return PromotionOutcome::crash(CrashPoint::PromotionAfterCopy);
  auto placed = req.file_hook->place_final(copy, final_path, req.place_mode, callback_of(req));
  switch (placed.kind) {
    case PlaceOutcome::Kind::Exists:
      // The finished copy stays on disk for the next attempt, which then goes straight to placing
      // it.
      req.copy_ready = true;
      return PromotionOutcome::name_taken();
    case PlaceOutcome::Kind::OtherVolume:
      return PromotionOutcome::io(
          IoError::with_message(IoKind::other, "copy is on another volume than its destination"));
    case PlaceOutcome::Kind::Failed: return PromotionOutcome::io(std::move(placed.error));
    case PlaceOutcome::Kind::Stopped: return PromotionOutcome::crash(placed.point);
    case PlaceOutcome::Kind::Placed: break;
  }
  // The part is deleted only now, since until the copy is placed it is what a retry would copy
  // from. A failed delete does not undo the promotion.
  req.copy_ready = false;
  (void)req.file_hook->remove_file(part);
  // No outcome tells promote to go on to its last crash point and the directory flush.
  return std::nullopt;
}

}  // namespace

// With name_attempt 0 "report.pdf" keeps its name; with 2 it becomes "report (2).pdf" in the
// destination directory.
std::string plan_final_path(const PromotionRequest& req) {
  return join_path(req.destination_dir, final_name_candidate(req.file_name, req.name_attempt));
}

PromotionOutcome promote(PromotionRequest& req) {
  const std::string final_path = plan_final_path(req);
  FileHook& hook = *req.file_hook;
  // An empty file has no part to move, so the expected hash is checked against the digest of no
  // input and the file is created directly. create_new also detects a taken name.
  if (req.file_size == 0) {
    if (crypto::blake3(ByteView()) != req.expected_hash) return PromotionOutcome::hash_mismatch();
    auto f = hook.create_new(final_path);
    if (!f) {
      if (f.error().kind == IoKind::already_exists) return PromotionOutcome::name_taken();
      return PromotionOutcome::io(std::move(f).error());
    }
    if (auto s = (*f)->sync(); !s) return PromotionOutcome::io(std::move(s).error());
  } else {
    if (!req.part_path) return PromotionOutcome::io(IoError::with_message(IoKind::other, "no part file"));
    const std::string part = *req.part_path;
    auto m = measure(req, part);
    if (!m) return PromotionOutcome::io(std::move(m).error());
    // For a file_size of 1000, a part of 900 bytes is an I/O error, while 1100 bytes, or 1000 with
    // another digest, is a hash mismatch. Both tests come before placing, so unverified content
    // never gets the final name.
    if (m->length < req.file_size) return PromotionOutcome::io(IoError::bare(IoKind::unexpected_eof));
    if (m->length > req.file_size || m->digest != req.expected_hash) return PromotionOutcome::hash_mismatch();
    auto placed = hook.place_final(part, final_path, req.place_mode, callback_of(req));
    switch (placed.kind) {
      case PlaceOutcome::Kind::Exists: return PromotionOutcome::name_taken();
      case PlaceOutcome::Kind::OtherVolume:
        // An outcome here means the copy route stopped early; without one the file is in place and
        // the common steps below follow.
        if (auto s = promote_copy(req, part, final_path)) return std::move(*s);
        break;
      case PlaceOutcome::Kind::Failed: return PromotionOutcome::io(std::move(placed.error));
      case PlaceOutcome::Kind::Stopped: return PromotionOutcome::crash(placed.point);
      case PlaceOutcome::Kind::Placed: break;
    }
  }
  if (stop_at(req, CrashPoint::PromotionAfterRename)) return PromotionOutcome::crash(CrashPoint::PromotionAfterRename);
  // The new name is on disk before any row names it: a row written to the log may reach
  // the disk at any time after its write, not only with the log's flush. Placements that
  // land in one folder meanwhile share this flush.
  if (auto s = hook.sync_dir(req.destination_dir); !s) {
    auto out = PromotionOutcome::io(std::move(s).error());
    out.final_path = final_path;  // in place and verified, its name not yet durable
    return out;
  }
  return PromotionOutcome::promoted(final_path);
}

// The source is opened first, so a missing source leaves no empty destination behind.
Result<void, IoError> copy_file(FileHook& hook, const std::filesystem::path& src, const std::filesystem::path& dst) {
  auto in = hook.open_read(src);
  if (!in) return unexpected(std::move(in).error());
  auto out = hook.create_new(dst);
  if (!out) return unexpected(std::move(out).error());
  auto fail = [&](IoError e) -> Result<void, IoError> {
    // Closes the new file before it is deleted.
    out->reset();
    (void)hook.remove_file(dst);
    return unexpected(std::move(e));
  };
  std::vector<std::uint8_t> buf(HASH_READ_BLOCK);
  std::uint64_t offset = 0;
  for (;;) {
    auto n = (*in)->read_at(offset, buf);
    if (!n) {
      if (n.error().kind == IoKind::interrupted) continue;
      return fail(std::move(n).error());
    }
    if (*n == 0) break;
    // Writes just the bytes this read returned, at the offset they came from; the rest of buf may
    // hold data of an earlier block.
    if (auto w = write_all_at_retrying(**out, offset, std::span<const std::uint8_t>(buf.data(), *n)); !w)
      return fail(std::move(w).error());
    offset += *n;
  }
  // The data is flushed before success is reported, so promote_copy never gives the final name to
  // a copy whose contents were not yet synced.
  if (auto s = (*out)->sync(); !s) return fail(std::move(s).error());
  return {};
}

// The length is taken once after opening and bounds the read. If the file shrinks meanwhile,
// hashed comes back smaller and promote treats the part as too short.
Result<PartDigest, IoError> hash_part(FileHook& hook, const std::filesystem::path& path) {
  auto f = hook.open_read(path);
  if (!f) return unexpected(std::move(f).error());
  auto len = (*f)->len();
  if (!len) return unexpected(std::move(len).error());
  auto hashed = hash_file(**f, *len);
  if (!hashed) return unexpected(std::move(hashed).error());
  return PartDigest{hashed->digest, hashed->bytes};
}

}  // namespace vantor::transfer::fs
