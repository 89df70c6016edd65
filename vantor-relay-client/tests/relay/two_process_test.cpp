// Two processes on this machine meet at the loopback relay and talk over a relayed
// WebSocket stream. The second process is this test program again, started with the
// relay's address in its environment and told to run only the joining side.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "harness.hpp"
#include "rt/byte_stream.hpp"
#include "transport/ws_stream.hpp"

// POSIX leaves this declaration to the program; the child's environment is copied from it.
extern char** environ;

namespace vantor::relay_client::testing {
namespace {

namespace ws = transport::ws;
namespace relay = protocol::relay;
using boost::asio::awaitable;

// The parent sets both variables and the child reads them, so either one missing marks an ordinary
// run.
constexpr const char* URL_ENV = "VANTOR_TEST_RELAY_URL";
constexpr const char* CA_ENV = "VANTOR_TEST_RELAY_CA";

// Both processes build the same 32-byte id, which is how the join finds the registered slot.
relay::Token rendezvous() { return relay::Token(Bytes(32, 0x61)); }
// Each constant is one frame: a two-byte big-endian length, then the payload. 0x00 0x05 counts the
// five letters of "hello".
const Bytes HELLO{0x00, 0x05, 'h', 'e', 'l', 'l', 'o'};
const Bytes REPLY{0x00, 0x03, 'y', 'e', 's'};

// The joining side, in the child process.
TEST(RelayPeerChild, Join) {
  const char* url = std::getenv(URL_ENV);
  const char* ca_path = std::getenv(CA_ENV);
  // A plain run of the whole program also reaches this test, and there it must skip instead of
  // fail.
  if (!url || !ca_path) GTEST_SKIP() << "runs only as the second process of TwoProcesses";
  std::ifstream in(ca_path, std::ios::binary);
  Bytes ca((std::istreambuf_iterator<char>(in)), {});
  auto tls = tls::client_config({ca});
  ASSERT_TRUE(tls);
  rt::Runtime rt;
  const std::string target_url = url;
  // A coroutine cannot use the ASSERT macros, which contain a plain return. It hands back a text
  // instead: empty for success, otherwise the step that failed and its error.
  auto failure = rt::block_on(rt, [&]() -> awaitable<std::string> {
    const std::vector<std::string> offered{"vantor.v1"};
    const RelayTarget target{target_url, std::nullopt};
    auto conn = co_await connect::connect(*tls, target, offered, SendToken::no);
    if (!conn) co_return "connect: " + conn.error().fmt();
    relay::JoinSlot join;
    join.rendezvous_id = rendezvous();
    const relay::RelayMessage msg{join};
    if (auto r = co_await connect::request(conn->stream, msg); !r) co_return "join: " + r.error().fmt();
    // The relay's arrival message has to be taken off the connection here. Left there, the adaptor
    // below would deliver it as stream data.
    if (auto r = co_await connect::expect_message(conn->stream, std::chrono::seconds(10)); !r) {
      co_return "arrival: " + r.error().fmt();
    }
    ws::WsStream stream(std::move(conn->stream), ws::ExpectSelector::no, ws::SendSelector::yes);
    // Eight bytes in all: the selector 0x01, then the seven bytes of HELLO.
    Bytes out(1 + HELLO.size(), 0x01);
    std::copy(HELLO.begin(), HELLO.end(), out.begin() + 1);
    if (auto r = co_await rt::write_all(stream, out); !r) co_return "write: " + r.error().text();
    if (auto r = co_await stream.flush(); !r) co_return "flush: " + r.error().text();
    Bytes back(REPLY.size());
    if (auto r = co_await rt::read_exact(stream, back); !r) co_return "read: " + r.error().text();
    if (back != REPLY) co_return "unexpected reply";
    co_return "";
  }());
  EXPECT_EQ(failure, "");
}

TEST(RelayTwoProcesses, RelayedStreamBetweenProcesses) {
  rt::Runtime rt;
  test_relay::TestRelay relay;
  auto tls = trusting(relay);
  // The process id in the name keeps test runs going on at the same time from sharing a file.
  auto ca_file = std::filesystem::temp_directory_path() / ("vantor-relay-ca-" + std::to_string(::getpid()) + ".der");
  {
    // The inner scope closes the file, so its bytes are written out before the child opens it.
    std::ofstream out(ca_file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(relay.ca().root_der.data()),
              static_cast<std::streamsize>(relay.ca().root_der.size()));
  }
  // A destructor removes the file on the early returns of the ASSERT macros too. On the full path
  // it runs after the child has been reaped.
  struct RemoveFile {
    std::filesystem::path p;
    ~RemoveFile() { std::filesystem::remove(p); }
  } remove_ca{ca_file};

  // Our side waits at the slot first.
  auto inviter = rt::block_on(rt, [&]() -> awaitable<Result<RelayConnection, RelayError>> {
    const std::vector<std::string> offered{"vantor.v1"};
    auto c = co_await connect::connect(tls, target_of(relay), offered, SendToken::yes);
    if (!c) co_return c;
    relay::RegisterSlot reg;
    reg.rendezvous_id = rendezvous();
    reg.ttl_secs = 60;
    const relay::RelayMessage msg{reg};
    if (auto r = co_await connect::request(c->stream, msg); !r) co_return unexpected(r.error());
    // The child is started only after the relay has confirmed the slot, so its join cannot come
    // before the registration.
    if (auto w = co_await connect::expect_waiting(c->stream); !w) co_return unexpected(w.error());
    co_return c;
  }());
  ASSERT_TRUE(inviter) << inviter.error().fmt();

  const std::string url_env = std::string(URL_ENV) + "=" + relay.url();
  const std::string ca_env = std::string(CA_ENV) + "=" + ca_file.string();
  std::vector<std::string> env_store{url_env, ca_env};
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  // These pointers lead into the strings of env_store, so they are taken once it has stopped
  // growing; a reallocation would leave them dangling. The list must end with a null pointer.
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  // On Linux this link names the running executable, whatever path or working directory it was
  // started with.
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string filter = "--gtest_filter=RelayPeerChild.Join";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t child = 0;
  // posix_spawn returns the error number itself, so zero is the success value.
  ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);

