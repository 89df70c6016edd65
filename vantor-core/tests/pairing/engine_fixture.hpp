/*
 * Wires up complete pairing engines for tests and lets a test wait for what they publish. The
 * accept loop starts a task per connection, which reads one selector byte, takes a permit and
 * passes the stream to the engine's inviter sessions. What the engine reports back lands in
 * RecordingHost, under a mutex that its wait functions share. Tear-down has to end the tasks
 * before the endpoint and the runtime go away.
 */
#pragma once
// A pairing engine per device for tests: its own state.db, a QUIC endpoint on
// 127.0.0.1 with a small accept loop that hands pairing streams to the current
// invitation, and a host that records every event and answers SAS prompts.
#include <condition_variable>

#include <boost/asio/post.hpp>

#include "engine/net/peeked_stream.hpp"
#include "engine/pairing_mgr/pairing_engine.hpp"
#include "pair_fixture.hpp"
#include "rt/task.hpp"
#include "transport/quic.hpp"

namespace vantor::pairing::testing {

// The callbacks fill the vectors under m. cv is notified only for prompts and finished, the two
// that a test can wait on.
struct RecordingHost : pm::PairingHost {
  rt::Executor ex;
  // Weak because the manager is built around a shared pointer to this host; strong references both
  // ways would keep the two alive for good.
  std::weak_ptr<pm::PairingManager> manager;
  std::optional<bool> answer = true;  // none: leave prompts unanswered
  mutable std::mutex m;
  std::condition_variable cv;
  std::vector<protocol::api::PairingSession> sessions;
  std::vector<pm::SasPrompt> prompts;
  std::vector<pm::PairingFinished> finished;
  std::vector<std::string> new_peers;

  void publish_session(const protocol::api::PairingSession& r, bool) override {
    std::lock_guard l(m);
    sessions.push_back(r);
  }
  void publish_sas(const pm::SasPrompt& p) override {
    {
      std::lock_guard l(m);
      prompts.push_back(p);
    }
    cv.notify_all();
    if (!answer) return;
    // Published under the manager's mutex: decide from outside it.
    boost::asio::post(ex, [mgr = manager, h = p.handle, a = *answer] {
      // The posted call may run after the manager is gone; the decision is then dropped.
      if (auto sp = mgr.lock()) (void)sp->decide_sas(h, a);
    });
  }
  void publish_finished(const pm::PairingFinished& f) override {
    {
      std::lock_guard l(m);
      finished.push_back(f);
    }
    cv.notify_all();
  }
  void clear_private_copy(const pm::Handle&) override {}
  boost::asio::awaitable<void> on_new_peer(std::string peer_id) override {
    std::lock_guard l(m);
    new_peers.push_back(std::move(peer_id));
    co_return;
  }
  // True once at least n pairings have finished, false after 30 s. The count covers the host's
  // whole life, so a second pairing on the same engine needs n = 2. A finish that came before the
  // call counts as well, since the predicate is checked before waiting.
  bool wait_finished(std::size_t n) {
    std::unique_lock l(m);
    return cv.wait_for(l, std::chrono::seconds(30), [&] { return finished.size() >= n; });
  }
  bool wait_prompts(std::size_t n) {
    std::unique_lock l(m);
    return cv.wait_for(l, std::chrono::seconds(30), [&] { return prompts.size() >= n; });
  }
};

struct EngineUnderTest {
  rt::Runtime& rt;
  Device dev;
  // The mutex and the list are shared pointers so that track_task can hold its own references and
  // need not refer to this object.
  std::shared_ptr<std::mutex> tasks_mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<rt::TaskHandle>> tasks = std::make_shared<std::vector<rt::TaskHandle>>();
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  std::shared_ptr<pm::PairingEngine> eng;
  transport::quic::Endpoint ep;
  SocketAddr addr;
  rt::TaskHandle accept_loop;

