#pragma once
// The Linux install: the program lives in a versioned directory beside a `current`
// link, in a place its user may write:
//
//   <root>/current -> 0.8.6.Xa81Qz      (the link the launcher follows)
//   <root>/0.8.6.Xa81Qz/bin/brindlex
//
// An update package is a .tar.gz of such a version directory's content. It is written
// to a private file under <root>, checked again there (signature, signed version,
// address) before anything is unpacked, and unpacked into a new sibling directory.
// `current` is left alone until the new program, started from its own tree, has been
// up for a while under the old one's watch; only then is a fresh link renamed over it.
// The new version's first run is still a trial: a record beside `current` names the
// tree to go back to, and a start that finds the record with nobody running goes back
// (below). Older trees are removed once the first run ended well.
//
// The package is outside input even after the checks: entries with absolute paths,
// "..", links whose target (followed through the tree's own links) leaves the tree,
// hard links and device files are refused, and so is a package that unpacks to more
// than a bounded size or number of entries.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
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
// `on_trial`: a new version started by the old one, before `current` names its tree.
std::optional<InstallLayout> detect_layout(const std::filesystem::path& program, bool on_trial = false);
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
  std::filesystem::path program;   // the new program, in its own tree
  std::filesystem::path tree;      // the new version directory
  std::filesystem::path previous;  // what `current` points at (the link's text)
  std::string version;             // the new version's text
};

// Unpacks a package into a new tree beside the running one; `current` stays.
vantor::Result<Installed, InstallError> install_package(const InstallLayout& layout, const UpdaterSettings& settings,
                                                        const Version& installed, const Release& release,
                                                        vantor::ByteView package, const UnpackLimits& limits = {});

// A tree unpacked for a trial is named here until `current` names it or it is gone:
// removing old trees spares it, and a start that holds the instance takes it for a
// killed trial's and removes it.
inline constexpr const char* TRIAL_RECORD = ".trial";

// The new version has passed the old one's watch: writes the first-run record, then
// points `current` at the new tree. A tree that is no longer there is refused.
vantor::Result<void, InstallError> switch_in(const InstallLayout& layout, const Installed& installed);

// For a new program that did not come up or did not stay up: `current` back at the
// tree it named before, the record and the new tree gone.
vantor::Result<void, InstallError> switch_back(const InstallLayout& layout, const Installed& installed);

// A new program is confirmed before the old one ends: it starts as a child, gets the
// single-instance lock and socket of the old one (so no start in between can take
// them) and two pipes. It writes 1 to "ready" once it is up (engine and window or
// tray); the old one watches it for a settling time, switches `current` to it and
// writes 1 to "go"; the child answers 2 on "ready", and the old one ends. Until the
// child watches "go" itself it is killed when the old one ends (the parent-death
// signal, set on the thread that runs exec); from then on it gives up when "go" closes
// without the byte. The variable names the descriptors: "ready=5,go=6,lock=3,socket=4"
// (lock and socket only when handed on). Nothing else above standard error reaches it.
//
// Before it is let go, the child may also write 3 (it quits in order: the person quit
// it, or the session ends) or 4 (its engine cannot start). On 3 the old one closes
// "go" without the byte and waits for the child's end: brindlex quits, and the old
// version stays. A 3 that crosses "go" changes nothing: the child still takes over,
// and its orderly quit ends its first run well.
inline constexpr const char* HANDOVER_VARIABLE = "BRINDLEX_HANDOVER";
inline constexpr int HANDOVER_LOCK_FD = 3;
inline constexpr int HANDOVER_SOCKET_FD = 4;
inline constexpr int HANDOVER_READY_FD = 5;
inline constexpr int HANDOVER_GO_FD = 6;
inline constexpr char HANDOVER_UP = 1;         // child: up
inline constexpr char HANDOVER_GO = 1;         // old one: confirmed, `current` is yours
inline constexpr char HANDOVER_TAKEN = 2;      // child: no longer bound to the old one
inline constexpr char HANDOVER_QUIT = 3;       // child: quits in order, not let go yet
inline constexpr char HANDOVER_NO_ENGINE = 4;  // child: its engine could not start
// Far above a real start, even on a loaded machine; below it the person waits for
// the window of one version or the other.
inline constexpr std::chrono::seconds NEW_PROGRAM_START_BOUND{60};
// How long a new program must stay up, watched by the old one, before it is switched in.
inline constexpr std::chrono::seconds NEW_PROGRAM_SETTLE{5};
// Let go, it only has to stop dying with the old one and say so.
inline constexpr std::chrono::seconds NEW_PROGRAM_TAKE_OVER_BOUND{10};
// A child that said it quits: its engine's stop (15 s at most) and the rest of its
// quit (10 s at most), with room to spare.
inline constexpr std::chrono::seconds NEW_PROGRAM_QUIT_BOUND{40};

