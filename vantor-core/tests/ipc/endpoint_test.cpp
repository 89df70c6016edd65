// The endpoint's name, and what binding does with whatever is already at the path.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "ipc/endpoint.hpp"
#include "ipc/peer_identity.hpp"
#include "ipc_support.hpp"
#include "../state/temp_dir.hpp"

namespace vantor::ipc::testing {
namespace {

using endpoint::EndpointError;
using vantor::testing::TempDir;

endpoint::Lookup env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Endpoint, SuffixRule) {
  TempDir run;
  const std::string dir = run.path.string();
  struct Case {
    const char* name;
    std::optional<std::string> suffix;
    std::optional<std::string> file;  // none: refused
  };
  const Case cases[] = {
      {"unset", std::nullopt, "brindlex.sock"},
      {"a dash", "-", "brindlex--.sock"},
      {"an underscore", "_", "brindlex-_.sock"},
      {"32 letters", std::string(32, 'a'), "brindlex-" + std::string(32, 'a') + ".sock"},
      {"33 letters", std::string(33, 'a'), std::nullopt},
      {"empty", "", std::nullopt},
      {"a blank", "a b", std::nullopt},
      {"a dot", "a.b", std::nullopt},
      {"a slash", "../x", std::nullopt},
      {"a non-ASCII letter", "\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> vars{{"XDG_RUNTIME_DIR", dir}};
    if (c.suffix) vars["BRINDLEX_PIPE_SUFFIX"] = *c.suffix;
    auto ep = endpoint::pipe_name(env(vars));
    if (!c.file) {
      ASSERT_FALSE(ep);
      EXPECT_EQ(ep.error().kind, EndpointError::Kind::invalid);
      EXPECT_EQ(ep.error().text, "BRINDLEX_PIPE_SUFFIX must be 1 to 32 characters of A-Z a-z 0-9 _ -");
    } else {
      ASSERT_TRUE(ep);
      EXPECT_EQ(ep->name, dir + "/" + *c.file);
    }
  }
}

TEST(Endpoint, RuntimeDirMustBePrivateAbsoluteAndOurs) {
  TempDir run;
  const std::string fallback = "/tmp/brindlex-" + std::to_string(::geteuid()) + "/brindlex.sock";
  auto name_with = [](std::string xdg) { return endpoint::pipe_name(env({{"XDG_RUNTIME_DIR", std::move(xdg)}}))->name; };
  EXPECT_EQ(name_with(run.path.string()), run.path.string() + "/brindlex.sock");
  EXPECT_EQ(endpoint::pipe_name(env({}))->name, fallback);
  EXPECT_EQ(name_with("relative/dir"), fallback);
  ::chmod(run.path.c_str(), 0755);
  EXPECT_EQ(name_with(run.path.string()), fallback);
}

// The socket's folder is refused unless it is ours, a folder and private; the text
// says what the folder is and what it must be.
TEST(Endpoint, SocketFolderRefusalsSayWhatIsWrong) {
  struct Case {
    const char* name;
    mode_t mode;     // 0: a regular file stands at the path
    uid_t owner;     // whose folder it must be
    const char* why; // after the quoted path; null: accepted
  };
  const uid_t me = ::geteuid();
  const Case cases[] = {
      {"private", 0700, me, nullptr},
      {"readable by all", 0755, me, " has mode 0755; it must be 0700 (private)"},
      {"group may enter", 0710, me, " has mode 0710; it must be 0700 (private)"},
      {"sticky", 01700, me, " has mode 1700; it must be 0700 (private)"},
      {"owner may not write", 0500, me, " has mode 0500; it must be 0700 (private)"},
      {"another account's", 0700, me + 1, " belongs to another account"},
      {"a file", 0, me, " is not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const auto dir = t.path / "brindlex-test";
    if (c.mode == 0) {
      ASSERT_TRUE(std::ofstream(dir).good());
    } else {
      ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
      ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    }
    auto r = endpoint::check_socket_dir(dir, c.owner);
    if (!c.why) {
      EXPECT_TRUE(r) << r.error().text();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "\"" + dir.string() + "\"" + c.why);
  }
}

struct Bound {
  TempDir run;
  rt::Runtime rt{1, 1};
  endpoint::Endpoint ep{(run.path / "brindlex.sock").string()};
};

mode_t mode_of(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode;
}

TEST(Endpoint, SocketIsPrivateAndGoesWithTheListener) {
  Bound b;
  {
    auto l = endpoint::create_listener(b.rt.executor(), b.ep);
    ASSERT_TRUE(l) << l.error().display();
    EXPECT_TRUE(S_ISSOCK(mode_of(b.ep.name)));
    EXPECT_EQ(mode_of(b.ep.name) & 07777, 0600u);
  }
  EXPECT_FALSE(std::filesystem::exists(b.ep.name));
}

TEST(Endpoint, LiveSocketIsNotTakenOver) {
  Bound b;
  auto first = endpoint::create_listener(b.rt.executor(), b.ep);
  ASSERT_TRUE(first);
  auto second = endpoint::create_listener(b.rt.executor(), b.ep);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, EndpointError::Kind::not_owned);
  EXPECT_EQ(second.error().text, "the socket " + b.ep.name + " exists already; another process may be squatting on it");
  // The first still accepts.
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, b.ep.name.c_str());
  EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);
}

