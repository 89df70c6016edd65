// Two processes on this machine: the dialing side runs in a forked child with a
// runtime of its own, the accepting side here.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "quic_test_support.hpp"
#include "transport/quic.hpp"

namespace vantor::transport::quic {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Shuts its sending side down before reading, because the parent answers only after it has read to
// the end. Any failed step gives false, which the child turns into exit code 1.
asio::awaitable<bool> dial_and_talk(SocketAddr to) {
  auto s = co_await connect(to);
  if (!s) co_return false;
  if (!co_await rt::write_all(*s, as_bytes("ping from the child"))) co_return false;
  if (!co_await s->shutdown()) co_return false;
  auto got = co_await test::read_to_end(*s);
  co_return got && test::to_string(*got) == "pong from the parent";
}

// Returns the client's text on success and the failed step otherwise, so the one comparison at the
// end of the test also says what went wrong.
asio::awaitable<std::string> accept_and_answer(Endpoint ep) {
  auto s = co_await test::accept_one(ep);
  if (!s) co_return "accept: " + s.error().display();
  auto got = co_await test::read_to_end(*s);
  if (!got) co_return "read: " + got.error().text();
  if (!co_await rt::write_all(*s, as_bytes("pong from the parent"))) co_return "write failed";
  if (!co_await s->shutdown()) co_return "shutdown failed";
  co_return test::to_string(*got);
}

TEST(QuicProcesses, ChildDialsParent) {
  // Nothing runs on this context until the runner thread starts in the parent, after the fork.
  asio::io_context io;
  // Bound before the fork, served after it: the child starts with no threads of ours.
  auto ep = configure_server(io.get_executor(), SocketAddr::v4_loopback(0));
  ASSERT_TRUE(ep);
  auto to = *local_addr(*ep);

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 1;
    {
      // The inner scope destroys the runtime before _exit, which runs no destructors.
      rt::Runtime child_rt(1);
      code = rt::block_on(child_rt, dial_and_talk(to)) ? 0 : 1;
    }
    ::_exit(code);
  }

  auto answer = asio::co_spawn(io, accept_and_answer(*ep), asio::use_future);
  std::thread runner([&] { io.run(); });
  auto status = answer.wait_for(20s);
  // Asks for the answer only when it is ready, since get() would otherwise block without a limit.
  std::string got = status == std::future_status::ready ? answer.get() : "no connection within 20 s";

  int wstatus = 0;
  pid_t done = 0;
  // 200 polls of 50 ms give the child about 10 s.
  for (int i = 0; i < 200 && done == 0; ++i) {
    done = ::waitpid(pid, &wstatus, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(50ms);
  }
  // The kill leaves `done` at 0, so the assertion below still reports the hang, and the blocking
  // wait reaps the child.
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &wstatus, 0);
  }
  // Makes run() return even with work still pending, without which the join could wait forever.
  io.stop();
  runner.join();

  EXPECT_EQ(got, "ping from the child");
  ASSERT_NE(done, 0) << "the child did not finish";
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
}

}  // namespace
}  // namespace vantor::transport::quic