struct Handover {
  int lock_fd = -1;    // -1: not handed on
  int socket_fd = -1;
};
// What the new program reads of the variable; none when it is absent or unreadable.
// `go_fd` is -1 when an old version of the older kind started it (no watch, no switch).
struct HandedOver {
  int lock_fd = -1;
  int socket_fd = -1;
  int ready_fd = -1;
  int go_fd = -1;
};
std::optional<HandedOver> parse_handover(std::string_view text);
// The variable's text read from the environment and dropped from it; none when absent,
// unreadable, when it names other slots than the ones the old version fills, when its
// pipes are not pipes this process inherited for the purpose, or when the parent is
// not a process of this user (an ordinary start with a stray variable must not write
// into whatever fd it names).
std::optional<HandedOver> take_handover();

// One byte into a pipe whose reader may be gone: false then, never SIGPIPE.
bool write_handover_byte(int fd, char byte);

// Ends a trial from another thread, as the old version quits (a session logging out):
// the new program is not confirmed yet, so it is ended and the old version stays.
class TrialAbort {
 public:
  TrialAbort();
  ~TrialAbort();
  TrialAbort(const TrialAbort&) = delete;
  TrialAbort& operator=(const TrialAbort&) = delete;
  void trip() const;
  bool tripped() const;
  int fd() const { return fd_; }  // readable once tripped

 private:
  int fd_ = -1;
};

struct TrialHooks {
  std::function<void()> on_up;       // it reported up: its window or tray is there
  const TrialAbort* abort = nullptr;  // tripped: the trial ends as a failed one
};

struct TrialTimes {
  std::chrono::milliseconds up_bound = NEW_PROGRAM_START_BOUND;  // until "up"
  std::chrono::milliseconds settle = NEW_PROGRAM_SETTLE;         // up, watched
  std::chrono::milliseconds take_over = NEW_PROGRAM_TAKE_OVER_BOUND;  // let go, until it answers
  std::chrono::milliseconds quit = NEW_PROGRAM_QUIT_BOUND;       // said it quits, until it ends
};

// How a trial ended without the new program being let go.
enum class TrialEnd : std::uint8_t {
  failed,  // it did not come up or stay up: the old version goes on and says so
  quit,    // it quit in order: brindlex quits, and the old version stays installed
};
struct NotConfirmed {
  NotConfirmed(std::string w, TrialEnd e = TrialEnd::failed) : why(std::move(w)), end(e) {}
  std::string why;  // for the log
  TrialEnd end;
};

// Starts `program` (no arguments) with `handover`, waits until it reports that it is
// up and watches it settle; then runs `switch_in` and lets the child go: its pid
// then, and it keeps running. When it exits first, closes the pipe, stays silent past
// the bound, or `switch_in` fails, it is ended (with its process group) and the reason
// comes back; when it says it quits, it is waited for (ended past the quit bound) and
// the trial ends as TrialEnd::quit.
vantor::Result<pid_t, NotConfirmed> start_and_confirm(const std::filesystem::path& program, const Handover& handover,
                                                      const TrialTimes& times,
                                                      const std::function<bool()>& switch_in = {},
                                                      const TrialHooks& hooks = {});

// The new version's first run. The old one writes the record just before it points
// `current` at the new tree; the new program removes it once it has run for
// FIRST_RUN_TRIAL or quit in order, and only then removes the older trees. A record
// found by an ordinary start that holds the instance lock means the first run ended
// otherwise (a crash, a kill, a power cut): that start goes back.
inline constexpr const char* FIRST_RUN_RECORD = ".first-run";
inline constexpr const char* FIRST_RUN_FAILED_NOTE = ".first-run-failed";
inline constexpr std::chrono::seconds FIRST_RUN_TRIAL{60};

struct FirstRun {
  std::string tree;      // the new tree's name
  std::string previous;  // what `current` named before (the link's text)
  std::string version;   // the new version's text
  bool operator==(const FirstRun&) const = default;
};
std::optional<FirstRun> read_first_run(const std::filesystem::path& root);

// The first run of `program`'s tree ended well: the record goes, and the trees other
// than this one and the one it replaced with it (a tree on trial stays).
void first_run_ended_well(const std::filesystem::path& program);

// At an ordinary start that holds the instance: the tree of a trial that was killed
// (its mark still there, `current` not naming it) and package files of killed
// installs are removed. When the version that ran the trial was in its own first run,
// that run counts as ended: it was killed with its trial, not early on its own.
void sweep_killed_trials(const std::filesystem::path& program);

// At an ordinary start that holds the instance lock: when a first run ended without
// ending well, `current` goes back to the previous tree, the failed tree goes and a
// note is left for the previous version to show. Gives the program to run instead
// when `program` itself is the failed one.
std::optional<std::filesystem::path> recover_first_run(const std::filesystem::path& program);

// The version whose first run failed, once: the note is removed.
std::optional<std::string> take_failed_note(const std::filesystem::path& root);

}  // namespace brindlex::update_notice::install_tree
