#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <thread>

#include "package_builder.hpp"
#include "signer.hpp"
#include "update_notice/install_tree.hpp"

namespace un = brindlex::update_notice;
namespace it = brindlex::update_notice::install_tree;
namespace fs = std::filesystem;
using un::testing::Entry;

namespace {

constexpr const char* MANIFEST = "https://updates.example.test/updates/desktop/latest.json";
constexpr const char* URL = "https://updates.example.test/download/files/0.9.0/brindlex-linux-x86_64.tar.gz";

std::string run_version(const fs::path& program) {
  std::string cmd = "'" + program.string() + "' --version";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A temporary install root holding version 0.8.6 under `current`.
class InstallTree : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("un-tree-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    root_ = base_ / "brindlex";
    fs::create_directories(root_ / "0.8.6.old" / "bin");
    const auto program = root_ / "0.8.6.old" / "bin" / "brindlex";
    std::ofstream(program) << un::testing::version_script("0.8.6");
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    fs::create_symlink("0.8.6.old", root_ / "current");
    settings_.manifest_url = MANIFEST;
    settings_.public_key = signer_.embedded_key();
  }
  void TearDown() override { fs::remove_all(base_); }

  it::InstallLayout layout() {
    auto l = it::detect_layout(root_ / "current" / "bin" / "brindlex");
    if (!l) ADD_FAILURE() << "layout not found";
    return l.value_or(it::InstallLayout{});
  }
  un::Release release_for(const vantor::Bytes& pkg, const std::string& version = "0.9.0") {
    return {version, "https://updates.example.test/download/files/" + version + "/brindlex-linux-x86_64.tar.gz",
            signer_.sign_release(pkg, version)};
  }
  std::vector<std::string> root_names() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path base_, root_;
  un::testing::TestSigner signer_;
  un::UpdaterSettings settings_;
};

const std::vector<Entry> GOOD = {
    {"bin", Entry::dir, "", 0755},
    {"bin/brindlex", Entry::file, un::testing::version_script("0.9.0"), 04755},
    {"share/readme.txt", Entry::file, "hello", 0666},
    {"share/link", Entry::symlink, "../bin/brindlex"},
    // Links through links that stay inside.
    {"share/bin", Entry::symlink, "../bin"},
    {"share/prog", Entry::symlink, "bin/brindlex"},
};

}  // namespace

TEST_F(InstallTree, DetectsOnlyAWritableVersionedTree) {
  auto l = layout();
  EXPECT_EQ(l.root, fs::canonical(root_));
  EXPECT_EQ(l.version_dir, fs::canonical(root_ / "0.8.6.old"));
  // Run from a path that is no versioned tree under `current`.
  fs::create_directories(base_ / "loose" / "bin");
  fs::copy_file(root_ / "0.8.6.old" / "bin" / "brindlex", base_ / "loose" / "bin" / "brindlex");
  EXPECT_FALSE(it::detect_layout(base_ / "loose" / "bin" / "brindlex"));
  EXPECT_FALSE(it::detect_layout("/usr/bin/env"));
}

