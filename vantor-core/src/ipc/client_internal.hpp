#pragma once
// The client's shared state and its transports; only the client's own sources include it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "ipc/client.hpp"
#include "rt/oneshot.hpp"
#include "rt/semaphore.hpp"
#include "rt/task.hpp"

namespace vantor::ipc::client {

// Request id -> the waiting caller's reply slot. Closed for good when the connection
// task ends: every waiting caller and every later one gets Closed.
class PendingTable {
 public:
  // False (and nothing inserted) once closed. An entry with the same id is replaced;
  // its caller gets Closed.
  bool insert(std::uint32_t id, rt::Reply<Answer> reply);
  void remove(std::uint32_t id);
  // Hands the answer to the caller waiting for id; an unknown id is dropped.
  void complete(std::uint32_t id, Answer answer);
  void close_all();

 private:
  std::mutex mutex_;
  bool closed_ = false;
  std::unordered_map<std::uint32_t, rt::Reply<Answer>> waiting_;
};

struct Client::Shared {
  explicit Shared(const rt::Executor& e) : ex(e) {}
  rt::Executor ex;
  mutable std::mutex info_mutex;
  protocol::api::HelloResult info;

  // Over the socket.
  std::shared_ptr<PendingTable> pending;
  std::shared_ptr<rt::WriteHalf> write;
  std::optional<rt::Semaphore> write_lock;  // one frame on the socket at a time
  rt::TaskHandle task;
  std::atomic<std::uint32_t> next_id{1};

  // In-process.
  std::optional<engine::api::RequestContext> ctx;
  rt::TaskHandle event_task;
};

// A call on whichever transport the client has; Closed for a closed client.
boost::asio::awaitable<Answer> call_shared(std::shared_ptr<Client::Shared> s, std::uint16_t wire, Params params);
boost::asio::awaitable<Answer> call_socket(std::shared_ptr<Client::Shared> s, std::uint16_t wire, Params params);
boost::asio::awaitable<Answer> call_in_process(std::shared_ptr<Client::Shared> s, std::uint16_t wire,
                                               Params params);

// The socket's only reader: routes answers by id and decodes events, until the
// connection ends or the engine breaks the protocol.
boost::asio::awaitable<void> run_connection(std::shared_ptr<rt::ReadHalf> in, std::shared_ptr<PendingTable> pending,
                                            rt::Sender<protocol::ipc::Event> events);
// The in-process connection's event reader: the engine's encoded frames, decoded.
boost::asio::awaitable<void> forward_in_process_events(FrameQueuePtr queue, rt::Sender<protocol::ipc::Event> events);
// One in-process request: the dispatcher with request id 0 on the connection's context.
boost::asio::awaitable<engine::api::Outcome> run_in_process_request(engine::api::RequestContext ctx,
                                                                    std::uint16_t wire, Params params);

}  // namespace vantor::ipc::client