  EngineUnderTest(rt::Runtime& r, std::uint8_t seed, std::string name) : rt(r), dev(seed, std::move(name)) {
    eng = std::make_shared<pm::PairingEngine>(rt, dev.store);
    eng->manager = std::make_shared<pm::PairingManager>(host);
    // The host needs its executor and manager before the accept loop starts, because a prompt is
    // answered through both.
    host->ex = rt.executor();
    host->manager = eng->manager;
    eng->identity = dev.identity;
    eng->settings = [c = dev.settings()] { return c; };
    eng->permits.emplace(rt.executor(), 8);
    eng->track_task = [m = tasks_mutex, t = tasks](rt::TaskHandle h) {
      std::lock_guard l(*m);
      t->push_back(std::move(h));
    };
    auto e = transport::quic::configure_server(rt.executor(), SocketAddr::v4_loopback(0));
    EXPECT_TRUE(e);
    ep = *e;
    addr = *transport::quic::local_addr(ep);
    // Links made by this engine carry the address of its own endpoint, so a joiner that dials one
    // arrives in serve() below.
    eng->invite_addresses = [a = addr] { return std::vector<SocketAddr>{a}; };
    accept_loop = rt::spawn(rt.executor(), serve(eng, ep), "test accept loop");
  }
  // Every task this engine started ends before the runtime does.
  ~EngineUnderTest() {
    eng->manager->shutdown();
    accept_loop.abort();
    // Works on a copy so that the mutex is not held while tasks are aborted and awaited;
    // track_task takes the same mutex.
    std::vector<rt::TaskHandle> all;
    {
      std::lock_guard l(*tasks_mutex);
      all = *tasks;
    }
    for (auto& t : all) t.abort();
    // Handles and endpoint go in as parameters, which the coroutine keeps in its own frame, rather
    // than as captures of a temporary lambda.
    rt::block_on(rt, [](std::vector<rt::TaskHandle> all, rt::TaskHandle loop, transport::quic::Endpoint ep) -> boost::asio::awaitable<void> {
      for (auto& t : all) (void)co_await t.finished();
      (void)co_await loop.finished();
      co_await transport::quic::shutdown(ep);
    }(all, accept_loop, ep));
  }

  // Handles one connection. A first byte of 1 selects pairing; another value or a failed read
  // drops the connection. Since that byte has already been taken off the stream, it is handed on
  // with it in PeekedStream.
  static boost::asio::awaitable<void> serve_one(std::shared_ptr<pm::PairingEngine> eng, transport::quic::Incoming in) {
    auto s = co_await transport::quic::accept(std::move(in));
    if (!s) co_return;
    auto remote = s->remote_addr();
    auto stream = std::make_unique<transport::quic::QuicStream>(std::move(*s));
    std::uint8_t selector = 0;
    if (!co_await rt::read_exact(*stream, std::span<std::uint8_t>(&selector, 1))) co_return;
    if (selector != 1) co_return;
    // Does not wait: when no permit is free the connection is dropped. The permit then travels
    // inside the PairingStream, tied to the stream it was taken for.
    auto permit = eng->permits->try_acquire();
    if (!permit) co_return;
    engine::accept::PairingStream ps;
    ps.stream = std::make_unique<engine::net::PeekedStream>(std::move(stream), selector);
    ps.started = rt::Clock::now();
    ps.permit = std::move(*permit);
    ps.source = remote.value_or(SocketAddr{});
    pm::inviter_sessions(eng)->start_if_open(std::move(ps));
  }
  static boost::asio::awaitable<void> serve(std::shared_ptr<pm::PairingEngine> eng, transport::quic::Endpoint ep) {
    for (;;) {
      auto in = co_await transport::quic::next_incoming(ep);
      if (!in) co_return;
      // A task per connection keeps a slow peer from holding up the loop. The handle is tracked so
      // that the destructor can abort the task and wait for it.
      auto t = rt::spawn(co_await boost::asio::this_coro::executor, serve_one(eng, std::move(*in)), "test pairing stream");
      eng->track_task(t);
    }
  }
};

}  // namespace vantor::pairing::testing