TEST_F(InstallTree, GoodPackageReplacesTheTree) {
  const auto pkg = un::testing::build_package(GOOD);
  auto done = it::install_package(layout(), settings_, {0, 8, 6}, release_for(pkg), pkg);
  ASSERT_TRUE(done) << it::to_text(done.error().code) << " " << done.error().detail;
  EXPECT_EQ(run_version(done->program), "brindlex-desktop 0.9.0 (engine 0.9.0)\n");
  // Unpacked beside the old tree; `current` names the old one until the switch.
  EXPECT_EQ(done->program, done->tree / "bin" / "brindlex");
  EXPECT_EQ(fs::read_symlink(root_ / "current"), "0.8.6.old");
  ASSERT_TRUE(it::switch_in(layout(), *done));
  EXPECT_EQ(run_version(root_ / "current" / "bin" / "brindlex"), "brindlex-desktop 0.9.0 (engine 0.9.0)\n");
  EXPECT_EQ(run_version(root_ / "current" / "share" / "prog"), "brindlex-desktop 0.9.0 (engine 0.9.0)\n");
  const auto target = fs::read_symlink(root_ / "current").string();
  EXPECT_TRUE(target.starts_with("0.9.0.")) << target;
  // Set-id bits and write access for others are dropped.
  struct stat st{};
  ASSERT_EQ(::stat((root_ / "current" / "bin" / "brindlex").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((root_ / "current" / "share" / "readme.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // The old tree stays beside it, the first run is on record; no package file is left.
  EXPECT_EQ(root_names(), (std::vector<std::string>{".first-run", "0.8.6.old", target, "current"}));
}

TEST_F(InstallTree, RefusedPackagesLeaveTheOldTreeUntouched) {
  auto with = [](std::vector<Entry> extra) {
    auto entries = GOOD;
    entries.insert(entries.begin() + 1, extra.begin(), extra.end());
    return un::testing::build_package(entries);
  };
  const auto good = un::testing::build_package(GOOD);
  auto signed_other = release_for(good);
  struct Case {
    const char* name;
    vantor::Bytes pkg;
    std::optional<un::Release> release;  // none: properly signed for the package
    it::InstallErrc want;
  };
  const Case cases[] = {
      {"dot-dot entry", with({{"../escaped.txt", Entry::file, "x"}}), std::nullopt, it::InstallErrc::unsafe_entry},
      {"dot-dot inside", with({{"bin/../../escaped.txt", Entry::file, "x"}}), std::nullopt,
       it::InstallErrc::unsafe_entry},
      {"absolute path", with({{(fs::temp_directory_path() / "un-abs-escaped.txt").string(), Entry::file, "x"}}),
       std::nullopt, it::InstallErrc::unsafe_entry},
      {"link out of the tree", with({{"share/out", Entry::symlink, "../../escaped.txt"}}), std::nullopt,
       it::InstallErrc::unsafe_entry},
      {"absolute link", with({{"share/out", Entry::symlink, "/etc/passwd"}}), std::nullopt,
       it::InstallErrc::unsafe_entry},
      {"hard link", with({{"share/hard", Entry::hardlink, "bin/brindlex"}}), std::nullopt,
       it::InstallErrc::unsafe_entry},
      // Each link alone looks inside; followed through the other, it leads out.
      {"chained links", with({{"a", Entry::symlink, "."}, {"b", Entry::symlink, "a/.."}}), std::nullopt,
       it::InstallErrc::unsafe_entry},
      {"chained links, the later one first", with({{"b", Entry::symlink, "a/.."}, {"a", Entry::symlink, "."}}),
       std::nullopt, it::InstallErrc::unsafe_entry},
      {"chained through a folder", with({{"d", Entry::dir, "", 0755}, {"d/up", Entry::symlink, ".."},
                                         {"share/x", Entry::symlink, "../d/up/../escaped.txt"}}),
       std::nullopt, it::InstallErrc::unsafe_entry},
      {"links in a circle", with({{"l1", Entry::symlink, "l2"}, {"l2", Entry::symlink, "l1"}}), std::nullopt,
       it::InstallErrc::unsafe_entry},
      {"fifo", with({{"share/pipe", Entry::fifo, ""}}), std::nullopt, it::InstallErrc::unsafe_entry},
      {"no program", un::testing::build_package({{"share/readme.txt", Entry::file, "x"}}), std::nullopt,
       it::InstallErrc::no_program},
      {"not an archive", vantor::to_bytes("plain bytes"), std::nullopt, it::InstallErrc::archive},
      {"bad signature", good, un::Release{"0.9.0", URL, signer_.sign_release(vantor::to_bytes("other"), "0.9.0")},
       it::InstallErrc::signature},
      {"signed for another version", good,
       un::Release{"0.9.0", URL, signer_.sign_release(good, "0.9.1")}, it::InstallErrc::signature},
      {"foreign address", good,
       un::Release{"0.9.0", "https://elsewhere.test/download/files/0.9.0/x.tar.gz", signed_other.signature},
       it::InstallErrc::release},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto release = c.release ? *c.release : release_for(c.pkg);
    auto got = it::install_package(layout(), settings_, {0, 8, 6}, release, c.pkg);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, c.want) << got.error().detail;
    EXPECT_EQ(fs::read_symlink(root_ / "current"), "0.8.6.old");
    EXPECT_EQ(run_version(root_ / "current" / "bin" / "brindlex"), "brindlex-desktop 0.8.6 (engine 0.8.6)\n");
    EXPECT_EQ(root_names(), (std::vector<std::string>{"0.8.6.old", "current"}));
    EXPECT_FALSE(fs::exists(base_ / "escaped.txt"));
    EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "un-abs-escaped.txt"));
  }
}

// A new program counts as started only once it reports that it is up; whatever else it
// does ends it and says why.
TEST_F(InstallTree, ANewProgramCountsAsStartedOnlyOnceItReportsUp) {
  using namespace std::chrono_literals;
  const auto record = base_ / "handed.txt";
  struct Case {
    const char* name;
    std::string script;
    std::string why;  // empty: up
  };
  const std::vector<Case> cases{
      {"exits 1", "#!/bin/sh\nexit 1\n", "exited with status 1"},
      {"exits 0", "#!/bin/sh\nexit 0\n", "exited with status 0"},
      {"hangs", "#!/bin/sh\nexec sleep 60\n", "did not report within 1500 ms"},
      {"closes its pipe and hangs", "#!/bin/sh\nexec 5>&-\nexec sleep 60\n", "ended by signal 9"},
      {"no program", "\x7f" "ELF garbage", "Exec format error"},
      {"reports something else", "#!/bin/sh\nprintf u >&5\nexec sleep 60\n", "ended by signal 9"},
      {"up", "#!/bin/sh\necho \"$BRINDLEX_HANDOVER\" >'" + record.string() + "'\nls -l /proc/$$/fd >>'" +
                 record.string() + "'\nprintf '\\001' >&5\nhead -c1 <&6 >/dev/null\nprintf '\\002' >&5\nexec sleep 60\n",
       ""},
  };
  // Descriptors this process has open without close-on-exec must not reach it, low
  // ones (in the slots of what is not handed on) and high ones alike.
  const auto stray_path = base_ / "stray";
  std::ofstream(stray_path) << "x";
  std::vector<int> strays;
  for (int fd = 3; fd <= 12; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) continue;
    const int stray = ::open(stray_path.c_str(), O_RDONLY);
    ASSERT_GE(stray, 0);
    if (stray != fd) {
      ::dup2(stray, fd);
      ::close(stray);
    }
    strays.push_back(fd);
  }
  const auto lock_path = base_ / "instance.lock";
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto program = base_ / "new-program";
    std::ofstream(program, std::ios::trunc) << c.script;
    fs::permissions(program, fs::perms::owner_all);
    const auto started = std::chrono::steady_clock::now();
    auto got = it::start_and_confirm(program, it::Handover{lock, -1}, {1500ms, 200ms});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    if (!c.why.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().why, c.why);
      continue;
    }
    ASSERT_TRUE(got) << got.error().why;
    const std::string handed = read_text(record);
    EXPECT_TRUE(handed.starts_with("ready=5,go=6,lock=3\n")) << handed;
    EXPECT_NE(handed.find("3 -> " + lock_path.string()), std::string::npos) << handed;
    EXPECT_NE(handed.find(" 5 -> pipe:"), std::string::npos) << handed;
    EXPECT_NE(handed.find(" 6 -> pipe:"), std::string::npos) << handed;
    EXPECT_EQ(handed.find(stray_path.string()), std::string::npos) << handed;
    EXPECT_EQ(handed.find(" 4 -> "), std::string::npos) << handed;
    EXPECT_EQ(handed.find(" 7 -> "), std::string::npos) << handed;
    ::kill(-*got, SIGKILL);
    ::waitpid(*got, nullptr, 0);
  }
  for (int fd : strays) ::close(fd);
  ::close(lock);
}

