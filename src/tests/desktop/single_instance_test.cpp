// Two real processes: this test program is started again as the later start, with the
// gtest filter naming the child case and the runtime folder in its environment.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "desktop/single_instance.hpp"
#include "support.hpp"

namespace brindlex::desktop::single_instance {
namespace {

using testing::EnvTable;
using testing::TempDir;

constexpr const char* CHILD_VAR = "BRINDLEX_TEST_LATER_START";

// What the first instance was handed.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ArgList> lists;
  void add(ArgList l) {
    std::lock_guard lock(mu);
    lists.push_back(std::move(l));
    cv.notify_all();
  }
  bool wait_count(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return lists.size() >= n; });
  }
};

struct RuntimeDir {
  TempDir tmp;
  std::filesystem::path dir = tmp.path / "run";
  EnvTable t;
  RuntimeDir() {
    std::filesystem::create_directory(dir);
    ::chmod(dir.c_str(), 0700);
    t.vars["XDG_RUNTIME_DIR"] = dir.string();
  }
};

// The later start: this program again, which acts on its marker before any test runs
// and exits 0 when its list was handed over.
pid_t start_later(const std::filesystem::path& runtime_dir, const std::vector<std::string>& extra) {
  std::vector<std::string> argv{"/proc/self/exe", "--later-start"};
  for (const auto& a : extra) argv.push_back(a);
  return testing::spawn(argv, {"XDG_RUNTIME_DIR=" + runtime_dir.string(), std::string(CHILD_VAR) + "=1"});
}

// A raw client of the first instance's socket; -1 when it cannot connect.
int connect_to(const std::string& path) {
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return s;
  ::close(s);
  return -1;
}

ArgList own_arguments() {
  const auto raw = testing::read_file("/proc/self/cmdline");
  ArgList args;
  std::size_t start = 0;
  for (std::size_t i = 0; i < raw.size(); ++i)
    if (raw[i] == '\0') {
      args.push_back(raw.substr(start, i - start));
      start = i + 1;
    }
  return args;
}

const bool later_start = [] {
  if (!std::getenv(CHILD_VAR)) return false;
  int code = 3;
  {
    vantor::rt::Runtime rt(1, 1);
    auto got = acquire(rt, process_env, own_arguments());
    if (got) code = std::holds_alternative<HandedOver>(*got) ? 0 : 2;
  }
  std::_Exit(code);
}();

