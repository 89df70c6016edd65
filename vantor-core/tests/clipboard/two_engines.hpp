#pragma once
// Two devices, each a session hub with a clipboard engine over its own state.db, and
// a pump that hands the hub's session events to the engine as the engine's session
// event pump does. Sessions run over real loopback sockets.
#include <atomic>
#include <mutex>
#include <vector>

#include "clipboard/private_copy.hpp"
#include "clipboard/receive.hpp"
#include "session/hub_fixture.hpp"
#include "support.hpp"

namespace vantor::clipboard::testing {

struct ClipNode {
  ClipNode(rt::Runtime& rt, std::string id, std::uint8_t key, std::shared_ptr<ClipboardBackend> b,
           session::hub::LocalParams params = {})
      : rt(rt), device(rt, std::move(id), key, params), backend(std::move(b)), engine(rt, backend, device.id, device.hub.handle) {}

  // The engine's tasks, and the pump of session events into it.
  void start() {
    tasks = engine::start(engine.engine);
    pump = rt::spawn(rt.executor(), pump_events(std::move(device.hub.events), engine.engine, sessions_up, peer_errors),
                     "test_session_pump");
  }
  void stop() {
    pump.abort();
    for (auto& t : tasks) t.abort();
    rt::block_on(rt, engine::stop(engine.engine));
    device.stop(rt);
  }
  // Both directions allowed for the other device, unless told otherwise.
  void allow(const ClipNode& other, bool send = true, bool receive = true) { engine.db.peer(other.device.id, send, receive); }

  // Codes of the ERROR messages the peer sent, in order.
  struct PeerErrors {
    std::mutex mutex;
    std::vector<std::uint32_t> codes;
  };
  std::vector<std::uint32_t> errors_from_peer() {
    std::lock_guard l(peer_errors->mutex);
    return peer_errors->codes;
  }

  static boost::asio::awaitable<void> pump_events(rt::Receiver<session::hub::SessionEvent> events,
                                                  engine::EnginePtr e, std::shared_ptr<std::atomic<int>> up,
                                                  std::shared_ptr<PeerErrors> errors) {
    for (;;) {
      auto ev = co_await events.receive();
      if (!ev) co_return;
      if (auto* err = std::get_if<session::hub::ev::PeerError>(&*ev)) {
        std::lock_guard l(errors->mutex);
        errors->codes.push_back(err->code);
      }
      const bool is_up = std::holds_alternative<session::hub::ev::SessionUp>(*ev);
      if (auto c = engine::clipboard_event_of(*ev)) co_await engine::on_session_event(e, std::move(*c));
      if (is_up) ++*up;
    }
  }

  rt::Runtime& rt;
  session::testing::Device device;
  std::shared_ptr<ClipboardBackend> backend;
  EngineFixture engine;
  rt::TaskHandle pump;
  std::vector<rt::TaskHandle> tasks;
  std::shared_ptr<std::atomic<int>> sessions_up = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<PeerErrors> peer_errors = std::make_shared<PeerErrors>();
};

// a dials b; both engines have seen the session open.
inline bool connect(rt::Runtime& rt, ClipNode& a, ClipNode& b) {
  const int up_a = *a.sessions_up, up_b = *b.sessions_up;
  auto r = session::testing::dial(rt, a.device, b.device);
  if (!r || !*r) return false;
  return eventually([&] { return *a.sessions_up > up_a && *b.sessions_up > up_b; });
}

}  // namespace vantor::clipboard::testing