TEST(Handover, TheVariableNamesTheDescriptors) {
  auto all = it::parse_handover("ready=5,lock=3,socket=4,go=6");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->ready_fd, 5);
  EXPECT_EQ(all->go_fd, 6);
  EXPECT_EQ(all->lock_fd, 3);
  EXPECT_EQ(all->socket_fd, 4);
  auto ready_only = it::parse_handover("ready=7");
  ASSERT_TRUE(ready_only);
  EXPECT_EQ(ready_only->lock_fd, -1);
  EXPECT_EQ(ready_only->go_fd, -1);
  for (const char* bad : {"", "lock=3", "ready=", "ready=2", "ready=5x", "ready=5,other=6", "ready"})
    EXPECT_FALSE(it::parse_handover(bad)) << bad;
}

// The variable in an ordinary start names whatever the fd is there: only the pipes an
// old version placed in their slots are used, and the variable is gone from the
// environment either way.
TEST(Handover, OnlyInheritedPipesInTheirSlotsAreTaken) {
  // The slots, as this process had them, come back at the end.
  const int saved5 = ::fcntl(5, F_DUPFD_CLOEXEC, 20), saved6 = ::fcntl(6, F_DUPFD_CLOEXEC, 20);
  // Far from the slots, so that filling a slot never closes one of them.
  auto high = [](int fd) {
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 20);
    ::close(fd);
    return moved;
  };
  char file_template[] = "/tmp/un-handover-XXXXXX";
  const int file = high(::mkstemp(file_template));
  ASSERT_GE(file, 0);
  int p[2], q[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::pipe(q), 0);
  for (int* fd : {&p[0], &p[1], &q[0], &q[1]}) *fd = high(*fd);
  struct Case {
    const char* name;
    int in5, in6;  // what slots 5 and 6 hold
    std::string text;
    bool taken;
  };
  const std::vector<Case> cases{
      {"a file", file, q[0], "ready=5,go=6", false},
      {"the pipe's reading end", p[0], q[0], "ready=5,go=6", false},
      {"no such descriptor", p[1], q[0], "ready=5,go=900", false},
      {"go is a file", p[1], file, "ready=5,go=6", false},
      {"go is a writing end", p[1], q[1], "ready=5,go=6", false},
      {"the pipes in other slots", p[1], q[0], "ready=" + std::to_string(p[1]) + ",go=" + std::to_string(q[0]), false},
      {"the pipes", p[1], q[0], "ready=5,go=6", true},
      {"an older kind's pipe", p[1], q[0], "ready=5", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::dup2(c.in5, 5), 5);
    ASSERT_EQ(::dup2(c.in6, 6), 6);
    ASSERT_EQ(::setenv(it::HANDOVER_VARIABLE, c.text.c_str(), 1), 0);
    auto got = it::take_handover();
    EXPECT_EQ(got.has_value(), c.taken);
    EXPECT_EQ(std::getenv(it::HANDOVER_VARIABLE), nullptr);
  }
  struct stat st{};
  ASSERT_EQ(::fstat(file, &st), 0);
  EXPECT_EQ(st.st_size, 0);  // nothing was written into it
  EXPECT_GE(::fcntl(file, F_GETFD), 0);  // nor was it closed
  for (int fd : {file, p[0], p[1], q[0], q[1]}) ::close(fd);
  ::unlink(file_template);
  for (auto [saved, slot] : {std::pair{saved5, 5}, std::pair{saved6, 6}}) {
    if (saved >= 0) {
      ::dup2(saved, slot);
      ::close(saved);
    } else {
      ::close(slot);
    }
  }
}

