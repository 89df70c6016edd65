#include "update_notice/install_tree.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <signal.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "update_notice/check_release.hpp"
#include "update_notice/minisign.hpp"
#include "update_notice/version.hpp"
#include "util/log.hpp"
#include "util/unique_fd.hpp"

namespace brindlex::update_notice::install_tree {
namespace {

namespace fs = std::filesystem;
using vantor::unexpected;

constexpr std::string_view LOG = "brindlex_desktop::update_notice::apply";
constexpr const char* PACKAGE_FILE_PREFIX = ".brindlex-package-";

InstallError fail(InstallErrc code, std::string detail) { return InstallError{code, std::move(detail)}; }

// Removes what a failed attempt left behind.
struct Cleanup {
  std::optional<fs::path> file;
  std::optional<fs::path> dir;
  std::optional<fs::path> mark;  // the trial mark naming `dir`
  ~Cleanup() {
    std::error_code ec;
    if (file) fs::remove(*file, ec);
    if (dir) fs::remove_all(*dir, ec);
    if (mark) fs::remove(*mark, ec);
  }
};

bool write_all(int fd, vantor::ByteView data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<vantor::Bytes> read_back(int fd) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
  vantor::Bytes out;
  std::uint8_t buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.insert(out.end(), buf, buf + n);
  }
}

// A relative path of plain names: no "", ".", ".." or absolute start.
bool safe_relative(const std::string& path) {
  if (path.empty() || path[0] == '/') return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") return false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return true;
}

// A first look at a link's entry, on the names alone: an absolute target, or one whose
// ".." climbs above the top, is refused before anything is written. Links already in
// the tree can still make a harmless-looking name lead out (`a -> .`, `b -> a/..`);
// links_stay_inside() judges the finished tree.
bool link_stays_inside(const std::string& entry, const std::string& target) {
  if (target.empty() || target[0] == '/') return false;
  int depth = 0;
  const fs::path parent = fs::path(entry).parent_path();
  for (const auto& part : parent) {
    if (part == "." || part.empty()) continue;
    ++depth;
  }
  for (const auto& part : fs::path(target)) {
    if (part == "." || part.empty()) continue;
    if (part == "..") {
      if (--depth < 0) return false;
    } else {
      ++depth;
    }
  }
  return true;
}

std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string::npos ? path.size() : slash;
    if (end > start) parts.push_back(path.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// As many links as the kernel follows in one lookup.
constexpr int LINK_FOLLOWS_MAX = 40;

// Resolves the link at `link` (relative to `tree`) the way a lookup would, following
// the tree's own links, and says whether it stays inside the tree. A name that does
// not exist is taken as a plain name, so a dangling target is judged by its text.
// Circles are refused: they lead nowhere a release needs.
bool resolves_inside(const fs::path& tree, const fs::path& link) {
  std::vector<std::string> at = split_path(link.parent_path().string());
  std::vector<std::string> todo;  // still to walk, last component first
  auto push_target = [&](const fs::path& where) {
    std::error_code ec;
    const std::string target = fs::read_symlink(where, ec).string();
    if (ec || target.empty() || target[0] == '/') return false;
    auto parts = split_path(target);
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
    return true;
  };
  if (!push_target(tree / link)) return false;
  int follows = 0;
  while (!todo.empty()) {
    const std::string part = std::move(todo.back());
    todo.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    at.push_back(part);
    fs::path here = tree;
    for (const auto& name : at) here /= name;
    struct stat st{};
    if (::lstat(here.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    if (++follows > LINK_FOLLOWS_MAX) return false;
    at.pop_back();
    if (!push_target(here)) return false;
  }
  return true;
}

// Every link of the unpacked tree, judged once the whole tree exists: a link made
// later can change where an earlier one leads.
vantor::Result<void, InstallError> links_stay_inside(const fs::path& tree) {
  std::error_code ec;
  fs::recursive_directory_iterator it(tree, ec), end;
  if (ec) return unexpected(fail(InstallErrc::io, "walk tree"));
  for (; it != end; it.increment(ec)) {
    if (ec) return unexpected(fail(InstallErrc::io, "walk tree"));
    if (!it->is_symlink(ec)) continue;
    const fs::path rel = it->path().lexically_relative(tree);
    if (!resolves_inside(tree, rel)) return unexpected(fail(InstallErrc::unsafe_entry, rel.string()));
  }
  if (ec) return unexpected(fail(InstallErrc::io, "walk tree"));
  return {};
}

vantor::Result<void, InstallError> unpack(int package_fd, const fs::path& into, const UnpackLimits& limits) {
  if (::lseek(package_fd, 0, SEEK_SET) != 0) return unexpected(fail(InstallErrc::io, "rewind package"));
  std::unique_ptr<archive, decltype(&archive_read_free)> in(archive_read_new(), &archive_read_free);
  std::unique_ptr<archive, decltype(&archive_write_free)> out(archive_write_disk_new(), &archive_write_free);
  if (!in || !out) return unexpected(fail(InstallErrc::io, "archive objects"));
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // Our own checks come first; these are libarchive's second line. (Absolute paths are
  // refused above: the names handed to the writer are absolute by design.)
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_fd(in.get(), package_fd, 1 << 16) != ARCHIVE_OK)
    return unexpected(fail(InstallErrc::archive, archive_error_string(in.get()) ?: "open"));

  std::uint64_t entries = 0;
  std::uint64_t written = 0;  // file bytes, holes of sparse files included
  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) return unexpected(fail(InstallErrc::archive, archive_error_string(in.get()) ?: "header"));
    const char* raw_name = archive_entry_pathname(entry);
    std::string name = raw_name ? raw_name : "";
    if (++entries > limits.entries) return unexpected(fail(InstallErrc::too_large, "entries"));
    while (name.starts_with("./")) name.erase(0, 2);
    if (name.empty() || name == ".") continue;  // the tree's own top
    if (!safe_relative(name)) return unexpected(fail(InstallErrc::unsafe_entry, name));
    if (archive_entry_hardlink(entry)) return unexpected(fail(InstallErrc::unsafe_entry, name));
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !link_stays_inside(name, target)) return unexpected(fail(InstallErrc::unsafe_entry, name));
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return unexpected(fail(InstallErrc::unsafe_entry, name));
    }
    // A declared size past what is left is refused before a byte of it is written.
    const la_int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    if (type == AE_IFREG && (declared < 0 || static_cast<std::uint64_t>(declared) > limits.bytes - written))
      return unexpected(fail(InstallErrc::too_large, name));
    // No set-id or sticky bits, nothing writable by others.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    archive_entry_set_pathname(entry, (into / name).c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
      return unexpected(fail(InstallErrc::io, name));
    if (type == AE_IFREG) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      std::uint64_t file_end = static_cast<std::uint64_t>(declared);
      for (;;) {
        const int r = archive_read_data_block(in.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) return unexpected(fail(InstallErrc::archive, name));
        // The data, not only the header, is held to the limit.
        if (offset < 0 || static_cast<std::uint64_t>(offset) > limits.bytes - written ||
            size > limits.bytes - written - static_cast<std::uint64_t>(offset))
          return unexpected(fail(InstallErrc::too_large, name));
        file_end = std::max<std::uint64_t>(file_end, static_cast<std::uint64_t>(offset) + size);
        if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
          return unexpected(fail(InstallErrc::io, name));
      }
      written += file_end;
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return unexpected(fail(InstallErrc::io, name));
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) return unexpected(fail(InstallErrc::io, "finish"));
  return links_stay_inside(into);
}

