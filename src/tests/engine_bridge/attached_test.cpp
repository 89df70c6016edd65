// The bridge attached to a background engine: the order of the initial
// synchronisation, commands over the socket, loss and reconnection with a daemon in
// another process, and the attach outcomes that refuse an engine.
#include <sys/socket.h>
#include <sys/un.h>

#include <boost/asio/post.hpp>
#include <future>

#include "engine/api/dispatch.hpp"
#include "engine/engine.hpp"
#include "engine_bridge/bridge.hpp"
#include "engine_bridge/host.hpp"
#include "ipc/server.hpp"
#include "keystore_os/os_store.hpp"
#include "support.hpp"

namespace brindlex::engine_bridge::testing {
namespace {

namespace rt = vantor::rt;
namespace api = vantor::engine::api;

// Blocks the test thread until the coroutine has finished on `r` and returns its result, so the
// tests can call the bridge as plain functions.
template <class T>
T run(rt::Runtime& r, boost::asio::awaitable<T> task) {
  return rt::block_on(r, std::move(task));
}

// A background engine in this process whose dispatcher records every method id.
struct RecordingDaemon {
  // Starts the engine, wraps two entry points of its service and starts the server last, so the
  // recording is in place before a client can connect.
  explicit RecordingDaemon(const BridgeEnv& env) {
    fs::create_directories(env.state_dir());
    ::chmod(env.state_dir().c_str(), 0700);
    auto store = vantor::keystore_os::select_key_store(vantor::config::KeyStoreKind::file, env.state_dir());
    vantor::engine::StartOptions o;
    o.state_dir = env.state_dir();
    o.device_name = "background";
    o.agent = "test";
    o.key_store = std::move(*store);
    // Port 0 lets the system choose a free port, so engines running side by side do not collide.
    o.listen = vantor::SocketAddr::v4_loopback(0);
    // A host attaches only to an engine that runs as a daemon; RefusedEngines shows the other case
    // ending in already_running.
    o.daemon = true;
    auto started = rt::block_on(rt, vantor::engine::start_engine(rt, std::move(o)));
    engine = std::move(*started);
    auto service = vantor::ipc::server::engine_service(engine);
    // Copied before the member is replaced; a wrapper that called service.dispatch itself would
    // recurse without end.
    auto inner = service.dispatch;
    service.dispatch = [this, inner](api::Request r, api::RequestContext ctx) {
      {
        // Held just for the append, not while the request is handled. The id is read before `r` is
        // moved on.
        std::lock_guard l(mu);
        methods.push_back(r.method);
      }
      return inner(std::move(r), std::move(ctx));
    };
    // settings.get is answered by the connection's reader without dispatch.
    auto at_once = service.answer_at_once;
    service.answer_at_once = [this, at_once](api::Request& r, const api::RequestContext& ctx) {
      auto out = at_once(r, ctx);
      // Noted only when an answer came back. A request left unanswered here goes on to dispatch,
      // which would record it a second time.
      if (out) {
        std::lock_guard l(mu);
        methods.push_back(r.method);
      }
      return out;
    };
    auto endpoint = *vantor::ipc::endpoint::pipe_name(env.lookup());
    std::promise<void> done;
    // The server is started on the runtime's executor. The posted function refers to locals of
    // this constructor, so the wait below is needed for their lifetime as well as to have the
    // server in place on return.
    boost::asio::post(rt.executor(), [&] {
      server.emplace(vantor::ipc::server::start_with(rt.executor(), std::move(service), endpoint));
      done.set_value();
    });
    done.get_future().wait();
  }
  // The server stops before the engine it serves. Both checks matter: the optional may be empty,
  // and the result inside it may hold an error instead of a server.
  ~RecordingDaemon() {
    rt::block_on(rt, [this]() -> boost::asio::awaitable<void> {
      if (server && *server) co_await std::move(**server).shutdown();
      co_await vantor::engine::shutdown(engine);
    }());
  }
  // Returns a copy taken under the lock, since runtime threads may still be appending.
  std::vector<std::uint16_t> seen() {
    std::lock_guard l(mu);
    return methods;
  }
  // Declared first and so destroyed last, after the engine and server that run on it.
  rt::Runtime rt{2, 2};
  vantor::engine::Engine engine;
  std::optional<vantor::Result<vantor::ipc::server::Server, vantor::ipc::endpoint::EndpointError>> server;
  std::mutex mu;
  std::vector<std::uint16_t> methods;
};

// The desktop side of a test: a bridge on a runtime of its own, reporting to `sink`. In the tests
// it is declared after the daemon, so it shuts down while the daemon object still exists.
struct Host {
  explicit Host(const BridgeEnv& env) {
    sink = std::make_shared<RecordingSink>();
    handle = spawn_host(rt, env.host_config(), sink);
  }
  ~Host() {
    if (handle.bridge) run(rt, handle.bridge->shutdown());
  }
  EngineBridge& bridge() { return *handle.bridge; }
  rt::Runtime rt{2, 2};
  std::shared_ptr<RecordingSink> sink;
  HostHandle handle;
};

TEST(Attached, SynchronisesInOrderAndServesCommands) {
  BridgeEnv env;
  RecordingDaemon daemon(env);
  Host host(env);
  ASSERT_TRUE(host.sink->wait_state(running_attached));
  const std::vector<std::uint16_t> want = {0, 50, 1, 10, 70, 24, 31, 3};
  auto seen = daemon.seen();
  // The comparison below takes a prefix of this length, so a shorter list has to stop the test
  // here. Requests after the first eight are not compared.
  ASSERT_GE(seen.size(), want.size());
  EXPECT_EQ(std::vector<std::uint16_t>(seen.begin(), seen.begin() + want.size()), want);

  auto snap = host.bridge().snapshot();
  // The engine does listen on loopback, but an attached bridge does not show that in its snapshot.
  EXPECT_FALSE(snap.own && snap.own->listen);
  ASSERT_TRUE(snap.own);
  EXPECT_EQ(snap.own->peer_id, daemon.engine->peer_id);
  EXPECT_EQ(snap.own->name, "background");
  ASSERT_TRUE(snap.settings);
  EXPECT_TRUE(host.sink->wait([](const RecordingSink::Calls& c) { return c.transfers_reset >= 1; }));

  ASSERT_TRUE(run(host.rt, host.bridge().trust_call(req::SetDisplayName{"Tower"})));
  // Looks for the new name in a published snapshot, not just for a successful answer to the call.
  EXPECT_TRUE(host.sink->wait_state([](const ev::EngineSnapshot& s) { return s.own && s.own->name == "Tower"; }));
  req::Change change;
  change.patch.show_source_device = false;
  ASSERT_TRUE(run(host.rt, host.bridge().settings_call(change)));
  EXPECT_TRUE(host.sink->wait_state([](const ev::EngineSnapshot& s) { return s.settings && !s.settings->show_source_device; }));
  ASSERT_TRUE(run(host.rt, host.bridge().transfer_call(req::List{})));
  auto invited = run(host.rt, host.bridge().pairing_call(req::Invite{}));
  ASSERT_TRUE(invited);
  EXPECT_FALSE(std::get<InviteAnswer>(*invited).can_copy);  // attached: never
  // Resets do not apply to a background engine.
  EXPECT_EQ(run(host.rt, host.bridge().reset_preview(false)).error().kind, ResetCommandError::Kind::not_applicable);
}

// The daemon is a separate process here, so that killing it breaks the connection without an
// orderly shutdown.
TEST(Attached, LosesTheDaemonReconnectsAndSynchronisesAgain) {
  BridgeEnv env;
  BridgeLog log;
  auto daemon = std::make_unique<DaemonProcess>(env);
  ASSERT_TRUE(daemon->ready());
  Host host(env);
  ASSERT_TRUE(host.sink->wait_state(running_attached));
  ASSERT_TRUE(run(host.rt, host.bridge().pairing_call(req::Invite{})));
  // The pairing must be visible before the loss; otherwise the empty list checked afterwards would
  // prove nothing.
  ASSERT_TRUE(host.sink->wait_state([](const ev::EngineSnapshot& s) { return !s.pairings.empty(); }));

  daemon->kill();
  // Waiting for the second attempt guarantees enough announced states for the counting check
  // further down.
  ASSERT_TRUE(host.sink->wait_state([](const ev::EngineSnapshot& s) {
    return s.connection == ev::Connection::reconnecting && s.reconnect_attempt >= 2;
  }));
  auto lost = host.bridge().snapshot();
  // Losing the connection drops the pairings but keeps the mode: the bridge still counts as
  // attached while it reconnects.
  EXPECT_TRUE(lost.pairings.empty());
  EXPECT_EQ(lost.mode, ev::Mode::attached);
  // Commands during the wait get the unavailable answers.
  EXPECT_EQ(run(host.rt, host.bridge().trust_call(req::Revoke{"x"})).error().kind, TrustCommandError::Kind::unavailable);
  EXPECT_EQ(run(host.rt, host.bridge().settings_call(req::ToggleClipboardSync{})).error().kind,
            SettingsCommandError::Kind::unavailable);
  EXPECT_EQ(run(host.rt, host.bridge().transfer_call(req::List{})).error().kind, TransferCommandError::Kind::unavailable);
  // Pairing commands differ from the three above: they answer not_applicable instead of
  // unavailable.
  EXPECT_EQ(run(host.rt, host.bridge().pairing_call(req::Invite{})).error().kind, PairingCommandError::Kind::not_applicable);

  // The attempts counted up one by one, each announced.
  std::vector<std::uint32_t> attempts;
  for (const auto& s : host.sink->calls().states)
    if (s.connection == ev::Connection::reconnecting) attempts.push_back(s.reconnect_attempt);
  ASSERT_GE(attempts.size(), 2u);
  // Index 0 must hold attempt 1 and index 1 attempt 2, so a skipped number or an attempt announced
  // twice fails here.
  for (std::size_t i = 0; i < attempts.size(); ++i) EXPECT_EQ(attempts[i], i + 1);

  // The sink keeps all earlier states, the first attachment included. Requiring more than this
  // number means the match below was published after the loss.
  const auto states_before = host.sink->calls().states.size();
  auto second = std::make_unique<DaemonProcess>(env);
  ASSERT_TRUE(second->ready());
  host.bridge().retry();  // cuts the current wait short
  ASSERT_TRUE(host.sink->wait([&](const RecordingSink::Calls& c) {
    return c.states.size() > states_before && running_attached(c.states.back()) && c.states.back().reconnect_attempt == 0 &&
           c.states.back().own.has_value();
  }));
  // One reset came from the first synchronisation, so a total of two shows that the reconnection
  // synchronised again.
  EXPECT_TRUE(host.sink->wait([](const RecordingSink::Calls& c) { return c.transfers_reset >= 2; }));
  EXPECT_TRUE(run(host.rt, host.bridge().transfer_call(req::List{})));
  // Attached once, lost once: the reconnection does not announce itself again.
  std::vector<std::string> said;
  for (auto& l : log.lines())
    if (l.find("daemon") != std::string::npos) said.push_back(l);
  EXPECT_EQ(said, (std::vector<std::string>{"2 attached to a daemon", "3 the connection to the daemon was lost"}));
}

TEST(Attached, StartHereDuringTheReconnectWaitRunsTheEngineInThisProcess) {
  BridgeEnv env;
  auto daemon = std::make_unique<DaemonProcess>(env);
  ASSERT_TRUE(daemon->ready());
  Host host(env);
  ASSERT_TRUE(host.sink->wait_state(running_attached));
  daemon->kill();
  // start_here is called only once the bridge is known to be waiting, not while it may still
  // believe it is attached.
  ASSERT_TRUE(host.sink->wait_state([](const ev::EngineSnapshot& s) { return s.connection == ev::Connection::reconnecting; }));
  auto started = run(host.rt, host.bridge().start_here());
  // Two separate checks: the call returned a value and not an error, and that value is true.
  ASSERT_TRUE(started);
  EXPECT_TRUE(*started);
  EXPECT_TRUE(host.sink->wait_state(running_embedded));
}

// Attaching to an engine of minor 4 works, unlike minor 0 in RefusedEngines; it is the single
// request that is turned down, with a code of its own.
TEST(Attached, AnOlderMinorRefusesTheNewerRequestsBeforeSending) {
  BridgeEnv env;
  DaemonProcess daemon(env, {"--hello-minor", "4"});
  ASSERT_TRUE(daemon.ready());
  Host host(env);
  ASSERT_TRUE(host.sink->wait_state(running_attached));
  auto sent = run(host.rt, host.bridge().settings_call(req::SendClipboardNow{{std::string(32, 'a')}}));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, SettingsCommandError::Kind::refused);
  EXPECT_EQ(sent.error().code, "E_IPC_UNKNOWN_METHOD");
}

// Uses EXPECT because the fatal ASSERT macros need a function returning void. If no failure was
// recorded, the default one is returned and the caller's comparisons report the mismatch.
ev::StartFailure failure_against(BridgeEnv& env, std::vector<std::string> daemon_args) {
  DaemonProcess daemon(env, std::move(daemon_args));
  EXPECT_TRUE(daemon.ready());
  Host host(env);
  EXPECT_TRUE(host.sink->wait_state([](const ev::EngineSnapshot& s) { return s.phase == ev::Phase::failed; }));
  auto s = host.bridge().snapshot();
  return s.failure.value_or(ev::StartFailure{});
}

TEST(AttachOutcomes, RefusedEngines) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    ev::FailureKind kind;
    const char* code;
  };
  const Case cases[] = {
      {"an engine inside another desktop process", {"--not-daemon"}, ev::FailureKind::already_running, "E_STATE_LOCKED"},
      {"an engine that negotiates minor 0", {"--hello-minor", "0"}, ev::FailureKind::ipc_version, "E_IPC_VERSION"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh environment for each case keeps the state directory of one daemon away from the
    // next.
    BridgeEnv env;
    auto f = failure_against(env, c.args);
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.code, c.code);
    EXPECT_FALSE(f.recovery);
    EXPECT_FALSE(f.reset_candidate);
  }
}

