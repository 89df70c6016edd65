/*
 * Tells staging files from other directory entries by the exact shape of their name, and tests a
 * directory for writing by making and removing a file there.
 */
#include "transfer/fs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "crypto/random.hpp"
#include "keyfile/durable_file.hpp"
#include "util/encoding.hpp"

namespace vantor::transfer::fs {
namespace {

constexpr std::string_view PROBE_PREFIX = ".brindlex-probe-";

}  // namespace

std::optional<StagingName> parse_staging_name(std::string_view name) {
  if (name.size() != STAGING_NAME_LEN || !name.starts_with(STAGING_PREFIX)) return std::nullopt;
  StagingName out;
  // The length check keeps this in range: 10 characters of prefix and 32 digits leave 5 of the 47
  // for the suffix.
  const auto suffix = name.substr(STAGING_PREFIX.size() + 32);
  if (suffix == ".part") {
    out.kind = StagingKind::part;
  } else if (suffix == ".copy") {
    out.kind = StagingKind::copy;
  } else {
    return std::nullopt;
  }
  if (!hex_decode_into(name.substr(STAGING_PREFIX.size(), 32), out.part_id, HexCase::any)) return std::nullopt;
  return out;
}

bool probe_writable_dir(const std::filesystem::path& dir) {
  std::array<std::uint8_t, 8> rnd{};
  if (!crypto::fill_random(rnd)) return false;
  const auto probe = dir / (std::string(PROBE_PREFIX) + hex_encode(rnd));
  // O_EXCL makes a name already taken a plain false, so nothing that exists is opened or removed.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return ::unlink(probe.c_str()) == 0;
}

}  // namespace vantor::transfer::fs