// Renames a fresh link to `target` over <root>/current.
bool point_current(const fs::path& root, const fs::path& target) {
  const fs::path link_tmp = root / (".current-" + std::to_string(::getpid()));
  ::unlink(link_tmp.c_str());
  if (::symlink(target.c_str(), link_tmp.c_str()) != 0) return false;
  if (::rename(link_tmp.c_str(), (root / "current").c_str()) != 0) {
    ::unlink(link_tmp.c_str());
    return false;
  }
  return true;
}

// A version tree's name: a version text, alone or followed by "." and more.
bool is_version_tree_name(const std::string& name) {
  std::size_t dot = std::string::npos;
  for (int dots = 0; dots < 3; ++dots) {
    dot = name.find('.', dot + 1);
    if (dot == std::string::npos) return parse_version(name).has_value();
  }
  return dot + 1 < name.size() && parse_version(std::string_view(name).substr(0, dot)).has_value();
}

fs::path record_path(const fs::path& root) { return root / FIRST_RUN_RECORD; }

// A small file put in place whole: a temporary sibling, flushed, renamed.
bool write_whole(const fs::path& path, const std::string& text) {
  const fs::path tmp = path.string() + ".tmp";
  vantor::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.fd < 0) return false;
  const vantor::ByteView bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (!write_all(fd.fd, bytes) || ::fsync(fd.fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

std::optional<std::string> read_small(const fs::path& path) {
  vantor::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.fd < 0) return std::nullopt;
  std::string out;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > 4096) return std::nullopt;
  }
}