TEST(Endpoint, StaleSocketOfACrashedEngineIsReplaced) {
  Bound b;
  // A socket bound and closed without unlinking: what a killed engine leaves.
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, b.ep.name.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);
  auto l = endpoint::create_listener(b.rt.executor(), b.ep);
  ASSERT_TRUE(l) << l.error().display();
  EXPECT_EQ(mode_of(b.ep.name) & 07777, 0600u);
}

// A Unix socket bound at `path`; listening when asked. Closing the descriptor leaves
// the file behind, as a killed engine does.
int bound_socket(const std::string& path, bool listening, int type = SOCK_STREAM) {
  const int s = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  if (listening) EXPECT_EQ(::listen(s, 4), 0);
  return s;
}

// Whatever holds the path is refused and left as it was; the kind and the text say
// what it is, so that a file of ours in the way is not taken for a squatter.
TEST(Endpoint, AnythingElseAtThePathIsRefusedAndLeftAlone) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const std::string& other)> make;
    EndpointError::Kind kind;
    const char* what;  // the text after the path
  };
  const char* const blocked_by = " is blocked by a ";
  const char* const move_away = " that is not a socket; move it away, then try again";
  const Case cases[] = {
      {"regular file", [](auto& p, auto&) { vantor::testing::write_file(p, "keep me"); }, EndpointError::Kind::blocked,
       "regular file"},
      {"directory", [](auto& p, auto&) { std::filesystem::create_directory(p); }, EndpointError::Kind::blocked,
       "directory"},
      {"FIFO", [](auto& p, auto&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, EndpointError::Kind::blocked, "FIFO"},
      {"link to a stale socket",
       [](auto& p, auto& other) {
         ::close(bound_socket(other, false));
         std::filesystem::create_symlink(other, p);
       },
       EndpointError::Kind::blocked, "symbolic link"},
      {"dangling link", [](auto& p, auto& other) { std::filesystem::create_symlink(other, p); },
       EndpointError::Kind::blocked, "symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bound b;
    const std::string other = (b.run.path / "other.sock").string();
    c.make(b.ep.name, other);
    const mode_t before = mode_of(b.ep.name);
    const bool other_existed = std::filesystem::exists(std::filesystem::symlink_status(other));
    auto l = endpoint::create_listener(b.rt.executor(), b.ep);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().kind, c.kind);
    EXPECT_EQ(l.error().text, "the socket " + b.ep.name + blocked_by + c.what + move_away);
    EXPECT_EQ(mode_of(b.ep.name), before);
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(other)), other_existed);
    if (std::string(c.name) == "regular file") EXPECT_EQ(vantor::testing::read_file(b.ep.name), "keep me");
  }
}

// A socket file of another account is never ours to replace, whether someone listens
// on it or not. Handing a socket to another uid needs root.
TEST(Endpoint, SocketOfAnotherUserIsRefusedAsForeign) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a socket file to another uid";
  constexpr uid_t OTHER = 65534;
  for (const bool live : {false, true}) {
    SCOPED_TRACE(live ? "live" : "stale");
    Bound b;
    const int s = bound_socket(b.ep.name, live);
    if (!live) ::close(s);
    ASSERT_EQ(::lchown(b.ep.name.c_str(), OTHER, OTHER), 0);
    auto l = endpoint::create_listener(b.rt.executor(), b.ep);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().kind, EndpointError::Kind::foreign);
    EXPECT_EQ(l.error().text,
              "the socket " + b.ep.name + " belongs to another user (uid 65534); only that user or root can remove it");
    struct stat st {};
    ASSERT_EQ(::lstat(b.ep.name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_uid, OTHER);
    if (live) ::close(s);
  }
}

// A live socket of another type at the path answers, as a squatter would.
TEST(Endpoint, LiveDatagramSocketIsNotTakenOver) {
  Bound b;
  const int s = bound_socket(b.ep.name, false, SOCK_DGRAM);
  auto l = endpoint::create_listener(b.rt.executor(), b.ep);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().kind, EndpointError::Kind::not_owned);
  EXPECT_TRUE(S_ISSOCK(mode_of(b.ep.name)));
  ::close(s);
}

