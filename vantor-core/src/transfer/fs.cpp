#include "transfer/fs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "crypto/random.hpp"
#include "keyfile/durable_file.hpp"
#include "util/encoding.hpp"

namespace vantor::transfer::fs {
namespace {

class OsFileHook final : public FileHook {
 public:
  Result<std::unique_ptr<HookFile>, IoError> create_new(const std::filesystem::path& path) override {
    return widen(keyfile::DurableFile::create_new(path));
  }
  Result<std::unique_ptr<HookFile>, IoError> open_regular(const std::filesystem::path& path) override {
    return widen(keyfile::DurableFile::open_existing(path, keyfile::DurableFile::Access::read_write));
  }
  Result<std::unique_ptr<HookFile>, IoError> open_read(const std::filesystem::path& path) override {
    return widen(keyfile::DurableFile::open_existing(path, keyfile::DurableFile::Access::read));
  }

 private:
  static Result<std::unique_ptr<HookFile>, IoError> widen(Result<std::unique_ptr<keyfile::DurableFile>, IoError> r) {
    if (!r) return unexpected(std::move(r).error());
    return std::unique_ptr<HookFile>(std::move(*r));
  }
};

constexpr std::string_view PROBE_PREFIX = ".brindlex-probe-";

}  // namespace

FileHookPtr os_file_hook() { return std::make_shared<OsFileHook>(); }

std::optional<StagingName> parse_staging_name(std::string_view name) {
  if (name.size() != STAGING_NAME_LEN || !name.starts_with(STAGING_PREFIX)) return std::nullopt;
  StagingName out;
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
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return ::unlink(probe.c_str()) == 0;
}

}  // namespace vantor::transfer::fs