bool write_first_run(const fs::path& root, const FirstRun& r) {
  return write_whole(record_path(root), r.tree + "\n" + r.previous + "\n" + r.version + "\n");
}

// A plain name in the root: no slash, not "." or "..".
bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

fs::path trial_path(const fs::path& root) { return root / TRIAL_RECORD; }

// The tree the trial mark names, when it names one that could be ours.
std::optional<std::string> read_trial(const fs::path& root) {
  auto text = read_small(trial_path(root));
  if (!text || text->empty() || text->back() != '\n') return std::nullopt;
  text->pop_back();
  if (!plain_name(*text) || !is_version_tree_name(*text)) return std::nullopt;
  return text;
}

// Removes the trial mark when it names `tree`.
void drop_trial(const fs::path& root, const std::string& tree) {
  std::error_code ec;
  if (read_trial(root) == tree) fs::remove(trial_path(root), ec);
}

// Removes the version trees under `root` other than those in `keep`. Only real
// directories named like a version tree are touched; whatever else lives there stays.
void remove_old_trees(const fs::path& root, std::vector<std::string> keep) {
  // A tree on trial is not old: the old version may end its own first run meanwhile.
  if (auto trial = read_trial(root)) keep.push_back(*trial);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root, ec)) {
    const std::string name = e.path().filename().string();
    std::error_code type_ec;
    if (!is_version_tree_name(name) || e.is_symlink(type_ec) || !e.is_directory(type_ec)) continue;
    if (std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
    std::error_code rm_ec;
    fs::remove_all(e.path(), rm_ec);
    if (rm_ec) {
      vantor::log::warn(LOG, "an old version could not be removed", {{"tree", name}, {"error", rm_ec.message()}});
    } else {
      vantor::log::info(LOG, "old version removed", {{"tree", name}});
    }
  }
}



// The tree a program path lives in, when it is <tree>/bin/brindlex.
std::optional<fs::path> tree_of(const fs::path& program) {
  std::error_code ec;
  const fs::path real = fs::canonical(program, ec);
  if (ec) return std::nullopt;
  const fs::path tree = real.parent_path().parent_path();
  if (real != tree / PROGRAM_IN_TREE) return std::nullopt;
  return tree;
}

bool runnable(const fs::path& program) {
  struct stat st{};
  return ::stat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}
}  // namespace

const char* to_text(InstallErrc e) {
  switch (e) {
    case InstallErrc::io: return "io";
    case InstallErrc::signature: return "signature";
    case InstallErrc::release: return "release";
    case InstallErrc::archive: return "archive";
    case InstallErrc::unsafe_entry: return "unsafe entry";
    case InstallErrc::no_program: return "no program";
    case InstallErrc::too_large: return "too large";
  }
  return "io";
}

std::optional<InstallLayout> detect_layout(const fs::path& program, bool on_trial) {
  std::error_code ec;
  const auto tree = tree_of(program);
  if (!tree) return std::nullopt;
  const fs::path version_dir = *tree;
  const fs::path root = version_dir.parent_path();
  const fs::path current = root / "current";
  if (!fs::is_symlink(current, ec)) return std::nullopt;
  if (!on_trial && fs::canonical(current, ec) != version_dir) return std::nullopt;
  struct stat st{};
  if (::stat(root.c_str(), &st) != 0 || st.st_uid != ::geteuid() || ::access(root.c_str(), W_OK) != 0)
    return std::nullopt;
  return InstallLayout{root, version_dir};
}

