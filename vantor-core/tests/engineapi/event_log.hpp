#pragma once
// What one API client was sent: the events its queue holds, decoded, and a bounded
// wait for the first of a type that matches. Events not taken stay for later waits.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "engine/api/dispatch.hpp"
#include "protocol/api_events.hpp"
#include "protocol/ipc_frame.hpp"

namespace vantor::testing {

struct EventLog {
  std::vector<protocol::ipc::Event> seen;

  // Drops every event sent so far, so that a wait finds only later ones.
  void forget(engine::api::RequestContext& ctx) {
    while (ctx.queue->try_pop()) {
    }
    seen.clear();
  }

  template <class T>
  std::optional<T> wait_for(engine::api::RequestContext& ctx, const std::function<bool(const T&)>& match,
                            std::chrono::steady_clock::duration limit) {
    namespace ipcp = protocol::ipc;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (auto f = ctx.queue->try_pop()) {
        auto frame = ipcp::decode_frame(ByteView(*f).subspan(ipcp::IPC_FRAME_PREFIX));
        if (!frame) continue;
        auto* ev = std::get_if<ipcp::EventFrame>(&*frame);
        if (!ev) continue;
        auto decoded = ipcp::decode_event(ev->kind, std::move(ev->payload));
        EXPECT_TRUE(decoded) << "kind " << ev->kind;
        if (decoded && std::holds_alternative<ipcp::Event>(*decoded)) seen.push_back(std::get<ipcp::Event>(*decoded));
      }
      for (auto it = seen.begin(); it != seen.end(); ++it) {
        if (auto* t = std::get_if<T>(&*it); t && (!match || match(*t))) {
          T out = *t;
          seen.erase(it);
          return out;
        }
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};

}  // namespace vantor::testing