// A socket at our endpoint whose server listens as another user: the attempt refuses
// it. Needs root to switch the listening child to another uid.
TEST(AttachOutcomes, ASocketOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  BridgeEnv env;
  auto endpoint = *vantor::ipc::endpoint::pipe_name(env.lookup());
  // The child writes one byte here after listen(), so the host is not started before the socket
  // can take connections.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", endpoint.name.c_str());
    // The socket is bound before the switch of user and listened on after it, so the path is
    // created as root while the peer credentials are those of 65534. The group changes before the
    // user, because giving up root first would remove the right to change it. _exit leaves without
    // running the test program's exit handlers in the child.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(1);
    ::chmod(endpoint.name.c_str(), 0666);
    // The credentials a client sees are the listener's at listen(): another user's.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    if (::listen(fd, 8) != 0) ::_exit(3);
    (void)!::write(ready[1], "x", 1);
    // Accepts and closes connections until the parent kills the child, so a client can connect but
    // never gets an answer.
    for (;;) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c >= 0) ::close(c);
    }
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  // Our own engine cannot run: hold its lock so the host goes looking for a daemon.
  fs::create_directories(env.state_dir());
  ::chmod(env.state_dir().c_str(), 0700);
  auto store = vantor::keystore_os::select_key_store(vantor::config::KeyStoreKind::file, env.state_dir());
  // The lock holder has its own runtime, separate from the one inside Host, and outlives the host.
  rt::Runtime other{1, 1};
  vantor::engine::StartOptions o;
  o.state_dir = env.state_dir();
  o.device_name = "holder";
  o.agent = "test";
  o.key_store = std::move(*store);
  o.listen = vantor::SocketAddr::v4_loopback(0);
  auto holder = rt::block_on(other, vantor::engine::start_engine(other, std::move(o)));
  ASSERT_TRUE(holder);
  {
    // The inner scope ends the host before the holder gives up the lock, so the host cannot start
    // an engine of its own in between.
    Host host(env);
    ASSERT_TRUE(host.sink->wait_state([](const ev::EngineSnapshot& s) { return s.phase == ev::Phase::failed; }));
    auto f = *host.bridge().snapshot().failure;
    EXPECT_EQ(f.kind, ev::FailureKind::endpoint_not_owned);
    EXPECT_EQ(f.code, "E_ENGINE_UNAVAILABLE");
  }
  rt::block_on(other, vantor::engine::shutdown(*holder));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace brindlex::engine_bridge::testing