TEST_F(InstallTree, UnpackedBytesAndEntriesAreCapped) {
  const std::string program = un::testing::version_script("0.9.0");
  auto package = [&](int files, std::size_t each) {
    std::vector<Entry> entries{{"bin/brindlex", Entry::file, program, 0755}};
    for (int i = 0; i < files; ++i)
      entries.push_back({"share/f" + std::to_string(i), Entry::file, std::string(each, 'x')});
    return un::testing::build_package(entries);
  };
  const std::uint64_t p = program.size();
  struct Case {
    const char* name;
    vantor::Bytes pkg;
    it::UnpackLimits limits;
    bool accepted;
  };
  const Case cases[] = {
      {"bytes at the limit", package(3, 100), {p + 300, 100}, true},
      {"one byte past it, spread over files", package(3, 100), {p + 299, 100}, false},
      {"entries at the limit", package(4, 1), {1 << 20, 5}, true},
      {"one entry more", package(4, 1), {1 << 20, 4}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto l = layout();
    auto got = it::install_package(l, settings_, {0, 8, 6}, release_for(c.pkg), c.pkg, c.limits);
    if (c.accepted) {
      ASSERT_TRUE(got) << it::to_text(got.error().code) << " " << got.error().detail;
      ASSERT_TRUE(it::switch_back(l, *got));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, it::InstallErrc::too_large) << got.error().detail;
    }
    EXPECT_EQ(fs::read_symlink(root_ / "current"), "0.8.6.old");
    EXPECT_EQ(root_names(), (std::vector<std::string>{"0.8.6.old", "current"}));
  }
}