  auto talk = rt::block_on(rt, [&]() -> awaitable<std::string> {
    // This message comes once the child has joined, so the limit also has to cover the start of a
    // process. It stays below the slot's 60 seconds.
    if (auto r = co_await connect::expect_message(inviter->stream, std::chrono::seconds(20)); !r) {
      co_return "arrival: " + r.error().fmt();
    }
    // The selector flags mirror the child's: that side sends the selector, this side expects it.
    ws::WsStream stream(std::move(inviter->stream), ws::ExpectSelector::yes, ws::SendSelector::no);
    Bytes in(1 + HELLO.size());
    if (auto r = co_await rt::read_exact(stream, in); !r) co_return "read: " + r.error().text();
    if (in[0] != 0x01 || !std::equal(HELLO.begin(), HELLO.end(), in.begin() + 1)) co_return "unexpected hello";
    if (auto r = co_await rt::write_all(stream, REPLY); !r) co_return "write: " + r.error().text();
    if (auto r = co_await stream.shutdown(); !r) co_return "shutdown: " + r.error().text();
    co_return "";
  }());
  EXPECT_EQ(talk, "");

  // The child ends on its own; a bounded wait, then it is stopped.
  int status = 0;
  bool exited = false;
  // At most 300 rounds of 50 ms, about 15 seconds. With WNOHANG, waitpid returns 0 while the child
  // still runs and its pid once it has ended.
  for (int i = 0; i < 300 && !exited; ++i) {
    exited = ::waitpid(child, &status, WNOHANG) == child;
    if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The second waitpid blocks until the killed child is reaped, so no zombie stays behind. The
  // flag remains false and fails the test below.
  if (!exited) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  EXPECT_TRUE(exited);
  // A child in which a check failed exits with a non-zero status. One that merely skipped would
  // exit with zero, but then the talk above would have failed waiting for its arrival.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace vantor::relay_client::testing