std::optional<InstallLayout> detect_own_layout() { return detect_layout("/proc/self/exe"); }

vantor::Result<Installed, InstallError> install_package(const InstallLayout& layout, const UpdaterSettings& settings,
                                                        const Version& installed, const Release& release,
                                                        vantor::ByteView package, const UnpackLimits& limits) {
  Cleanup cleanup;
  // A private file on the install tree's own file system.
  std::string file_template = (layout.root / (std::string(PACKAGE_FILE_PREFIX) + "XXXXXX")).string();
  const int fd = ::mkostemp(file_template.data(), O_CLOEXEC);
  if (fd < 0) return unexpected(fail(InstallErrc::io, "create package file"));
  cleanup.file = file_template;
  struct CloseFd {
    int fd;
    ~CloseFd() { ::close(fd); }
  } close_fd{fd};
  ::fchmod(fd, 0600);
  if (!write_all(fd, package) || ::fsync(fd) != 0) return unexpected(fail(InstallErrc::io, "write package file"));

  // What gets unpacked is what is checked: the bytes read back from the file.
  auto on_disk = read_back(fd);
  if (!on_disk) return unexpected(fail(InstallErrc::io, "read package file"));
  if (auto v = minisign::verify_release(settings.public_key, release.signature, *on_disk, release.version); !v)
    return unexpected(fail(InstallErrc::signature, minisign::to_text(v.error())));
  auto vetted = apply::check_release(release.signature, release.version, release.url, installed, 0,
                                     settings.manifest_url);
  if (!vetted) return unexpected(fail(InstallErrc::release, apply::to_text(vetted.error())));
  on_disk.reset();

  std::string dir_template = (layout.root / (to_text(*vetted) + ".XXXXXX")).string();
  if (!::mkdtemp(dir_template.data())) return unexpected(fail(InstallErrc::io, "create version directory"));
  const fs::path tree = dir_template;
  cleanup.dir = tree;
  if (!write_whole(trial_path(layout.root), tree.filename().string() + "\n"))
    return unexpected(fail(InstallErrc::io, "write trial mark"));
  cleanup.mark = trial_path(layout.root);
  ::chmod(tree.c_str(), 0755);
  if (auto r = unpack(fd, tree, limits); !r) return unexpected(r.error());

  struct stat st{};
  if (::lstat((tree / PROGRAM_IN_TREE).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
    return unexpected(fail(InstallErrc::no_program, PROGRAM_IN_TREE));

  // The new tree reaches the disk before the link can point at it.
  if (const int dfd = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::syncfs(dfd);
    ::close(dfd);
  }
  std::error_code ec;
  const fs::path previous = fs::read_symlink(layout.root / "current", ec);
  if (ec) return unexpected(fail(InstallErrc::io, "read link"));
  cleanup.dir.reset();  // the caller's now: switched in, or removed by switch_back
  cleanup.mark.reset();
  return Installed{tree / PROGRAM_IN_TREE, tree, previous, to_text(*vetted)};
}

vantor::Result<void, InstallError> switch_in(const InstallLayout& layout, const Installed& installed) {
  // `current` must never name a folder that is not there: nothing could repair that.
  std::error_code ec;
  const fs::path tree = fs::canonical(installed.tree, ec);
  if (ec || tree_of(installed.program) != tree || !runnable(installed.program))
    return unexpected(fail(InstallErrc::io, "new tree missing"));
  const FirstRun record{installed.tree.filename().string(), installed.previous.string(), installed.version};
  if (!write_first_run(layout.root, record)) return unexpected(fail(InstallErrc::io, "write first-run record"));
  if (!point_current(layout.root, installed.tree.filename())) return unexpected(fail(InstallErrc::io, "switch link"));
  drop_trial(layout.root, installed.tree.filename().string());  // the first-run record names it now
  return {};
}

vantor::Result<void, InstallError> switch_back(const InstallLayout& layout, const Installed& installed) {
  std::error_code ec;
  if (fs::read_symlink(layout.root / "current", ec) != installed.previous &&
      !point_current(layout.root, installed.previous))
    return unexpected(fail(InstallErrc::io, "switch link back"));
  if (auto record = read_first_run(layout.root); record && record->tree == installed.tree.filename().string())
    fs::remove(layout.root / FIRST_RUN_RECORD, ec);
  fs::remove_all(installed.tree, ec);
  if (ec) return unexpected(fail(InstallErrc::io, "remove new tree"));
  drop_trial(layout.root, installed.tree.filename().string());
  return {};
}

std::optional<HandedOver> parse_handover(std::string_view text) {
  HandedOver out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view name = item.substr(0, eq), value = item.substr(eq + 1);
    int fd = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), fd);
    if (ec != std::errc{} || end != value.data() + value.size() || fd < 3) return std::nullopt;
    if (name == "lock") out.lock_fd = fd;
    else if (name == "socket") out.socket_fd = fd;
    else if (name == "ready") out.ready_fd = fd;
    else if (name == "go") out.go_fd = fd;
    else return std::nullopt;
  }
  if (out.ready_fd < 0) return std::nullopt;
  return out;
}