TEST_F(InstallTree, TheDefaultCapHoldsBeforeAByteIsWritten) {
  // A few hundred bytes that declare one byte more than the cap.
  const auto pkg = un::testing::header_only_package("share/huge", it::UNPACKED_BYTES_MAX + 1);
  ASSERT_LT(pkg.size(), 1000u);
  auto got = it::install_package(layout(), settings_, {0, 8, 6}, release_for(pkg), pkg);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, it::InstallErrc::too_large) << got.error().detail;
  EXPECT_EQ(root_names(), (std::vector<std::string>{"0.8.6.old", "current"}));
}

TEST_F(InstallTree, KeepsTheCurrentAndThePreviousTreeOnly) {
  for (const char* old : {"0.7.0", "0.8.4.aaa", "0.8.5.Zq81xx"}) {
    fs::create_directories(root_ / old / "bin");
    std::ofstream(root_ / old / "bin" / "brindlex") << "old";
  }
  // Not version trees, or not ours to remove.
  fs::create_directories(root_ / "notes");
  std::ofstream(root_ / "0.8.3.file") << "a file named like a tree";
  fs::create_directories(base_ / "elsewhere");
  std::ofstream(base_ / "elsewhere" / "keep.txt") << "keep";
  fs::create_directory_symlink(base_ / "elsewhere", root_ / "0.8.2.link");

  const auto first = un::testing::build_package(GOOD);
  auto to_090 = it::install_package(layout(), settings_, {0, 8, 6}, release_for(first), first);
  ASSERT_TRUE(to_090) << to_090.error().detail;
  const std::string t090 = to_090->tree.filename().string();
  // Nothing goes before the new version's first run has ended well.
  ASSERT_TRUE(it::switch_in(layout(), *to_090));
  EXPECT_EQ(root_names(), (std::vector<std::string>{".first-run", "0.7.0", "0.8.2.link", "0.8.3.file", "0.8.4.aaa",
                                                    "0.8.5.Zq81xx", "0.8.6.old", t090, "current", "notes"}));
  it::first_run_ended_well(root_ / "current" / "bin" / "brindlex");
  EXPECT_EQ(root_names(),
            (std::vector<std::string>{"0.8.2.link", "0.8.3.file", "0.8.6.old", t090, "current", "notes"}));
  EXPECT_TRUE(fs::exists(base_ / "elsewhere" / "keep.txt"));

  // The next update keeps 0.9.0 as the previous tree and drops 0.8.6.
  const auto second = un::testing::build_package(
      {{"bin/brindlex", Entry::file, un::testing::version_script("1.0.0"), 0755}});
  auto to_100 = it::install_package(layout(), settings_, {0, 9, 0}, release_for(second, "1.0.0"), second);
  ASSERT_TRUE(to_100) << to_100.error().detail;
  const std::string t100 = to_100->tree.filename().string();
  ASSERT_TRUE(it::switch_in(layout(), *to_100));
  it::first_run_ended_well(root_ / "current" / "bin" / "brindlex");
  EXPECT_EQ(root_names(), (std::vector<std::string>{"0.8.2.link", "0.8.3.file", t090, t100, "current", "notes"}));
  EXPECT_EQ(run_version(root_ / "current" / "bin" / "brindlex"), "brindlex-desktop 1.0.0 (engine 1.0.0)\n");
}

