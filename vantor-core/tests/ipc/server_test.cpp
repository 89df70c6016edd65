// The accept loop over a real socket, against the scripted service.
#include "ipc/client.hpp"
#include "ipc/server.hpp"
#include "ipc_support.hpp"
#include "../state/temp_dir.hpp"

namespace vantor::ipc::testing {
namespace {

using client::Client;
using client::Method;

struct Listening {
  vantor::testing::TempDir run;
  rt::Runtime rt{2, 1};
  ScriptedService script{rt};
  endpoint::Endpoint ep{(run.path / "brindlex.sock").string()};
  std::optional<server::Server> server;

  Listening() {
    auto s = server::start_with(rt.executor(), script.service(), ep);
    if (!s) {
      ADD_FAILURE() << s.error().display();
      return;
    }
    server.emplace(std::move(*s));
  }
  ~Listening() {
    for (int i = 0; i < 10; ++i) script.release->try_send(0);
    if (server) rt::block_on(rt, std::move(*server).shutdown());
  }
  Client connect() {
    auto stream = rt::block_on(rt, endpoint::open_client(ep));
    EXPECT_TRUE(stream);
    auto c = Client::start(std::move(*stream), rt.executor());
    EXPECT_TRUE(rt::block_on(rt, c.call(Method::session_hello, hello_map())));
    return c;
  }
};

TEST(Server, AClientKilledMidRequestLeavesTheOthersServed) {
  Listening l;
  ASSERT_TRUE(l.server);
  {
    auto stream = rt::block_on(l.rt, endpoint::open_client(l.ep));
    ASSERT_TRUE(stream);
    std::shared_ptr<rt::ByteStream> shared(std::move(*stream));
    rt::WriteHalf out(shared);
    ASSERT_TRUE(rt::block_on(l.rt, out.write_all(request(1, HELLO, hello_map()))));
    ASSERT_TRUE(rt::block_on(l.rt, out.write_all(request(2, SLOW))));
    ASSERT_TRUE(rt::block_on(l.rt, l.script.starts->receive()));
  }  // gone without a word, its request still running
  auto other = l.connect();
  Map p;
  protocol::api::put(p, 1, Value::from_u64(9));
  auto echoed = rt::block_on(l.rt, other.call(static_cast<Method>(ECHO), std::move(p)));
  ASSERT_TRUE(echoed);
  l.script.release->try_send(0);  // the dead client's request ends into a closed connection
  EXPECT_TRUE(rt::block_on(l.rt, other.call(static_cast<Method>(NO_RESULT), {})));
  rt::block_on(l.rt, other.close());
}

TEST(Server, ShutdownEndsConnectionsAndRemovesTheSocket) {
  Listening l;
  ASSERT_TRUE(l.server);
  auto c = l.connect();
  rt::block_on(l.rt, std::move(*l.server).shutdown());
  l.server.reset();
  EXPECT_FALSE(rt::block_on(l.rt, c.events().receive()));  // the connection ended
  EXPECT_FALSE(std::filesystem::exists(l.ep.name));
  auto again = server::start_with(l.rt.executor(), l.script.service(), l.ep);  // the name is free again
  ASSERT_TRUE(again);
  rt::block_on(l.rt, std::move(*again).shutdown());
  rt::block_on(l.rt, c.close());
}

}  // namespace
}  // namespace vantor::ipc::testing