namespace {

// A pipe's end open for `mode` (O_RDONLY or O_WRONLY).
bool pipe_end(int fd, int mode) {
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return false;
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) == mode;
}

// The parent is a process of this user: the pipes came from a version of ours, not
// from whatever started this one with a stray variable.
bool parent_is_own() {
  const pid_t parent = ::getppid();
  if (parent <= 1) return false;
  auto status = read_small("/proc/" + std::to_string(parent) + "/status");
  if (!status) return false;
  const auto at = status->find("\nUid:");
  if (at == std::string::npos) return false;
  unsigned long uid = 0;
  const char* from = status->data() + at + 5;
  while (*from == '\t' || *from == ' ') ++from;
  const auto [end, ec] = std::from_chars(from, status->data() + status->size(), uid);
  return ec == std::errc{} && end != from && uid == ::getuid();
}

}  // namespace

std::optional<HandedOver> take_handover() {
  const char* text = std::getenv(HANDOVER_VARIABLE);
  if (!text) return std::nullopt;
  auto handed = parse_handover(text);
  ::unsetenv(HANDOVER_VARIABLE);  // its own children must not see it
  if (!handed) return std::nullopt;
  // The old version places each descriptor in its own slot, and nothing else.
  const bool slots = handed->ready_fd == HANDOVER_READY_FD &&
                     (handed->go_fd < 0 || handed->go_fd == HANDOVER_GO_FD) &&
                     (handed->lock_fd < 0 || handed->lock_fd == HANDOVER_LOCK_FD) &&
                     (handed->socket_fd < 0 || handed->socket_fd == HANDOVER_SOCKET_FD);
  if (!slots || !pipe_end(handed->ready_fd, O_WRONLY) || (handed->go_fd >= 0 && !pipe_end(handed->go_fd, O_RDONLY)) ||
      !parent_is_own()) {
    vantor::log::warn(LOG, "a hand-over without its pipes was ignored");
    return std::nullopt;
  }
  for (int fd : {handed->ready_fd, handed->go_fd})
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return handed;
}