TEST_F(InstallTree, SwitchingBackRestoresTheOldVersion) {
  const auto pkg = un::testing::build_package(GOOD);
  const auto l = layout();
  auto done = it::install_package(l, settings_, {0, 8, 6}, release_for(pkg), pkg);
  ASSERT_TRUE(done);
  ASSERT_TRUE(it::switch_in(l, *done));  // a new program that died once switched in
  ASSERT_TRUE(it::switch_back(l, *done));
  EXPECT_EQ(fs::read_symlink(root_ / "current"), "0.8.6.old");
  EXPECT_EQ(run_version(root_ / "current" / "bin" / "brindlex"), "brindlex-desktop 0.8.6 (engine 0.8.6)\n");
  EXPECT_EQ(root_names(), (std::vector<std::string>{"0.8.6.old", "current"}));
}

// The old version may end its own first run (its timer, or an orderly quit) while a
// new version is on trial: the tree on trial is not one of its old trees.
TEST_F(InstallTree, ATreeOnTrialOutlivesTheOldVersionsFirstRun) {
  fs::create_directories(root_ / "0.8.5.prev" / "bin");
  std::ofstream(root_ / "0.8.5.prev" / "bin" / "brindlex") << un::testing::version_script("0.8.5");
  std::ofstream(root_ / ".first-run") << "0.8.6.old\n0.8.5.prev\n0.8.6\n";
  const auto pkg = un::testing::build_package(GOOD);
  auto trial = it::install_package(layout(), settings_, {0, 8, 6}, release_for(pkg), pkg);
  ASSERT_TRUE(trial) << trial.error().detail;
  const std::string tree = trial->tree.filename().string();

  it::first_run_ended_well(root_ / "current" / "bin" / "brindlex");
  EXPECT_FALSE(it::read_first_run(root_));
  EXPECT_EQ(root_names(), (std::vector<std::string>{".trial", "0.8.5.prev", "0.8.6.old", tree, "current"}));
  ASSERT_TRUE(it::switch_in(layout(), *trial));
  EXPECT_EQ(run_version(root_ / "current" / "bin" / "brindlex"), "brindlex-desktop 0.9.0 (engine 0.9.0)\n");
  EXPECT_EQ(root_names(), (std::vector<std::string>{".first-run", "0.8.5.prev", "0.8.6.old", tree, "current"}));
}

// Whatever removed a tree, `current` is never pointed at a folder that is not there.
TEST_F(InstallTree, ATreeThatIsGoneIsNotSwitchedIn) {
  const auto pkg = un::testing::build_package(GOOD);
  auto trial = it::install_package(layout(), settings_, {0, 8, 6}, release_for(pkg), pkg);
  ASSERT_TRUE(trial);
  fs::remove_all(trial->tree);
  auto in = it::switch_in(layout(), *trial);
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().detail, "new tree missing");
  EXPECT_EQ(fs::read_symlink(root_ / "current"), "0.8.6.old");
  EXPECT_FALSE(it::read_first_run(root_));
}

// A start that holds the instance finds what a killed trial left: the unpacked tree
// (never switched in) and the package file go; a mark whose tree was switched in goes
// alone.
TEST_F(InstallTree, AStartRemovesWhatAKilledTrialLeft) {
  const auto pkg = un::testing::build_package(GOOD);
  auto trial = it::install_package(layout(), settings_, {0, 8, 6}, release_for(pkg), pkg);
  ASSERT_TRUE(trial);
  std::ofstream(root_ / ".brindlex-package-Ab12Cd") << "half a package";
  it::sweep_killed_trials(root_ / "current" / "bin" / "brindlex");
  EXPECT_EQ(root_names(), (std::vector<std::string>{"0.8.6.old", "current"}));

  auto second = it::install_package(layout(), settings_, {0, 8, 6}, release_for(pkg), pkg);
  ASSERT_TRUE(second);
  const std::string tree = second->tree.filename().string();
  fs::remove(root_ / "current");
  fs::create_symlink(tree, root_ / "current");  // switched in, the mark not yet dropped
  it::sweep_killed_trials(root_ / "current" / "bin" / "brindlex");
  EXPECT_EQ(root_names(), (std::vector<std::string>{"0.8.6.old", tree, "current"}));
}

