/*
 * Keeps the update notice's state in a small JSON file. Reading is lenient: a file that can't be
 * used as a whole yields the defaults, while a member of the wrong type loses only its own value.
 * Writing builds the full text first, puts it in a temporary file beside the target and then
 * renames it.
 */
#include "update_notice/state_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "util/unicode.hpp"

namespace brindlex::update_notice {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::optional<std::string> read_capped(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // One byte more than the cap, so a file of exactly STATE_FILE_MAX bytes still passes while a
  // longer one shows itself without being read to its end.
  std::string out(STATE_FILE_MAX + 1, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got > STATE_FILE_MAX) return std::nullopt;  // oversized: ignored as a whole
  out.resize(got);
  return out;
}

std::optional<Version> version_member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return parse_version(it->get_ref<const std::string&>());
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as failure too; retrying it could loop forever.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

UpdateNoticeFile read_state_file(const std::optional<fs::path>& data_dir) {
  UpdateNoticeFile f;
  if (!data_dir) return f;
  auto text = read_capped(*data_dir / STATE_FILE_NAME);
  if (!text || !vantor::unicode::is_valid_utf8(*text)) return f;
  // With exceptions turned off, malformed JSON gives a discarded value, which the next line turns
  // into the defaults.
  json doc = json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return f;

  if (auto it = doc.find("update_check"); it != doc.end() && it->is_boolean()) f.enabled = it->get<bool>();
  if (auto it = doc.find("last_attempt"); it != doc.end()) {
    // Negative, fractional or too large numbers match neither branch and leave the time unset.
    if (it->is_number_unsigned()) f.last_attempt = it->get<std::uint64_t>();
    else if (it->is_number_integer() && it->get<std::int64_t>() == 0) f.last_attempt = 0;  // "-0"
  }
  f.newest_seen = version_member(doc, "last_seen_version");
  f.dismissed = version_member(doc, "dismissed_version");
  f.last_run = version_member(doc, "last_run_version");
  if (auto it = doc.find("offer_state"); it != doc.end() && it->is_string())
    f.offer_answered = it->get_ref<const std::string&>() == "answered";
  // Owed only matters while no run is recorded; a recorded run settles it.
  if (!f.last_run) {
    if (auto it = doc.find("offer_owed"); it != doc.end() && it->is_boolean()) f.offer_owed = it->get<bool>();
  }
  return f;
}

std::string state_file_text(const UpdateNoticeFile& f) {
  json doc = json::object();  // a sorted map: members come out in ascending key order
  doc["update_check"] = f.enabled;
  if (f.last_attempt) doc["last_attempt"] = *f.last_attempt;
  if (f.newest_seen) doc["last_seen_version"] = to_text(*f.newest_seen);
  if (f.dismissed) doc["dismissed_version"] = to_text(*f.dismissed);
  if (f.last_run) doc["last_run_version"] = to_text(*f.last_run);
  doc["offer_state"] = f.offer_answered ? "answered" : "pending";
  if (f.offer_owed && !f.last_run) doc["offer_owed"] = true;
  return doc.dump();
}

// Returns true when nothing was saved, which includes having no data directory, and false on
// success.
bool write_state_file(const std::optional<fs::path>& data_dir, const UpdateNoticeFile& f) {
  if (!data_dir) return true;
  std::error_code ec;
  fs::create_directories(*data_dir, ec);
  if (ec) return true;
  const fs::path target = *data_dir / STATE_FILE_NAME;
  const fs::path tmp = *data_dir / (std::string(STATE_FILE_NAME) + ".tmp");
  const std::string text = state_file_text(f);

  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  bool ok = fd >= 0;
  if (ok) {
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // empty or partial file.
    ok = write_all(fd, text) && ::fsync(fd) == 0;
    // Close stands first so that it runs even after a failed write; its own error also stops the
    // rename.
    ok = ::close(fd) == 0 && ok;
  }
  // Only the rename replaces the file, so a failure anywhere leaves the old one whole.
  ok = ok && ::rename(tmp.c_str(), target.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return !ok;
}

}  // namespace brindlex::update_notice