TEST(SingleInstance, LaterStartHandsItsArgumentsOverAndEnds) {
  RuntimeDir run;
  vantor::rt::Runtime rt(2, 1);
  auto first = acquire(rt, run.t.env(), {"brindlex"});
  ASSERT_TRUE(first) << first.error().text;
  auto* primary = std::get_if<std::unique_ptr<Primary>>(&*first);
  ASSERT_TRUE(primary);
  Received received;
  (*primary)->serve([&](ArgList l) { received.add(std::move(l)); });

  struct stat st {};
  ASSERT_EQ(::lstat((*primary)->socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::vector<std::string> extra{"--autostart", "", "two words", "\xff\xfe not utf-8", "--version"};
  const auto exit = testing::wait_exit(start_later(run.dir, extra));
  EXPECT_EQ(exit.code, 0);
  ASSERT_TRUE(received.wait_count(1));
  const auto& list = received.lists[0];
  ASSERT_EQ(list.size(), 2 + extra.size());
  EXPECT_EQ(list[0], "/proc/self/exe");
  EXPECT_EQ(list[1], "--later-start");
  EXPECT_EQ(std::vector<std::string>(list.begin() + 2, list.end()), extra);
}

TEST(SingleInstance, StartsBeforeServingWaitUntilTheFirstServes) {
  RuntimeDir run;
  vantor::rt::Runtime rt(2, 1);
  auto first = acquire(rt, run.t.env(), {"brindlex"});
  ASSERT_TRUE(first);
  auto& primary = std::get<std::unique_ptr<Primary>>(*first);
  const pid_t later = start_later(run.dir, {"early"});
  // The later start sits in the backlog; serving late still answers it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Received received;
  primary->serve([&](ArgList l) { received.add(std::move(l)); });
  EXPECT_EQ(testing::wait_exit(later).code, 0);
  ASSERT_TRUE(received.wait_count(1));
  EXPECT_EQ(received.lists[0].back(), "early");
}

TEST(SingleInstance, SilentClientDoesNotHoldUpOtherStarts) {
  RuntimeDir run;
  vantor::rt::Runtime rt(2, 1);
  auto first = acquire(rt, run.t.env(), {"brindlex"});
  ASSERT_TRUE(first);
  auto& primary = std::get<std::unique_ptr<Primary>>(*first);
  Received received;
  primary->serve([&](ArgList l) { received.add(std::move(l)); });

  // Connects, sends half a count, and then nothing.
  const int silent = connect_to(primary->socket_path());
  ASSERT_GE(silent, 0);
  ASSERT_EQ(::write(silent, "\0\0", 2), 2);

  EXPECT_EQ(testing::wait_exit(start_later(run.dir, {"second"})).code, 0);
  ASSERT_TRUE(received.wait_count(1));
  EXPECT_EQ(received.lists[0].back(), "second");
  // The silent one is dropped at its deadline, never handed over.
  char c;
  EXPECT_EQ(::read(silent, &c, 1), 0);
  ::close(silent);
  EXPECT_EQ(received.lists.size(), 1u);
}

// The deadline is for a start that stopped sending; one that came in time but found
// the instance too busy to read it is still taken.
TEST(SingleInstance, ABusyInstanceStillTakesAStartThatCameInTime) {
  RuntimeDir run;
  vantor::rt::Runtime rt(1, 1);  // one thread, which the test keeps busy
  auto first = acquire(rt, run.t.env(), {"brindlex"});
  ASSERT_TRUE(first);
  auto& primary = std::get<std::unique_ptr<Primary>>(*first);
  Received received;
  primary->serve([&](ArgList l) { received.add(std::move(l)); });

  const int client = connect_to(primary->socket_path());
  ASSERT_GE(client, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // accepted, its deadline running
  boost::asio::post(rt.executor(), [] { std::this_thread::sleep_for(std::chrono::seconds(7)); });
  std::string list;
  auto put_u32 = [&](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) list.push_back(static_cast<char>((v >> shift) & 0xff));
  };
  const ArgList args{"brindlex", "--some", "argument"};
  put_u32(static_cast<std::uint32_t>(args.size()));
  for (const auto& a : args) {
    put_u32(static_cast<std::uint32_t>(a.size()));
    list += a;
  }
  ASSERT_EQ(::write(client, list.data(), list.size()), static_cast<ssize_t>(list.size()));
  timeval tv{30, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char ack = 0;
  EXPECT_EQ(::read(client, &ack, 1), 1);
  EXPECT_EQ(ack, 1);
  ::close(client);
  ASSERT_TRUE(received.wait_count(1));
  EXPECT_EQ(received.lists[0], args);
}

// The restart into a new version: while the guard is held, later starts wait in the
// queue; the new program adopts the lock and socket and answers them, or the old one
// answers them once it takes them again.
TEST(SingleInstance, AHeldGuardPassesOnOrAnswersTheQueuedStartsWhenResumed) {
  RuntimeDir run;
  vantor::rt::Runtime rt(2, 1);
  auto first = acquire(rt, run.t.env(), {"brindlex"});
  ASSERT_TRUE(first);
  auto& old = std::get<std::unique_ptr<Primary>>(*first);
  Received to_old;
  old->serve([&](ArgList l) { to_old.add(std::move(l)); });
  auto handover = old->handover();
  const auto passed = handover.hold();
  ASSERT_GE(passed.lock_fd, 0);
  ASSERT_GE(passed.socket_fd, 0);

  const pid_t waiting = start_later(run.dir, {"while held"});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(::waitpid(waiting, nullptr, WNOHANG), 0);  // neither answered nor the instance
  {
    // The new program's side, here in this process: the same lock and socket.
    auto adopted = acquire(rt, run.t.env(), {"new"}, Adopt{::dup(passed.lock_fd), ::dup(passed.socket_fd)});
    ASSERT_TRUE(adopted) << adopted.error().text;
    auto* taken = std::get_if<std::unique_ptr<Primary>>(&*adopted);
    ASSERT_TRUE(taken);
    Received to_new;
    (*taken)->serve([&](ArgList l) { to_new.add(std::move(l)); });
    EXPECT_EQ(testing::wait_exit(waiting).code, 0);
    ASSERT_TRUE(to_new.wait_count(1));
    EXPECT_EQ(to_new.lists[0].back(), "while held");
    // It ends as a killed new version would: without answering or removing anything.
    (*taken)->handover().hold();
    // Kept where LeakSanitizer sees it as still held: leaking it is the point.
    [[maybe_unused]] static Primary* left = nullptr;
    left = taken->release();
  }
  // Descriptors that are not the lock do not make a second instance.
  const int not_the_lock = ::open("/dev/null", O_RDONLY);
  auto bogus = std::async(std::launch::async,
                          [&] { return acquire(rt, run.t.env(), {"bogus"}, Adopt{not_the_lock, -1}); });
  const pid_t queued = start_later(run.dir, {"after"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  handover.resume();
  auto handed = bogus.get();
  ASSERT_TRUE(handed) << handed.error().text;
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*handed));
  EXPECT_EQ(testing::wait_exit(queued).code, 0);
  ASSERT_TRUE(to_old.wait_count(2));
  std::vector<std::string> lasts{to_old.lists[0].back(), to_old.lists[1].back()};
  std::sort(lasts.begin(), lasts.end());
  EXPECT_EQ(lasts, (std::vector<std::string>{"after", "bogus"}));
}

// The old version quits in order after passing the guard on (a session's end during
// the restart): the socket file is the new holder's and stays, so later starts reach it.
TEST(SingleInstance, AnOrderlyEndAfterPassingTheGuardOnLeavesTheSocketToTheNewHolder) {
  RuntimeDir run;
  vantor::rt::Runtime rt(2, 1);
  auto first = acquire(rt, run.t.env(), {"brindlex"});
  ASSERT_TRUE(first);
  auto old = std::move(std::get<std::unique_ptr<Primary>>(*first));
  old->serve([](ArgList) {});
  const std::string path = old->socket_path();
  const auto passed = old->handover().hold();
  ASSERT_GE(passed.socket_fd, 0);
  auto adopted = acquire(rt, run.t.env(), {"new"}, Adopt{::dup(passed.lock_fd), ::dup(passed.socket_fd)});
  ASSERT_TRUE(adopted) << adopted.error().text;
  auto& taken = std::get<std::unique_ptr<Primary>>(*adopted);
  Received to_new;
  taken->serve([&](ArgList l) { to_new.add(std::move(l)); });

  old.reset();
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(testing::wait_exit(start_later(run.dir, {"after the old one"})).code, 0);
  ASSERT_TRUE(to_new.wait_count(1));
  EXPECT_EQ(to_new.lists[0].back(), "after the old one");
  // Taken back, the file is this holder's again: its end removes it.
  auto again = taken->handover();
  again.hold();
  again.resume();
  taken.reset();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(SingleInstance, OversizedListIsNotHandedOver) {
  RuntimeDir run;
  vantor::rt::Runtime rt(2, 1);
  auto first = acquire(rt, run.t.env(), {"brindlex"});
  ASSERT_TRUE(first);
  Received received;
  std::get<std::unique_ptr<Primary>>(*first)->serve([&](ArgList l) { received.add(std::move(l)); });
  auto second = acquire(rt, run.t.env(), ArgList(MAX_ARGS + 1, "x"));
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().text.find("too long"), std::string::npos);
  EXPECT_TRUE(received.lists.empty());
}

TEST(SingleInstance, AfterTheFirstEndsTheNextStartIsFirst) {
  RuntimeDir run;
  vantor::rt::Runtime rt(2, 1);
  std::string path;
  {
    auto first = acquire(rt, run.t.env(), {"brindlex"});
    ASSERT_TRUE(first);
    auto& primary = std::get<std::unique_ptr<Primary>>(*first);
    path = primary->socket_path();
    primary->serve([](ArgList) {});
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  auto again = acquire(rt, run.t.env(), {"brindlex"});
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<Primary>>(*again));
}

TEST(SingleInstance, StaleSocketOfACrashedInstanceIsReplaced) {
  RuntimeDir run;
  auto where = paths(run.t.env());
  ASSERT_TRUE(where);
  // A socket file that nobody listens on, as a killed instance leaves it.
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, where->socket.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);

  vantor::rt::Runtime rt(2, 1);
  auto first = acquire(rt, run.t.env(), {"brindlex"});
  ASSERT_TRUE(first) << first.error().text;
  Received received;
  std::get<std::unique_ptr<Primary>>(*first)->serve([&](ArgList l) { received.add(std::move(l)); });
  EXPECT_EQ(testing::wait_exit(start_later(run.dir, {"after crash"})).code, 0);
  ASSERT_TRUE(received.wait_count(1));
}

TEST(SingleInstance, RuntimeFolderOpenToOthersIsNotUsed) {
  RuntimeDir run;
  ::chmod(run.dir.c_str(), 0755);
  auto where = paths(run.t.env());
  ASSERT_TRUE(where) << where.error().text;
  // The engine endpoint's rule: fall back to a private folder of our own in /tmp.
  EXPECT_NE(where->socket.rfind(run.dir.string(), 0), 0u);
  EXPECT_EQ(where->socket.rfind("/tmp/brindlex-", 0), 0u);
}

}  // namespace
}  // namespace brindlex::desktop::single_instance