// Ten updates of every kind, one after the other: only the current tree and the one it
// replaced stay once the last first run has ended well.
TEST_F(InstallTree, UpdatesInARowLeaveTwoTrees) {
  enum class End { well, killed_trial, next_update_within_its_first_run };
  const End ends[] = {End::well, End::killed_trial, End::next_update_within_its_first_run,
                      End::next_update_within_its_first_run, End::killed_trial, End::well,
                      End::killed_trial, End::next_update_within_its_first_run, End::well, End::well};
  un::Version installed{0, 8, 6};
  unsigned minor = 9;
  for (const End end : ends) {
    const std::string version = "0." + std::to_string(minor++) + ".0";
    SCOPED_TRACE(version);
    const auto pkg = un::testing::build_package(
        {{"bin/brindlex", Entry::file, un::testing::version_script(version), 0755}});
    auto trial = it::install_package(layout(), settings_, installed, release_for(pkg, version), pkg);
    ASSERT_TRUE(trial) << trial.error().detail;
    if (end == End::killed_trial) {
      it::sweep_killed_trials(root_ / "current" / "bin" / "brindlex");  // the next start
      continue;
    }
    ASSERT_TRUE(it::switch_in(layout(), *trial));
    installed = *un::parse_version(version);
    if (end == End::well) it::first_run_ended_well(root_ / "current" / "bin" / "brindlex");
  }
  std::size_t trees = 0;
  for (const auto& name : root_names()) trees += name != "current";
  EXPECT_EQ(trees, 2u) << testing::PrintToString(root_names());
}

// The old version quits while the new one is on trial (a session logging out): the
// trial ends at once, the new program with it.
TEST_F(InstallTree, ATrialEndsAtOnceWhenTheOldVersionQuits) {
  struct Case {
    const char* name;
    std::string script;
    bool trip_when_up;  // else while it is still starting
  };
  const fs::path started = base_ / "started";
  const Case cases[] = {
      {"starting", "#!/bin/sh\n: >'" + started.string() + "'\nexec sleep 120\n", false},
      {"settling", "#!/bin/sh\nprintf '\\001' >&5\nexec sleep 120\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(started);
    const auto program = base_ / "new-program";
    std::ofstream(program, std::ios::trunc) << c.script;
    fs::permissions(program, fs::perms::owner_all);
    it::TrialAbort abort;
    it::TrialHooks hooks;
    hooks.abort = &abort;
    bool up = false;
    hooks.on_up = [&] {
      up = true;
      if (c.trip_when_up) abort.trip();
    };
    std::thread tripper;
    if (!c.trip_when_up) tripper = std::thread([&] {
      // Once it runs; the bound only keeps a broken start from hanging the test.
      for (int i = 0; i < 6000 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      abort.trip();
    });
    // Bounds far past any start: only the abort can end it early.
    auto got = it::start_and_confirm(program, it::Handover{}, {std::chrono::seconds(600), std::chrono::seconds(600)},
                                     [] { return true; }, hooks);
    if (tripper.joinable()) tripper.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().why, "ended: the old version is quitting");
    EXPECT_EQ(up, c.trip_when_up);
  }
  // Once tripped, no trial starts at all.
  it::TrialAbort tripped;
  tripped.trip();
  it::TrialHooks hooks;
  hooks.abort = &tripped;
  auto got = it::start_and_confirm(base_ / "no-such-program", it::Handover{}, {}, {}, hooks);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().why, "the old version is quitting");
}

