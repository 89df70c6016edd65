#pragma once
// Embedded mode: the engine serves the desktop's own client over an in-process
// connection. The watcher below outlives that connection's server task and then lets
// go of what the task shared with the client side.
//
// The IPC server's types are not known here: the shared state and the notification
// sender come in as whatever the server uses, and are only released.
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "rt/channel.hpp"
#include "rt/task.hpp"

namespace vantor::embed {

// Waits for the server task to end, ignoring how it ended, then releases `shared`,
// then `notify`. Each is released by dropping this reference only.
boost::asio::awaitable<void> watch_in_process(rt::TaskHandle server, std::shared_ptr<void> shared,
                                              std::shared_ptr<void> notify);

// The watcher of the in-process connection. When it held the last copy of the sender,
// the channel closes and the party waiting on it sees the end.
template <class Shared, class Note>
boost::asio::awaitable<void> serve_in_process(rt::TaskHandle server, std::shared_ptr<Shared> shared,
                                              rt::Sender<Note> notify) {
  return watch_in_process(std::move(server), std::move(shared),
                          std::make_shared<rt::Sender<Note>>(std::move(notify)));
}

}  // namespace vantor::embed