// Looking at what holds the path can fail in the system itself; that is an error of
// the system, not a squatter. With one descriptor left to the process, the listener's
// own socket takes it and the probe of the stale socket cannot get one.
// Once a job has run on the pool, both threads of a Bound runtime are running.
boost::asio::awaitable<bool> pool_job_ran(rt::Runtime& rt) {
  co_return (co_await rt::blocking(rt, [] {})).has_value();
}

TEST(Endpoint, ASystemFailureWhileLookingAtThePathIsIo) {
  Bound b;
  // The descriptor limit is the whole process's: a runtime thread still starting under it
  // fails the sanitizers' first checks on that thread, which need descriptors of their own.
  ASSERT_TRUE(rt::block_on(b.rt, pool_job_ran(b.rt)));
  ::close(bound_socket(b.ep.name, false));
  const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto l = endpoint::create_listener(b.rt.executor(), b.ep);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().kind, EndpointError::Kind::io);
  EXPECT_EQ(l.error().io.os_code, EMFILE);
  EXPECT_TRUE(S_ISSOCK(mode_of(b.ep.name)));  // left alone
}

// Runs `f` on a thread of its own whose credentials are another uid's, with a
// runtime whose threads inherit them; the rest of the process keeps root. The raw
// system call changes this thread only (the libc wrapper would change them all).
template <class F>
void as_other_user(uid_t uid, F&& f) {
  std::thread t([&] {
    if (::syscall(SYS_setresuid, uid, uid, uid) != 0) {
      ADD_FAILURE() << "setresuid: " << std::strerror(errno);
      return;
    }
    rt::Runtime other{1, 1};
    f(other);
  });
  t.join();
}

// A server of another uid: a child process that listens on a socket bound for it, after
// giving up root. The kernel records the listener's credentials at listen().
struct ForeignServer {
  pid_t pid = -1;
  bool ready = false;
  ForeignServer(const std::string& path, uid_t uid) {
    const int s = bound_socket(path, false);
    int pipefd[2];
    if (::pipe(pipefd) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      if (::syscall(SYS_setresuid, uid, uid, uid) != 0 || ::listen(s, 4) != 0) ::_exit(1);
      (void)!::write(pipefd[1], "x", 1);
      ::pause();
      ::_exit(0);
    }
    ::close(s);
    ::close(pipefd[1]);
    char c;
    ready = ::read(pipefd[0], &c, 1) == 1;
    ::close(pipefd[0]);
  }
  ~ForeignServer() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

TEST(Endpoint, ClientOpenTellsMissingFromRefused) {
  Bound b;
  auto missing = rt::block_on(b.rt, endpoint::open_client(b.ep));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, endpoint::OpenError::Kind::missing);

  // A stale socket: nobody listens, which is as good as missing.
  ::close(bound_socket(b.ep.name, false));
  auto stale = rt::block_on(b.rt, endpoint::open_client(b.ep));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, endpoint::OpenError::Kind::missing);
  std::filesystem::remove(b.ep.name);

  auto l = endpoint::create_listener(b.rt.executor(), b.ep);
  ASSERT_TRUE(l);
  auto open = rt::block_on(b.rt, endpoint::open_client(b.ep));
  EXPECT_TRUE(open);
}

// Refused is not missing: the system denied us the socket, or the process behind it
// is not ours. Both need root to arrange.
TEST(Endpoint, ClientOpenRefusesWhatItMayNotUseOrCannotVerify) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another uid";
  constexpr uid_t OTHER = 65534;
  {
    SCOPED_TRACE("socket not accessible to us");
    Bound b;
    auto l = endpoint::create_listener(b.rt.executor(), b.ep);  // root's, 0600 in a 0700 folder
    ASSERT_TRUE(l);
    std::optional<Result<std::unique_ptr<rt::ByteStream>, endpoint::OpenError>> got;
    as_other_user(OTHER, [&](rt::Runtime& other) { got.emplace(rt::block_on(other, endpoint::open_client(b.ep))); });
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().kind, endpoint::OpenError::Kind::not_accessible);
    EXPECT_EQ(got->error().text, "the socket " + b.ep.name + " is not accessible to the current user");
  }
  {
    SCOPED_TRACE("server of another uid");
    Bound b;
    ForeignServer server(b.ep.name, OTHER);
    ASSERT_TRUE(server.ready);
    auto got = rt::block_on(b.rt, endpoint::open_client(b.ep));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, endpoint::OpenError::Kind::not_verified);
    EXPECT_EQ(got.error().text, endpoint::identity_error(b.ep));
  }
}

}  // namespace
}  // namespace vantor::ipc::testing
