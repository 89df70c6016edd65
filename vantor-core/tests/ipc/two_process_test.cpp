// A background engine in a child process, reached over its real socket from here; and a
// client of another account, refused before anything it sends is read.
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "engine_runtime/engine_fixture.hpp"
#include "ipc/client.hpp"
#include "ipc/server.hpp"
#include "ipc_support.hpp"
#include "../state/temp_dir.hpp"

namespace vantor::ipc::testing {
namespace {

using client::Client;
using client::Method;
using vantor::testing::TempDir;

// The child's whole life: an engine started as a daemon, served on the endpoint until a
// client asks it to stop. Runs in a forked child of a process with no other thread.
int run_daemon(const std::filesystem::path& state, const endpoint::Endpoint& ep, int ready_fd) {
  rt::Runtime rt(2, 2);
  auto options = engine::testing::options_for(state, "background device");
  options.daemon = true;
  auto engine = engine::testing::start_on(rt, std::move(options));
  if (!engine) return 2;
  auto stop = (*engine)->parts->stop.subscribe();
  auto server = server::start(*engine, ep);
  if (!server) return 3;
  if (::write(ready_fd, "R", 1) != 1) return 4;
  rt::block_on(rt, [&]() -> boost::asio::awaitable<void> {
    while (!stop.get())
      if (!co_await stop.changed()) co_return;
  }());
  rt::block_on(rt, std::move(*server).shutdown());
  engine::testing::stop(rt, *engine);
  return 0;
}

struct DaemonChild {
  TempDir state;
  TempDir run;
  endpoint::Endpoint ep{(run.path / "brindlex.sock").string()};
  pid_t pid = -1;
  int ready_fd = -1;

  DaemonChild() {
    int p[2];
    if (::pipe(p) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(p[0]);
      ::_exit(run_daemon(state.path / "state", ep, p[1]));
    }
    ::close(p[1]);
    ready_fd = p[0];
  }
  ~DaemonChild() {
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (ready_fd >= 0) ::close(ready_fd);
  }
  bool ready() {
    pollfd p{ready_fd, POLLIN, 0};
    char c = 0;
    return ::poll(&p, 1, 60'000) == 1 && ::read(ready_fd, &c, 1) == 1 && c == 'R';
  }
  // The child's exit code, waiting at most about 30 s.
  int exit_code() {
    for (int i = 0; i < 3000; ++i) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      ::usleep(10'000);
    }
    return -1;
  }
};

TEST(TwoProcesses, AClientDrivesABackgroundEngineAndStopsIt) {
  DaemonChild daemon;  // forked before this process starts any thread
  ASSERT_GT(daemon.pid, 0);
  ASSERT_TRUE(daemon.ready());

  rt::Runtime rt(2, 1);
  auto socket = rt::block_on(rt, endpoint::open_client(daemon.ep));
  ASSERT_TRUE(socket);
  auto client = Client::start(std::move(*socket), rt.executor());
  auto hello = rt::block_on(rt, client.hello());
  ASSERT_TRUE(hello) << hello.error().message;
  EXPECT_TRUE(hello->daemon);
  EXPECT_EQ(hello->ipc_major, 1u);
  EXPECT_EQ(hello->ipc_minor, 5u);
  EXPECT_EQ(hello->display_name, "background device");
  client.set_engine_info(*hello);

  auto status = rt::block_on(rt, client.status());
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->peer_id, hello->peer_id);
  auto settings = rt::block_on(rt, client.get_settings(std::nullopt));
  ASSERT_TRUE(settings) << settings.error().message;
  EXPECT_FALSE(settings->empty());
  EXPECT_TRUE(rt::block_on(rt, client.call_value(Method::peers_list, {})));
  EXPECT_TRUE(rt::block_on(rt, client.call_value(Method::relays_list, {})));
  auto transfers = rt::block_on(rt, client.list_transfers({}));
  ASSERT_TRUE(transfers) << transfers.error().message;
  EXPECT_TRUE(transfers->transfers.empty());
  auto unknown = rt::block_on(rt, client.call(Method::peers_get, {}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, 0x8004u);

  // Settings changed (kind 10) reaches a subscribed client.
  Map kinds;
  protocol::api::put(kinds, 1, Value::from_array([] {
                       protocol::cbor::Array a;
                       a.push_back(Value::from_u64(10));
                       return a;
                     }()));
  ASSERT_TRUE(rt::block_on(rt, client.call(Method::events_subscribe, std::move(kinds))));
  std::vector<protocol::api::SettingChange> change{{1, protocol::api::SettingValue(false)}};
  ASSERT_TRUE(rt::block_on(rt, client.change_settings(change)));
  auto event = rt::block_on(rt, client.events().receive());
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind(), 10u);

  ASSERT_TRUE(rt::block_on(rt, client.call(Method::daemon_stop, {})));
  EXPECT_EQ(daemon.exit_code(), 0);
  EXPECT_FALSE(rt::block_on(rt, client.events().receive()));  // the connection ended with it
  rt::block_on(rt, client.close());
}

// A client whose effective uid is not ours reaches the socket (the file system lets it
// through: its fsuid stays root) and is closed before any byte of it is read.
TEST(TwoProcesses, AClientOfAnotherAccountIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  TempDir run;
  rt::Runtime rt(2, 1);
  ScriptedService script(rt);
  endpoint::Endpoint ep{(run.path / "brindlex.sock").string()};
  auto server = server::start_with(rt.executor(), script.service(), ep);
  ASSERT_TRUE(server) << server.error().display();

  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const Bytes hello = request(1, HELLO, hello_map());
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here: the parent has threads.
    constexpr uid_t UNUSED_UID = 54'321;
    char verdict = 'x';
    if (::seteuid(UNUSED_UID) == 0) {
      ::setfsuid(0);
      const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, ep.name.data(), ep.name.size());
      if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        // The server may have closed already: no SIGPIPE for the write.
        [[maybe_unused]] auto w = ::send(s, hello.data(), hello.size(), MSG_NOSIGNAL);
        char buf[16];
        // The server closes without answering: the end of the stream, or a reset.
        verdict = ::read(s, buf, sizeof buf) <= 0 ? 'C' : 'A';
      } else {
        verdict = 'N';
      }
    }
    [[maybe_unused]] auto w = ::write(p[1], &verdict, 1);
    ::_exit(0);
  }
  ::close(p[1]);
  char verdict = 0;
  ASSERT_EQ(::read(p[0], &verdict, 1), 1);
  ::close(p[0]);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(verdict, 'C') << "x: no uid change, N: no connection, A: an answer came";
  EXPECT_EQ(script.registered.load(), 0);

  // Our own account is still served.
  auto socket = rt::block_on(rt, endpoint::open_client(ep));
  ASSERT_TRUE(socket);
  auto client = Client::start(std::move(*socket), rt.executor());
  EXPECT_TRUE(rt::block_on(rt, client.call(Method::session_hello, client::hello_params())));
  rt::block_on(rt, client.close());
  rt::block_on(rt, std::move(*server).shutdown());
}

}  // namespace
}  // namespace vantor::ipc::testing