// Before it is let go the new program may say that it quits in order, or that its
// engine could not start. A quit is answered by closing "go" without the byte and
// waiting for its end; a quit that crosses "go" is no quit of the trial: it took over.
TEST_F(InstallTree, ANewProgramThatQuitsOrHasNoEngineEndsItsTrialAndSaysHow) {
  using namespace std::chrono_literals;
  const fs::path got_go = base_ / "got-go";
  const std::string answer = "head -c1 <&6 | wc -c >'" + got_go.string() + "'\n";
  struct Case {
    const char* name;
    std::string script;
    std::chrono::milliseconds settle;
    std::optional<it::TrialEnd> end;  // none: confirmed
    std::string why;
    const char* go_bytes;  // what it read on "go"; null: not looked at
  };
  const std::vector<Case> cases{
      {"quits while starting", "#!/bin/sh\nprintf '\\003' >&5\n" + answer + "exit 0\n", 600s, it::TrialEnd::quit,
       "quit in order: exited with status 0", "0"},
      {"quits while settling", "#!/bin/sh\nprintf '\\001\\003' >&5\n" + answer + "exit 0\n", 600s, it::TrialEnd::quit,
       "quit in order: exited with status 0", "0"},
      {"quits and does not end", "#!/bin/sh\nprintf '\\001\\003' >&5\nexec sleep 60\n", 600s, it::TrialEnd::quit,
       "quit, and was ended after 500 ms", nullptr},
      {"no engine", "#!/bin/sh\nprintf '\\004' >&5\nexec sleep 60\n", 600s, it::TrialEnd::failed,
       "its engine could not start", nullptr},
      {"quits as it is let go", "#!/bin/sh\nprintf '\\001' >&5\nsleep 1\nprintf '\\003' >&5\n"
       "head -c1 <&6 >/dev/null\nprintf '\\002' >&5\nexec sleep 60\n", 200ms, std::nullopt, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(got_go);
    const auto program = base_ / "new-program";
    std::ofstream(program, std::ios::trunc) << c.script;
    fs::permissions(program, fs::perms::owner_all);
    bool switched = false;
    auto got = it::start_and_confirm(program, it::Handover{}, {60s, c.settle, 10s, 500ms}, [&] {
      switched = true;
      return true;
    });
    if (!c.end) {
      ASSERT_TRUE(got) << got.error().why;
      EXPECT_TRUE(switched);
      ::kill(-*got, SIGKILL);
      ::waitpid(*got, nullptr, 0);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().end, *c.end);
    EXPECT_EQ(got.error().why, c.why);
    EXPECT_FALSE(switched);
    if (c.go_bytes) EXPECT_EQ(read_text(got_go), std::string(c.go_bytes) + "\n");
  }
}

// Two updates within a minute: the old version, itself in its first run, is killed
// with the next version's trial. The start after that runs it, not the one before it.
TEST_F(InstallTree, AnOldVersionKilledWithItsTrialIsNotTakenBackAtTheNextStart) {
  fs::create_directories(root_ / "0.8.5.prev" / "bin");
  std::ofstream(root_ / "0.8.5.prev" / "bin" / "brindlex") << un::testing::version_script("0.8.5");
  fs::permissions(root_ / "0.8.5.prev" / "bin" / "brindlex", fs::perms::owner_all);
  std::ofstream(root_ / ".first-run") << "0.8.6.old\n0.8.5.prev\n0.8.6\n";
  const auto pkg = un::testing::build_package(GOOD);
  auto trial = it::install_package(layout(), settings_, {0, 8, 6}, release_for(pkg), pkg);
  ASSERT_TRUE(trial) << trial.error().detail;

  // The next start, as the program makes it.
  const auto program = root_ / "current" / "bin" / "brindlex";
  it::sweep_killed_trials(program);
  EXPECT_FALSE(it::recover_first_run(program));
  EXPECT_EQ(fs::read_symlink(root_ / "current"), "0.8.6.old");
  EXPECT_FALSE(it::read_first_run(root_));
  EXPECT_FALSE(it::take_failed_note(root_));
  EXPECT_EQ(root_names(), (std::vector<std::string>{"0.8.5.prev", "0.8.6.old", "current"}));
}
