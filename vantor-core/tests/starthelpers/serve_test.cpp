/*
 * Runs serve_in_process as a watcher over a server task that fails, and checks what is let go once
 * that task ends. The watcher takes over the shared state and a channel sender, so the receiver
 * sees the end of the channel only when no other sender is left.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "embed/serve.hpp"
#include "rt/runtime.hpp"

namespace vantor::embed {
namespace {

struct ServerShared {
  int connections = 1;
};

struct Note {
  int kind = 0;
};

// A server task that ends with a failure the watcher must drop.
boost::asio::awaitable<void> failing_server(std::shared_ptr<ServerShared>) {
  throw std::runtime_error("pipe broke");
  // Makes the function a coroutine, so the throw happens inside the spawned task and not at the
  // call.
  co_return;
}

TEST(ServeInProcess, ReleasesSharedStateAndSenderOnceTheServerEnds) {
  for (const bool other_sender : {false, true}) {
    SCOPED_TRACE(other_sender ? "another sender remains" : "watcher holds the last sender");
    rt::Runtime rt(1, 1);
    auto [tx, rx] = rt::channel<Note>(rt.executor(), rt::Inbox<Note>::UNBOUNDED);
    std::optional<rt::Sender<Note>> kept;
    // The copy must be taken before `tx` is moved into the watcher below.
    if (other_sender) kept = tx;

    auto shared = std::make_shared<ServerShared>();
    std::weak_ptr<ServerShared> watched = shared;
    auto server = rt::spawn(rt.executor(), failing_server(shared), "in-process server");
    auto watcher = rt::spawn(rt.executor(), serve_in_process(server, std::move(shared), std::move(tx)),
                             "in-process watcher");

    // The closure needs a name: its coroutine uses the captures by reference and must not outlive
    // it.
    auto wait = [&]() -> boost::asio::awaitable<bool> { co_return co_await watcher.finished(); };
    ASSERT_TRUE(rt::block_on(rt, wait()));
    EXPECT_TRUE(server.is_finished());
    EXPECT_TRUE(watched.expired());
    EXPECT_EQ(rx.inbox().has_ended(), !other_sender);
    if (!other_sender) {
      // The waiting party is woken with the end, not left waiting.
      auto next = rt::block_on(rt, rx.receive());
      EXPECT_FALSE(next);
    }
  }
}

}  // namespace
}  // namespace vantor::embed