bool write_handover_byte(int fd, char byte) {
  sigset_t pipe_sig, old;
  sigemptyset(&pipe_sig);
  sigaddset(&pipe_sig, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_sig, &old);
  ssize_t n;
  do n = ::write(fd, &byte, 1);
  while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EPIPE) {
    const timespec none{0, 0};
    while (::sigtimedwait(&pipe_sig, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return n == 1;
}

TrialAbort::TrialAbort() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
TrialAbort::~TrialAbort() {
  if (fd_ >= 0) ::close(fd_);
}
void TrialAbort::trip() const {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
}
bool TrialAbort::tripped() const {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

namespace {

// A copy at 10 or above, so that placing the copies at 3 to 6 in the child never
// overwrites a source still to be placed.
int high_copy(int fd) { return fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 10); }

std::string exit_text(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
  return "ended";
}

constexpr int READ_SILENT = -1;
constexpr int READ_ABORTED = -2;

// One byte from `fd` within `bound`: the byte, 0 at the end of the pipe, READ_SILENT on
// silence, READ_ABORTED once `abort` is tripped.
int read_byte(int fd, std::chrono::milliseconds bound, const TrialAbort* abort) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    if (left.count() <= 0) return READ_SILENT;
    pollfd p[2] = {{fd, POLLIN, 0}, {abort ? abort->fd() : -1, POLLIN, 0}};
    const int n = ::poll(p, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    if (p[1].revents & POLLIN) return READ_ABORTED;
    if (!p[0].revents) continue;
    unsigned char byte = 0;
    const ssize_t got = ::read(fd, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got == 1) return byte == 0 ? 256 : byte;  // 0 is a byte too, and no valid one
    return 0;
  }
}

}  // namespace

vantor::Result<pid_t, NotConfirmed> start_and_confirm(const fs::path& program, const Handover& handover,
                                                      const TrialTimes& times,
                                                      const std::function<bool()>& switch_in,
                                                      const TrialHooks& hooks) {
  if (hooks.abort && hooks.abort->tripped()) return unexpected(std::string("the old version is quitting"));
  int ready_fds[2], go_fds[2], exec_fds[2];
  if (::pipe2(ready_fds, O_CLOEXEC) != 0) return unexpected(std::string("no pipe: ") + std::strerror(errno));
  vantor::UniqueFd ready_read(ready_fds[0]), ready_write(ready_fds[1]);
  if (::pipe2(go_fds, O_CLOEXEC) != 0) return unexpected(std::string("no pipe: ") + std::strerror(errno));
  vantor::UniqueFd go_read(go_fds[0]), go_write(go_fds[1]);
  // Tells an exec that failed from a program that ended: closed by a successful exec.
  if (::pipe2(exec_fds, O_CLOEXEC) != 0) return unexpected(std::string("no pipe: ") + std::strerror(errno));
  vantor::UniqueFd exec_read(exec_fds[0]), exec_write(exec_fds[1]);
  vantor::UniqueFd lock(high_copy(handover.lock_fd)), socket(high_copy(handover.socket_fd)),
      ready(high_copy(ready_write.fd)), go(high_copy(go_read.fd)), exec_err(high_copy(exec_write.fd));
  if ((handover.lock_fd >= 0 && lock.fd < 0) || (handover.socket_fd >= 0 && socket.fd < 0) || ready.fd < 0 ||
      go.fd < 0 || exec_err.fd < 0)
    return unexpected(std::string("cannot pass descriptors: ") + std::strerror(errno));

  std::string handed = "ready=" + std::to_string(HANDOVER_READY_FD) + ",go=" + std::to_string(HANDOVER_GO_FD);
  if (lock.fd >= 0) handed += ",lock=" + std::to_string(HANDOVER_LOCK_FD);
  if (socket.fd >= 0) handed += ",socket=" + std::to_string(HANDOVER_SOCKET_FD);
  std::vector<std::string> env_text;
  const std::string prefix = std::string(HANDOVER_VARIABLE) + "=";
  for (char** e = environ; e && *e; ++e)
    if (!std::string_view(*e).starts_with(prefix)) env_text.emplace_back(*e);
  env_text.push_back(prefix + handed);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  const pid_t parent = ::getpid();

  // fork, not posix_spawn: the child must be bound to this process's end before it
  // runs a single instruction of the new program. Only async-signal-safe calls below.
  const pid_t pid = ::fork();
  if (pid < 0) return unexpected(std::string("cannot start: ") + std::strerror(errno));
  if (pid == 0) {
    // Until it watches "go" itself, a child on trial ends with the old program: it must
    // never keep the instance's lock and socket on its own. The setting belongs to this
    // thread, which becomes the new program's main thread: only that one can clear it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);  // its own group: a failed start is ended whole
    auto place = [&](int from, int slot) {
      // A slot not handed on is emptied: whatever this process had there stays here.
      if (from >= 0) return ::dup2(from, slot) == slot;
      ::close(slot);
      return true;
    };
    if (!place(lock.fd, HANDOVER_LOCK_FD) || !place(socket.fd, HANDOVER_SOCKET_FD) ||
        !place(ready.fd, HANDOVER_READY_FD) || !place(go.fd, HANDOVER_GO_FD))
      ::_exit(127);
    // The error pipe right above, close-on-exec; everything else goes.
    if (::dup3(exec_err.fd, HANDOVER_GO_FD + 1, O_CLOEXEC) != HANDOVER_GO_FD + 1) ::_exit(127);
    ::close_range(HANDOVER_GO_FD + 2, ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    ::execve(path.c_str(), argv, envp.data());
    const int err = errno;
    [[maybe_unused]] const ssize_t n = ::write(HANDOVER_GO_FD + 1, &err, sizeof err);
    ::_exit(127);
  }
  // Only the child holds the child's ends now: they close when it ends.
  for (auto* fd : {&ready_write, &ready, &go_read, &go, &exec_write, &exec_err, &lock, &socket})
    *fd = vantor::UniqueFd{};

  auto end_child = [&](std::string why) -> vantor::Result<pid_t, NotConfirmed> {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    int err = 0;
    ssize_t n;
    do n = ::read(exec_read.fd, &err, sizeof err);
    while (n < 0 && errno == EINTR);
    if (n == sizeof err) return unexpected(std::string(std::strerror(err)));
    return unexpected(why.empty() ? exit_text(status) : why);
  };

  // It quits in order and is not let go: "go" closes without the byte, which it reads
  // as the answer, and its quit is waited for. Past the bound it is ended; the person
  // still asked brindlex to quit.
  auto quit_in_order = [&]() -> vantor::Result<pid_t, NotConfirmed> {
    go_write = vantor::UniqueFd{};
    const auto give_up = std::chrono::steady_clock::now() + times.quit;
    int status = 0;
    pid_t got = 0;
    while ((got = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::kill(-pid, SIGKILL);  // what its group left behind
    if (got == pid) return unexpected(NotConfirmed{"quit in order: " + exit_text(status), TrialEnd::quit});
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return unexpected(NotConfirmed{"quit, and was ended after " + std::to_string(times.quit.count()) + " ms",
                                   TrialEnd::quit});
  };

  const std::string quitting = "ended: the old version is quitting";
  const int up = read_byte(ready_read.fd, times.up_bound, hooks.abort);
  if (up == READ_ABORTED) return end_child(quitting);
  if (up < 0) return end_child("did not report within " + std::to_string(times.up_bound.count()) + " ms");
  if (up == HANDOVER_QUIT) return quit_in_order();
  if (up == HANDOVER_NO_ENGINE) return end_child("its engine could not start");
  if (up != HANDOVER_UP) return end_child("");
  if (hooks.on_up) hooks.on_up();
  // Up: it must stay so for a while, still watched.
  const int early = read_byte(ready_read.fd, times.settle, hooks.abort);
  if (early == READ_ABORTED) return end_child(quitting);
  if (early == HANDOVER_QUIT) return quit_in_order();
  if (early == 0) {
    auto why = end_child("");
    return unexpected("ended after it was up: " + why.error().why);
  }
  if (early > 0) return end_child("wrote out of turn");
  if (switch_in && !switch_in()) return end_child("could not be switched in");
  // Let go, it is confirmed: a quit from here on waits the few seconds it takes over.
  if (!write_handover_byte(go_write.fd, HANDOVER_GO)) {
    auto why = end_child("");
    return unexpected("ended after it was up: " + why.error().why);
  }
  // A quit it wrote as "go" went out: it takes over all the same.
  const auto take_over_by = std::chrono::steady_clock::now() + times.take_over;
  int taken = HANDOVER_QUIT;
  while (taken == HANDOVER_QUIT) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(take_over_by - std::chrono::steady_clock::now());
    taken = read_byte(ready_read.fd, left, nullptr);
  }
  if (taken != HANDOVER_TAKEN) {
    auto why = end_child(taken < 0 ? "did not take over" : "");
    return unexpected("ended after it was up: " + why.error().why);
  }
  return pid;
}

void first_run_ended_well(const fs::path& program) {
  const auto layout = detect_layout(program);
  if (!layout) return;
  auto record = read_first_run(layout->root);
  const std::string own = layout->version_dir.filename().string();
  if (!record || record->tree != own) return;
  std::error_code ec;
  fs::remove(record_path(layout->root), ec);
  vantor::log::info(LOG, "the new version's first run ended well", {{"version", record->version}});
  remove_old_trees(layout->root, {own, fs::path(record->previous).filename().string()});
}

void sweep_killed_trials(const fs::path& program) {
  const auto tree = tree_of(program);
  if (!tree) return;
  const fs::path root = tree->parent_path();
  std::error_code ec;
  if (auto trial = read_trial(root)) {
    // Nobody else holds the instance, so no trial runs: this one was killed.
    const fs::path current = fs::read_symlink(root / "current", ec);
    if (current != *trial) {
      fs::remove_all(root / *trial, ec);
      vantor::log::info(LOG, "a killed trial's tree was removed", {{"tree", *trial}});
      // The version that ran it was still in its own first run: it went with the trial
      // it had started, which is no early end of that run.
      if (auto record = read_first_run(root); record && record->tree == current.string()) {
        fs::remove(record_path(root), ec);
        vantor::log::info(LOG, "the first run ended with the next version's trial", {{"version", record->version}});
      }
    }
    fs::remove(trial_path(root), ec);
  } else if (fs::exists(trial_path(root), ec)) {
    fs::remove(trial_path(root), ec);
  }
  for (const auto& e : fs::directory_iterator(root, ec)) {
    const std::string name = e.path().filename().string();
    std::error_code type_ec;
    if (name.starts_with(PACKAGE_FILE_PREFIX) && e.is_regular_file(type_ec) && !e.is_symlink(type_ec))
      fs::remove(e.path(), type_ec);
  }
}

std::optional<FirstRun> read_first_run(const fs::path& root) {
  auto text = read_small(record_path(root));
  if (!text) return std::nullopt;
  FirstRun r;
  std::string* fields[] = {&r.tree, &r.previous, &r.version};
  std::size_t at = 0;
  for (auto* f : fields) {
    const auto nl = text->find('\n', at);
    if (nl == std::string::npos) return std::nullopt;
    *f = text->substr(at, nl - at);
    at = nl + 1;
  }
  if (at != text->size() || !plain_name(r.tree) || !is_version_tree_name(r.tree) || !plain_name(r.previous) ||
      r.previous == r.tree || !parse_version(r.version))
    return std::nullopt;
  return r;
}

std::optional<fs::path> recover_first_run(const fs::path& program) {
  const auto tree = tree_of(program);
  if (!tree) return std::nullopt;
  const fs::path root = tree->parent_path();
  std::error_code ec;
  if (!fs::exists(record_path(root), ec)) return std::nullopt;
  auto record = read_first_run(root);
  if (!record) {
    vantor::log::warn(LOG, "an unreadable first-run record was removed");
    fs::remove(record_path(root), ec);
    return std::nullopt;
  }
  const fs::path back = root / record->previous / PROGRAM_IN_TREE;
  if (!runnable(back)) {
    vantor::log::warn(LOG, "the new version's first run ended early, and no previous version is left",
                      {{"version", record->version}});
    fs::remove(record_path(root), ec);
    return std::nullopt;
  }
  vantor::log::warn(LOG, "the new version's first run ended early; the previous version runs again",
                    {{"version", record->version}});
  if (fs::read_symlink(root / "current", ec) != record->previous && !point_current(root, record->previous)) {
    vantor::log::warn(LOG, "the previous version could not be put back");
    return std::nullopt;
  }
  write_whole(root / FIRST_RUN_FAILED_NOTE, record->version + "\n");
  fs::remove(record_path(root), ec);
  const bool failed_is_own = tree->filename().string() == record->tree;
  fs::remove_all(root / record->tree, ec);
  if (failed_is_own) return back;
  return std::nullopt;
}

std::optional<std::string> take_failed_note(const fs::path& root) {
  const fs::path note = root / FIRST_RUN_FAILED_NOTE;
  auto text = read_small(note);
  if (!text) return std::nullopt;
  std::error_code ec;
  fs::remove(note, ec);
  if (text->empty() || text->back() != '\n') return std::nullopt;
  text->pop_back();
  if (!parse_version(*text)) return std::nullopt;
  return text;
}

}  // namespace brindlex::update_notice::install_tree
