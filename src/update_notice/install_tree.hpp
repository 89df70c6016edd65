#pragma once
// The Linux install: the program lives in a versioned directory beside a `current`
// link, in a place its user may write:
//
//   <root>/current -> 0.8.6.Xa81Qz      (the link the launcher follows)
//   <root>/0.8.6.Xa81Qz/bin/brindlex
//
// An update package is a .tar.gz of such a version directory's content. It is written
// to a private file under <root>, checked again there (signature, signed version,
// address) before anything is unpacked, unpacked into a new sibling directory, and
// switched in by renaming a fresh link over `current`. Until that rename nothing the
// running program uses has changed, so every failure leaves the old tree as it was.
// After it, the tree `current` pointed at before stays (the way back when the new
// program cannot start) and older version trees are removed.
//
// The package is outside input even after the checks: entries with absolute paths,
// "..", links whose target (followed through the tree's own links) leaves the tree,
// hard links and device files are refused, and so is a package that unpacks to more
// than a bounded size or number of entries.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update_notice/plugin.hpp"
#include "update_notice/settings.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace brindlex::update_notice::install_tree {

inline constexpr const char* PROGRAM_IN_TREE = "bin/brindlex";

// Far above any real release, but a small package can no longer fill the disk.
inline constexpr std::uint64_t UNPACKED_BYTES_MAX = 1ull << 30;  // 1 GiB
inline constexpr std::uint64_t UNPACKED_ENTRIES_MAX = 20'000;
struct UnpackLimits {
  std::uint64_t bytes = UNPACKED_BYTES_MAX;
  std::uint64_t entries = UNPACKED_ENTRIES_MAX;
};

struct InstallLayout {
  std::filesystem::path root;         // holds `current` and the version directories
  std::filesystem::path version_dir;  // the running program's tree
};

// The layout around `program` (the running program's path), or none when it does not
// live in a versioned tree under a `current` link in a directory its user may write.
std::optional<InstallLayout> detect_layout(const std::filesystem::path& program);
// The same for this process.
std::optional<InstallLayout> detect_own_layout();

enum class InstallErrc {
  io,            // writing, reading or switching failed
  signature,     // the package's signature or signed version does not hold
  release,       // the release fails vetting (address, version)
  archive,       // the package is no readable .tar.gz
  unsafe_entry,  // an entry would land outside the tree or is no plain file, folder or link
  no_program,    // the package holds no bin/brindlex
  too_large,     // it unpacks to more bytes or entries than the limits allow
};
struct InstallError {
  InstallErrc code;
  std::string detail;  // the entry or step concerned, for the log
};
const char* to_text(InstallErrc e);

struct Installed {
  std::filesystem::path program;   // the new program, through `current`
  std::filesystem::path tree;      // the new version directory
  std::filesystem::path previous;  // what `current` pointed at before (the link's text)
};

// Installs a package and switches `current` to it.
vantor::Result<Installed, InstallError> install_package(const InstallLayout& layout, const UpdaterSettings& settings,
                                                        const Version& installed, const Release& release,
                                                        vantor::ByteView package, const UnpackLimits& limits = {});

// Points `current` back at the tree it named before the install and removes the new
// tree: for a new program that could not be started.
vantor::Result<void, InstallError> switch_back(const InstallLayout& layout, const Installed& installed);

// A new program is confirmed before the old one ends: it starts as a child, gets the
// single-instance lock and socket of the old one (so no start in between can take
// them) and a pipe, and writes one byte to the pipe once it is up. The variable names
// the descriptors: "lock=3,socket=4,ready=5" (lock and socket only when handed on).
// Nothing else above standard error reaches it.
inline constexpr const char* HANDOVER_VARIABLE = "BRINDLEX_HANDOVER";
inline constexpr int HANDOVER_LOCK_FD = 3;
inline constexpr int HANDOVER_SOCKET_FD = 4;
inline constexpr int HANDOVER_READY_FD = 5;
// Far above a real start, even on a loaded machine; below it the person waits for
// the window of one version or the other.
inline constexpr std::chrono::seconds NEW_PROGRAM_START_BOUND{60};

struct Handover {
  int lock_fd = -1;    // -1: not handed on
  int socket_fd = -1;
};
// What the new program reads of the variable; none when it is absent or unreadable.
struct HandedOver {
  int lock_fd = -1;
  int socket_fd = -1;
  int ready_fd = -1;
};
std::optional<HandedOver> parse_handover(std::string_view text);

// Starts `program` (no arguments) with `handover` and waits until it reports that it
// is up: its pid then, and it keeps running. When it exits first, closes the pipe or
// stays silent past `bound`, it is ended (with its process group) and the reason
// comes back.
vantor::Result<pid_t, std::string> start_and_confirm(const std::filesystem::path& program, const Handover& handover,
                                                     std::chrono::milliseconds bound);

}  // namespace brindlex::update_notice::install_tree
