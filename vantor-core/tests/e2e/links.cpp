/*
 * Joins two hubs for the tests by running both ends of a link at once: the accepting coroutine is
 * spawned on its own strand, the dialing one is run to its end from the test's thread, and both
 * outcomes land in one Attempt. The dialing side asks its hub for a ticket, opens a QUIC or
 * relayed WebSocket stream and gives both to the hub. The accepting side reads one selector byte
 * under a deadline, takes a permit and starts the hub's accept task. The two transports differ
 * only in how the stream is obtained and in the on-established action. A relayed link must be
 * registered at the relay before it is dialed.
 */
#include "links.hpp"

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/net/established_window.hpp"
#include "engine/net/peeked_stream.hpp"
#include "relay_client/connect.hpp"
#include "rt/on_strand.hpp"
#include "transport/quic_testing.hpp"
#include "transport/ws_stream.hpp"

namespace vantor::e2e {

namespace asio = boost::asio;
namespace quic = transport::quic;
namespace relay = protocol::relay;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

constexpr auto SELECTOR_DEADLINE = 15s;
const std::vector<std::string> DATA_PROTOCOLS{"vantor.v1"};

// The listener registers this token and the dialer names it in Dial, so both must build the same
// 32 bytes for the relay to bring them together.
relay::Token rendezvous_token() { return relay::Token(Bytes(32, 0x5e)); }

// The selector byte, read within the same 15 s as the rest of the handshake.
awaitable<Result<std::uint8_t, std::string>> read_selector(rt::ByteStream& s, rt::Clock::time_point deadline) {
  std::uint8_t selector = 0;
  const std::span<std::uint8_t> one(&selector, 1);
  // Whichever ends first decides. A read that fails also ends the race, so index 0 means only that
  // the read finished, and its own result is still checked below.
  auto race = rt::read_exact(s, one) || rt::sleep_until(deadline);
  auto raced = co_await rt::on_strand(std::move(race));
  if (raced.index() != 0) co_return unexpected(std::string("no selector in time"));
  if (auto& r = std::get<0>(raced); !r) co_return unexpected("selector: " + r.error().text());
  co_return selector;
}

// What the engine's accept paths do with a routed session stream.
Result<void, std::string> start_accept_task(rt::Runtime& rt, std::unique_ptr<rt::ByteStream> stream,
                                            std::uint8_t selector, rt::Clock::time_point started,
                                            rt::Semaphore& permits, const session::hub::HubHandle& hub,
                                            session::channel::OnEstablished on_established) {
  // Tested before a permit is taken, so a stream with another selector uses none of them. On
  // either refusal the stream is dropped here, since this function owns it.
  if (selector != static_cast<std::uint8_t>(session::channel::Selector::Session))
    return unexpected("selector " + std::to_string(selector));
  // Does not wait: with every permit in use the stream is refused at once.
  auto permit = permits.try_acquire();
  if (!permit) return unexpected(std::string("no permit"));
  // The permit moves into shared ownership and is returned when its last holder lets go, not when
  // this function returns.
  session::hub::accept_task(rt, std::make_unique<engine::net::PeekedStream>(std::move(stream), selector), started,
                            std::make_shared<rt::Permit>(std::move(*permit)), hub, std::move(on_established));
  return {};
}

awaitable<Result<Accepted, std::string>> accept_direct(rt::Runtime& rt, quic::Endpoint ep, rt::Semaphore permits,
                                                       session::hub::HubHandle hub) {
  auto race = quic::next_incoming(ep) || rt::sleep_for(10s);
  auto in = co_await rt::on_strand(std::move(race));
  // Two cases end here: 10 s passed, or the endpoint gave no connection.
  if (in.index() != 0 || !std::get<0>(in)) co_return unexpected(std::string("no connection came"));
  // The connection task's start: QUIC set-up, the stream and the selector all count
  // towards the handshake's 15 s.
  const auto started = rt::Clock::now();
  auto stream = co_await quic::accept(std::move(*std::get<0>(in)));
  if (!stream) co_return unexpected("accept: " + stream.error().display());
  Accepted out;
  out.connection = stream->connection();
  // Read before the accept task starts, because that task is given the action that raises this
  // window. Read later, the value could already be the raised one. The handle is kept in the
  // result so that a test can read the window again after the stream has moved away.
  out.window_at_accept = co_await quic::ConnectionAccess::receive_window(*out.connection);
  auto boxed = std::make_unique<quic::QuicStream>(std::move(*stream));
  // The deadline is absolute: if accepting the connection took 4 s, 11 s are left for the
  // selector.
  auto selector = co_await read_selector(*boxed, started + SELECTOR_DEADLINE);
  if (!selector) co_return unexpected(selector.error());
  auto started_task = start_accept_task(rt, std::move(boxed), *selector, started, permits, hub,
                                        engine::net::raise_receive_window(*out.connection));
  if (!started_task) co_return unexpected(started_task.error());
  co_return out;
}

// An empty result means dial_session was never reached, for want of a ticket or a stream.
// Otherwise the inner result is the hub's own answer. The start time is taken before the query, so
// the time for query and connect is counted in what the hub is told.
awaitable<std::optional<DialResult>> dial_direct(Device& from, const Device& to, SocketAddr addr) {
  const auto started = rt::Clock::now();
  auto ticket = co_await from.hub.handle.query(to.id);
  if (!ticket) co_return std::nullopt;
  auto stream = co_await quic::connect(addr);
  if (!stream) co_return std::nullopt;
  co_return co_await from.hub.handle.dial_session(*ticket, std::make_unique<quic::QuicStream>(std::move(*stream)),
                                                  started);
}

awaitable<Result<Accepted, std::string>> accept_relayed(rt::Runtime& rt,
                                                        std::shared_ptr<const relay_client::listener::SharedTarget> at,
                                                        relay_client::listener::ListenerHandle& listener,
                                                        rt::Semaphore permits, session::hub::HubHandle hub) {
  namespace connect = relay_client::connect;
  auto announced = co_await rt::receive_until(listener.incoming.inbox(), rt::Clock::now() + 10s);
  if (!announced || !*announced) co_return unexpected(std::string("nothing announced"));
  // The announcement came over the listener's connection; the call itself gets a new one. ACCEPT
  // names the announced connection id on it, and after Connected this same connection carries the
  // session stream.
  auto conn = co_await connect::connect(at->tls, at->target, DATA_PROTOCOLS, relay_client::SendToken::yes);
  if (!conn) co_return unexpected("connect: " + conn.error().fmt());
  const relay::RelayMessage accept{relay::Accept{(*announced)->connection_id}};
  if (auto sent = co_await connect::request(conn->stream, accept); !sent)
    co_return unexpected("accept: " + sent.error().fmt());
  auto joined = co_await connect::recv_message(conn->stream, 15s);
  if (!joined) co_return unexpected("join: " + joined.error().fmt());
  if (!std::holds_alternative<relay::Connected>(*joined)) co_return unexpected(std::string("not joined"));
  // A relayed stream's handshake time counts from the selector read.
  const auto started = rt::Clock::now();
  // The selector flags mirror those in dial_relayed: the dialer sends the selector and this side
  // expects it. Change them only as a pair.
  auto ws = std::make_unique<transport::ws::WsStream>(std::move(conn->stream), transport::ws::ExpectSelector::yes,
                                                      transport::ws::SendSelector::no);
  auto selector = co_await read_selector(*ws, started + SELECTOR_DEADLINE);
  if (!selector) co_return unexpected(selector.error());
  auto started_task = start_accept_task(rt, std::move(ws), *selector, started, permits, hub, {});
  if (!started_task) co_return unexpected(started_task.error());
  co_return Accepted{};
}

awaitable<std::optional<DialResult>> dial_relayed(Device& from, const Device& to, relay_client::RelayTls tls,
                                                  std::string url) {
  namespace connect = relay_client::connect;
  const auto started = rt::Clock::now();
  auto ticket = co_await from.hub.handle.query(to.id);
  if (!ticket) co_return std::nullopt;
  // Named first: GCC 12 destroys a braced temporary in a co_await operand twice.
  const relay_client::RelayTarget target{std::move(url), std::nullopt};
  // The dialer presents no token when connecting, and its target holds none; the rendezvous token
  // goes in the Dial message instead.
  auto conn = co_await connect::connect(tls, target, DATA_PROTOCOLS, relay_client::SendToken::no);
  if (!conn) co_return std::nullopt;
  const relay::RelayMessage dial{relay::Dial{rendezvous_token()}};
  if (!co_await connect::request(conn->stream, dial)) co_return std::nullopt;
  // The order is fixed by the exchange: first the relay's waiting answer, then up to 25 s for the
  // next message, and only then is the connection wrapped as a session stream.
  if (!co_await connect::expect_waiting(conn->stream)) co_return std::nullopt;
  if (!co_await connect::expect_message(conn->stream, 25s)) co_return std::nullopt;
  auto ws = std::make_unique<transport::ws::WsStream>(std::move(conn->stream), transport::ws::ExpectSelector::no,
                                                      transport::ws::SendSelector::yes);
  co_return co_await from.hub.handle.dial_session(*ticket, std::move(ws), started);
}

}  // namespace

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The predicate is tested before the clock, so it runs at least once even with a zero limit, and
  // once more after the last sleep. With a limit of 25 ms and a quick predicate it runs at about
  // 0, 10, 20 and 30 ms, then false is returned.
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

