/*
 * Turns start at logon on and off by writing or deleting one desktop entry, and reports whether it
 * is there. entry_path finds the file, entry_text builds its content with the program path quoted
 * by quote_exec_arg, and write puts it in place through a temporary sibling. The file is the only
 * state: read opens it each time, so a change made outside the program is seen on the next call.
 */
#include "desktop/autostart.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "desktop/app_config.hpp"
#include "desktop/app_icon.hpp"
#include "desktop/paths.hpp"
#include "util/unicode.hpp"
#include "util/unique_fd.hpp"

namespace brindlex::desktop::autostart {
namespace {

using vantor::unexpected;

// Far above any entry we write; a larger file is not ours to judge.
constexpr std::size_t MAX_ENTRY_BYTES = 64 * 1024;

std::string entry_file() { return std::string(APP_IDENTIFIER) + ".desktop"; }

using Fd = ::vantor::UniqueFd;

// A write may take only part of the bytes, so the rest is tried again until none is left; an
// interrupted call is simply repeated.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Makes a rename or unlink in the folder last through a power loss. It is best effort: by then the
// change is already visible, so a failure is not reported.
void flush_dir(const std::filesystem::path& dir) {
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd >= 0) ::fsync(d.fd);
}

// "Exec" followed by optional blanks and "=", at the start of a line.
bool is_exec_line(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  if (line.substr(0, 4) != "Exec") return false;
  line.remove_prefix(4);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  // The "=" test keeps longer keys out: "Exec = x" counts, "ExecStart=x" does not.
  return !line.empty() && line.front() == '=';
}

}  // namespace

vantor::Result<std::filesystem::path, Failed> entry_path(const Env& env) {
  auto base = config_home(env);
  if (!base) return unexpected(Failed{});
  return *base / "autostart" / entry_file();
}

// Two layers are undone by the reader, first the string value and then the quoting. For /opt/a$b
// the file holds "/opt/a\\$b": the first layer leaves \$ and the second leaves $. A single
// backslash in the path therefore becomes four.
std::optional<std::string> quote_exec_arg(std::string_view exe) {
  if (exe.empty() || !vantor::unicode::is_valid_utf8(exe)) return std::nullopt;
  std::string out = "\"";
  for (const char c : exe) {
    // Unsigned, so that the bytes of multi-byte UTF-8 characters do not turn negative and fail the
    // control character test.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return std::nullopt;
    switch (c) {
      // A backslash of the quoting is itself escaped for the string value: \\ then \.
      case '"': out += "\\\\\""; break;
      case '`': out += "\\\\`"; break;
      case '$': out += "\\\\$"; break;
      case '\\': out += "\\\\\\\\"; break;
      case '%': out += "%%"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

std::optional<std::string> entry_text(std::string_view exe) {
  auto arg = quote_exec_arg(exe);
  if (!arg) return std::nullopt;
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=brindlex\n"
         "Comment=Start brindlex in the tray at logon\n"
         "Icon=" + std::string(APP_IDENTIFIER) + "\n"
         "Exec=" + *arg + " " + std::string(AUTOSTART_ARG) + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

vantor::Result<bool, Failed> read(const Env& env) {
  auto path = entry_path(env);
  if (!path) return unexpected(path.error());
  Fd f(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) {
    // ENOTDIR means a part of the path is not a folder, so there can be no entry either. Other
    // errors, such as a denied permission, stay failures and do not read as "off".
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return unexpected(Failed{});
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected(Failed{});
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Checked after each chunk, so memory stays bounded. A file of exactly 65536 bytes is still
    // read; one byte more fails, even if an Exec line came earlier.
    if (text.size() > MAX_ENTRY_BYTES) return unexpected(Failed{});
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    // On a last line without a newline, nl is npos and substr takes all that is left.
    const auto line = rest.substr(0, nl);
    if (is_exec_line(line)) return true;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return false;
}

// Turning on checks the text first, then tries the icon, then creates the folder and file. Until
// the rename, an existing entry stays as it was.
vantor::Result<void, Failed> write(const Env& env, bool enabled, const std::filesystem::path& exe) {
  auto path = entry_path(env);
  if (!path) return unexpected(path.error());
  const auto dir = path->parent_path();
  if (!enabled) {
    if (::unlink(path->c_str()) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return {};
      return unexpected(Failed{});
    }
    flush_dir(dir);
    return {};
  }
  // Checked before anything is touched: a path we cannot quote writes nothing.
  auto text = entry_text(exe.string());
  if (!text) return unexpected(Failed{});
  // An entry without its icon still starts the program: a failure here costs only the icon.
  install_app_icon(env);
  if (!make_private_dirs(dir)) return unexpected(Failed{});
  const auto tmp = std::filesystem::path(path->string() + ".tmp");
  // A leftover from an interrupted run has to go first, because O_EXCL below refuses a name that
  // exists.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return unexpected(Failed{});
  {
    Fd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (f.fd < 0) return unexpected(Failed{});
    // The content is flushed before the rename; otherwise a crash could leave the final name on an
    // empty or partial file.
    if (!write_all(f.fd, *text) || ::fsync(f.fd) != 0) {
      ::unlink(tmp.c_str());
      return unexpected(Failed{});
    }
  }
  if (::rename(tmp.c_str(), path->c_str()) != 0) {
    ::unlink(tmp.c_str());
    return unexpected(Failed{});
  }
  flush_dir(dir);
  return {};
}

vantor::Result<std::filesystem::path, Failed> running_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !p.is_absolute()) return unexpected(Failed{});
  return p;
}

}  // namespace brindlex::desktop::autostart
