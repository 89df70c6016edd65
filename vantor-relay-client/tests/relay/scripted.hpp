#pragma once
// Scripted relay behaviour for tests: the relay side waits for the client's first
// message, then plays a list of steps.
#include <memory>
#include <mutex>
#include <vector>

#include "protocol/relay_control.hpp"
#include "test_relay.hpp"

namespace vantor::relay_client::testing {

struct Step {
  enum class Kind { binary, text, ping, close, sleep, drop } kind;
  Bytes data;
  std::optional<std::uint16_t> code;
  std::chrono::milliseconds pause{0};

  static Step msg(const protocol::relay::RelayMessage& m) { return raw(protocol::relay::encode_message(m)); }
  static Step raw(Bytes b) { return {Kind::binary, std::move(b), std::nullopt, {}}; }
  static Step text(std::string_view t) { return {Kind::text, Bytes(t.begin(), t.end()), std::nullopt, {}}; }
  static Step ping() { return {Kind::ping, {}, std::nullopt, {}}; }
  static Step close(std::optional<std::uint16_t> code) { return {Kind::close, {}, code, {}}; }
  static Step sleep(std::chrono::milliseconds d) { return {Kind::sleep, {}, std::nullopt, d}; }
  static Step drop() { return {Kind::drop, {}, std::nullopt, {}}; }
};

// What the relay side received, for the test to look at.
struct Received {
  std::mutex m;
  std::vector<Bytes> messages;
  std::vector<Bytes> snapshot() {
    std::lock_guard lock(m);
    return messages;
  }
};

// Plays `steps` after the first message; keeps reading afterwards (so pings are
// answered) until the connection ends.
inline test_relay::Script scripted(std::vector<Step> steps, std::shared_ptr<Received> received = {},
                                   bool wait_first = true) {
  return [steps = std::move(steps), received, wait_first](std::shared_ptr<test_relay::Conn> c) -> boost::asio::awaitable<void> {
    auto keep = [&](std::optional<test_relay::Conn::Message>& m) {
      if (m && received) {
        std::lock_guard lock(received->m);
        received->messages.push_back(m->data);
      }
    };
    if (wait_first) {
      auto first = co_await c->receive();
      keep(first);
      if (!first) co_return;
    }
    for (const auto& s : steps) {
      switch (s.kind) {
        case Step::Kind::binary: c->send_binary(s.data); break;
        case Step::Kind::text: c->send_text(std::string(s.data.begin(), s.data.end())); break;
        case Step::Kind::ping: c->send_ping(); break;
        case Step::Kind::close: c->close(s.code); break;
        case Step::Kind::sleep: co_await c->sleep(s.pause); break;
        case Step::Kind::drop: c->drop(); co_return;
      }
    }
    for (;;) {
      auto m = co_await c->receive();
      keep(m);
      if (!m) co_return;
    }
  };
}

}  // namespace vantor::relay_client::testing
