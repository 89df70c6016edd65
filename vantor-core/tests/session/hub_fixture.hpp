#pragma once
// Two (or more) engines' session hubs on one runtime, with in-memory stores that
// know each other, joined by real loopback sockets.
#include <gtest/gtest.h>

#include <functional>

#include "loopback.hpp"
#include "memory_store.hpp"
#include "rt/channel.hpp"
#include "rt/oneshot.hpp"
#include "session/hub.hpp"

namespace vantor::session::testing {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using hub::SessionEvent;

struct Device {
  std::string id;
  std::shared_ptr<hub::DeviceIdentity> identity = std::make_shared<hub::DeviceIdentity>();
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  hub::StartedHub hub;
  std::vector<SessionEvent> seen;

  Device(rt::Runtime& rt, std::string peer_id, std::uint8_t key_fill, hub::LocalParams params = {},
         std::shared_ptr<hub::TransferSlot> transfers = nullptr, std::function<clock::Timestamp()> clock = nullptr)
      : id(std::move(peer_id)) {
    identity->static_private = noise::PrivateKey(Bytes(32, key_fill));
    EXPECT_TRUE(noise::prim::x25519_public(identity->static_private.reveal(), identity->static_public));
    if (params.name.empty()) params.name = id;
    if (params.client.empty()) params.client = "brindlex test";
    hub = hub::start(rt, hub::HubSetup{params, id, store, identity, std::move(transfers), std::move(clock)});
  }

  void trust(const Device& other, std::string status = "trusted") {
    store->locked([&] {
      auto& row = store->peers[other.id];
      row.key = other.identity->static_public;
      row.status = status;
      return 0;
    });
  }

  // The first event (seen earlier or arriving within 30 s) that matches; it is taken.
  // Generous: a loaded CI machine runs many of these at once, and a passing wait returns early.
  template <class E>
  std::optional<E> wait_for(rt::Runtime& rt, std::function<bool(const E&)> match = nullptr) {
    auto ok = [&](SessionEvent& ev) {
      auto* e = std::get_if<E>(&ev);
      return e && (!match || match(*e));
    };
    for (auto it = seen.begin(); it != seen.end(); ++it) {
      if (ok(*it)) {
        E e = std::move(std::get<E>(*it));
        seen.erase(it);
        return e;
      }
    }
    const auto deadline = rt::Clock::now() + 30s;
    for (;;) {
      auto got = rt::block_on(rt, [&]() -> awaitable<std::optional<std::optional<SessionEvent>>> {
        co_return co_await rt::receive_until(hub.events.inbox(), deadline);
      }());
      if (!got || !*got) return std::nullopt;
      if (ok(**got)) return std::move(std::get<E>(**got));
      seen.push_back(std::move(**got));
    }
  }

  // Everything that arrives within the given time, added to `seen`.
  void drain(rt::Runtime& rt, std::chrono::milliseconds for_how_long) {
    const auto deadline = rt::Clock::now() + for_how_long;
    for (;;) {
      auto got = rt::block_on(rt, [&]() -> awaitable<std::optional<std::optional<SessionEvent>>> {
        co_return co_await rt::receive_until(hub.events.inbox(), deadline);
      }());
      if (!got || !*got) return;
      seen.push_back(std::move(**got));
    }
  }

  template <class E>
  std::size_t count_seen() const {
    std::size_t n = 0;
    for (const auto& ev : seen) n += std::holds_alternative<E>(ev) ? 1 : 0;
    return n;
  }

  bool stop(rt::Runtime& rt) {
    hub.handle.shutdown();
    auto done = rt::block_on(rt, [&]() -> awaitable<std::optional<bool>> { co_return co_await hub.stopped->get(); }());
    return done.value_or(false);
  }
};

using DialResult = Result<bool, hub::DialFailure>;

// `from` dials `to` over a fresh loopback connection; `to` accepts with its accept task.
inline DialResult dial(rt::Runtime& rt, Device& from, Device& to) {
  auto [client, server] = loopback_pair(rt);
  const auto started = rt::Clock::now();
  hub::accept_task(rt, std::move(server), started, nullptr, to.hub.handle, {});
  return rt::block_on(rt, [&, c = std::move(client)]() mutable -> awaitable<DialResult> {
    auto ticket = co_await from.hub.handle.query(to.id);
    if (!ticket) co_return unexpected(hub::DialFailure{hub::DialFailure::Kind::HubGone, {}});
    co_return co_await from.hub.handle.dial_session(*ticket, std::move(c), started);
  }());
}

}  // namespace vantor::session::testing
