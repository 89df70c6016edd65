#include "update_notice/install_tree.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <vector>

#include "update_notice/check_release.hpp"
#include "update_notice/minisign.hpp"

namespace brindlex::update_notice::install_tree {
namespace {

namespace fs = std::filesystem;
using vantor::unexpected;

InstallError fail(InstallErrc code, std::string detail) { return InstallError{code, std::move(detail)}; }

// Removes what a failed attempt left behind.
struct Cleanup {
  std::optional<fs::path> file;
  std::optional<fs::path> dir;
  ~Cleanup() {
    std::error_code ec;
    if (file) fs::remove(*file, ec);
    if (dir) fs::remove_all(*dir, ec);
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

// Whether a link at `entry` pointing to `target` stays inside the tree, judged on the
// names alone (the tree is new and holds only what we unpacked).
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

vantor::Result<void, InstallError> unpack(int package_fd, const fs::path& into) {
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

  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) return unexpected(fail(InstallErrc::archive, archive_error_string(in.get()) ?: "header"));
    const char* raw_name = archive_entry_pathname(entry);
    std::string name = raw_name ? raw_name : "";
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
    // No set-id or sticky bits, nothing writable by others.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    archive_entry_set_pathname(entry, (into / name).c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
      return unexpected(fail(InstallErrc::io, name));
    if (type == AE_IFREG) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int r = archive_read_data_block(in.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) return unexpected(fail(InstallErrc::archive, name));
        if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
          return unexpected(fail(InstallErrc::io, name));
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return unexpected(fail(InstallErrc::io, name));
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) return unexpected(fail(InstallErrc::io, "finish"));
  return {};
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
  }
  return "io";
}

std::optional<InstallLayout> detect_layout(const fs::path& program) {
  std::error_code ec;
  const fs::path real = fs::canonical(program, ec);
  if (ec) return std::nullopt;
  const fs::path version_dir = real.parent_path().parent_path();
  if (real != version_dir / PROGRAM_IN_TREE) return std::nullopt;
  const fs::path root = version_dir.parent_path();
  const fs::path current = root / "current";
  if (!fs::is_symlink(current, ec) || fs::canonical(current, ec) != version_dir) return std::nullopt;
  struct stat st{};
  if (::stat(root.c_str(), &st) != 0 || st.st_uid != ::geteuid() || ::access(root.c_str(), W_OK) != 0)
    return std::nullopt;
  return InstallLayout{root, version_dir};
}

std::optional<InstallLayout> detect_own_layout() { return detect_layout("/proc/self/exe"); }

vantor::Result<fs::path, InstallError> install_package(const InstallLayout& layout, const UpdaterSettings& settings,
                                                       const Version& installed, const Release& release,
                                                       vantor::ByteView package) {
  Cleanup cleanup;
  // A private file on the install tree's own file system.
  std::string file_template = (layout.root / ".brindlex-package-XXXXXX").string();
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
  ::chmod(tree.c_str(), 0755);
  if (auto r = unpack(fd, tree); !r) return unexpected(r.error());

  struct stat st{};
  if (::lstat((tree / PROGRAM_IN_TREE).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
    return unexpected(fail(InstallErrc::no_program, PROGRAM_IN_TREE));

  // The new tree reaches the disk before the link points at it.
  if (const int dfd = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::syncfs(dfd);
    ::close(dfd);
  }
  const fs::path link_tmp = layout.root / (".current-" + std::to_string(::getpid()));
  ::unlink(link_tmp.c_str());
  if (::symlink(tree.filename().c_str(), link_tmp.c_str()) != 0)
    return unexpected(fail(InstallErrc::io, "create link"));
  if (::rename(link_tmp.c_str(), (layout.root / "current").c_str()) != 0) {
    ::unlink(link_tmp.c_str());
    return unexpected(fail(InstallErrc::io, "switch link"));
  }
  cleanup.dir.reset();  // switched in: it is the installed tree now
  return layout.root / "current" / PROGRAM_IN_TREE;
}

void exec_program(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> all{program.string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
}

}  // namespace brindlex::update_notice::install_tree