DirectLink::DirectLink(rt::Runtime& rt) : rt_(rt) {
  // Port 0 lets the system pick a free port; dial reads the real one back from the endpoint.
  auto ep = quic::configure_server(rt.executor(), SocketAddr::v4_loopback(0));
  EXPECT_TRUE(ep) << (ep ? "" : ep.error().display());
  if (ep) endpoint_ = std::move(*ep);
}

Attempt DirectLink::dial(Device& from, Device& to, rt::Semaphore permits) {
  Attempt out;
  auto addr = quic::local_addr(endpoint_);
  if (!addr) return out;
  // Spawned first, so the acceptor can run while block_on holds this thread for the dialer.
  auto accepted = asio::co_spawn(rt_.make_strand(), accept_direct(rt_, endpoint_, permits, to.hub.handle),
                                 asio::use_future);
  out.dial = rt::block_on(rt_, dial_direct(from, to, *addr));
  // Waits for the acceptor even when the dial failed. If no connection was made, that lasts until
  // its 10 s wait runs out.
  out.accepted = accepted.get();
  return out;
}

RelayedLink::RelayedLink(rt::Runtime& rt)
    : rt_(rt), tls_(*relay_client::tls::client_config({relay_.ca().root_der})),
      tokens_(rt.executor(), relay_client::listener::TokenList{rendezvous_token()}) {
  // Started in the body, once the relay, TLS settings and token list it uses exist. As the last
  // member it is also destroyed before them.
  listener_.emplace(relay_client::listener::spawn(rt.executor(), tls_,
                                                  relay_client::RelayTarget{relay_.url(), SecretBytes(Bytes(32, 3))},
                                                  tokens_.subscribe()));
}

RelayedLink::~RelayedLink() {
  listener_->task.abort();
  // Abort only asks the task to stop, so up to 2 s are given for it to finish while the relay and
  // token list still exist. The outcome is not checked.
  eventually([&] { return listener_->task.finished(); }, 2s);
}

bool RelayedLink::registered() {
  return eventually([&] { return listener_->status.get() == relay_client::listener::Status::Registered; });
}

Attempt RelayedLink::dial(Device& from, Device& to, rt::Semaphore permits) {
  Attempt out;
  // The coroutine holds the listener by reference, so the get below must return before this link
  // can be destroyed.
  auto accepted = asio::co_spawn(rt_.make_strand(),
                                 accept_relayed(rt_, listener_->target, *listener_, permits, to.hub.handle),
                                 asio::use_future);
  out.dial = rt::block_on(rt_, dial_relayed(from, to, tls_, relay_.url()));
  out.accepted = accepted.get();
  return out;
}

}  // namespace vantor::e2e
