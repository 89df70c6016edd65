/*
 * Loads and stores the record of two peer ids as a small JSON file. Reading forgives: whatever
 * goes wrong yields empty fields. Writing reports the step that failed together with its errno. No
 * lock is taken here and the temporary name is fixed, so writers must be serialised by the caller,
 * as the send flow does with `target_lock`.
 */
#include "send_flow/default_target.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace brindlex::send_flow {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> peer_field(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  auto text = it->get<std::string>();
  // Each field is judged alone, so a malformed id in one does not discard the other.
  if (!is_peer_id(text)) return std::nullopt;
  return text;
}

vantor::Result<void, TargetFileError> write_whole(const fs::path& tmp, const std::string& text) {
  // `O_NOFOLLOW` makes the open fail if the temporary name is a symbolic link. The 0600 mode
  // applies only when the file is created.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return vantor::unexpected(TargetFileError{"create temporary file", errno});
  std::size_t done = 0;
  // A write may take only part of the text: if 60 of 100 bytes go, the next call starts at offset
  // 60. An interrupted call is simply repeated.
  while (done < text.size()) {
    const auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because `close` may overwrite errno.
      const int e = errno;
      ::close(fd);
      return vantor::unexpected(TargetFileError{"write", e});
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return vantor::unexpected(TargetFileError{"sync", e});
  }
  if (::close(fd) != 0) return vantor::unexpected(TargetFileError{"close", errno});
  return {};
}

}  // namespace

DefaultTarget read_target_file(const std::optional<fs::path>& data_dir) {
  if (!data_dir) return {};
  std::FILE* f = std::fopen((*data_dir / TARGET_FILE).c_str(), "rb");
  if (!f) return {};
  // One byte of room beyond the limit reveals an oversized file: 1024 bytes are accepted, while a
  // longer file yields 1025 and is refused.
  std::string bytes(MAX_TARGET_FILE + 1, '\0');
  const auto n = std::fread(bytes.data(), 1, bytes.size(), f);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed || n > MAX_TARGET_FILE) return {};
  bytes.resize(n);
  // With exceptions off, bad input gives a discarded value, which fails the object test below.
  auto value = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return {};
  return {peer_field(value, "peer_id"), peer_field(value, "last_used")};
}

vantor::Result<void, TargetFileError> write_target_file(const std::optional<fs::path>& data_dir,
                                                        const DefaultTarget& record) {
  if (!data_dir) return vantor::unexpected(TargetFileError{"find the data directory", 0});
  const auto file = *data_dir / TARGET_FILE;
  if (!record.peer_id && !record.last_used) {
    // Removing a file that does not exist sets no error, so clearing an empty record again
    // succeeds.
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) return vantor::unexpected(TargetFileError{"remove", ec.value()});
    return {};
  }
  nlohmann::ordered_json obj = nlohmann::ordered_json::object();
  for (const auto& [key, field] : {std::pair{"last_used", &record.last_used}, std::pair{"peer_id", &record.peer_id}}) {
    if (!*field) continue;
    // Refused before the disk is touched, so the existing file stays as it was.
    if (!is_peer_id(**field)) return vantor::unexpected(TargetFileError{"check the peer id", 0});
    obj[key] = **field;
  }
  std::error_code ec;
  fs::create_directories(*data_dir, ec);
  if (ec) return vantor::unexpected(TargetFileError{"create the data directory", ec.value()});
  auto tmp = file;
  tmp += ".tmp";
  auto written = write_whole(tmp, obj.dump());
  if (written && ::rename(tmp.c_str(), file.c_str()) != 0) written = vantor::unexpected(TargetFileError{"rename", errno});
  if (!written) ::unlink(tmp.c_str());  // best effort: a stale .tmp is truncated by the next write
  return written;
}

nlohmann::ordered_json to_json(const DefaultTarget& r) {
  return {{"defaultPeer", r.peer_id ? nlohmann::ordered_json(*r.peer_id) : nlohmann::ordered_json(nullptr)},
          {"lastUsed", r.last_used ? nlohmann::ordered_json(*r.last_used) : nlohmann::ordered_json(nullptr)}};
}

}  // namespace brindlex::send_flow
