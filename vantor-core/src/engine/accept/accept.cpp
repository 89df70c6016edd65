#include "engine/accept/accept.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/accept/source_tracker.hpp"
#include "engine/net/established_window.hpp"
#include "engine/net/peeked_stream.hpp"

namespace vantor::engine::accept {

namespace quic = transport::quic;
using boost::asio::awaitable;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

struct Shared {
  rt::Runtime& rt;
  session::hub::HubHandle hub;
  std::shared_ptr<InviterSessions> pairing;
  std::chrono::milliseconds timeout;
  std::function<void(const std::string&, const SocketAddr&)> observed;
};

// The full receive window, then the source reported, once the session is up.
session::channel::OnEstablished when_established(const Shared& sh, const quic::ConnectionHandle& conn,
                                                 const SocketAddr& remote) {
  auto raise = net::raise_receive_window(conn);
  if (!sh.observed) return raise;
  return [raise = std::move(raise), observed = sh.observed, remote](const std::string& peer) {
    raise(peer);
    observed(peer, remote);
  };
}

SocketAddr ip_only(SocketAddr a) {
  a.port = 0;
  a.scope_id = 0;
  return a;
}

// One admitted attempt. Both waits share one deadline, taken once at the start.
awaitable<void> run(std::shared_ptr<Shared> sh, quic::Incoming incoming, rt::Permit permit) {
  const auto started = rt::Clock::now();
  const auto deadline = started + sh->timeout;
  const SocketAddr remote = incoming.remote_addr();

  auto accepting = quic::accept(std::move(incoming)) || rt::sleep_until(deadline);
  auto accepted = co_await std::move(accepting);
  if (accepted.index() == 1 || !std::get<0>(accepted)) co_return;
  auto stream = std::make_unique<quic::QuicStream>(std::move(*std::get<0>(accepted)));
  const quic::ConnectionHandle conn = stream->connection();

  std::uint8_t selector = 0;
  const std::span<std::uint8_t> one(&selector, 1);
  auto reading = rt::read_exact(*stream, one) || rt::sleep_until(deadline);
  auto got = co_await std::move(reading);
  if (got.index() == 1 || !std::get<0>(got)) co_return;

  auto peeked = std::make_unique<net::PeekedStream>(std::move(stream), selector);
  if (selector == static_cast<std::uint8_t>(StreamSelector::Session)) {
    session::hub::accept_task(sh->rt, std::move(peeked), started, std::make_shared<rt::Permit>(std::move(permit)),
                              sh->hub, when_established(*sh, conn, remote));
  } else if (selector == static_cast<std::uint8_t>(StreamSelector::Pairing) && sh->pairing) {
    sh->pairing->start_if_open(PairingStream{std::move(peeked), started, std::move(permit), ip_only(remote)});
  }
  // Any other selector: the stream and the permit go with this frame.
}

awaitable<void> loop(rt::Runtime& rt, AcceptSetup setup) {
  auto shared =
      std::make_shared<Shared>(Shared{rt, setup.hub, setup.pairing, setup.accept_timeout, setup.observed});
  SourceTracker tracker;
  for (;;) {
    auto waiting = quic::next_incoming(setup.endpoint) || setup.stop.changed();
    auto next = co_await std::move(waiting);
    if (next.index() == 1) co_return;  // stop published, or its writer went away
    auto& incoming = std::get<0>(next);
    if (!incoming) co_return;  // the endpoint was shut down
    if (!tracker.record(incoming->remote_addr(), rt::Clock::now())) {
      incoming->refuse();
      continue;
    }
    auto permit = setup.permits.try_acquire();
    if (!permit) {
      incoming->refuse();  // the admission above stays counted
      continue;
    }
    // Each task on a strand of its own: the races inside it are then never off one.
    rt::spawn(rt.make_strand(), run(shared, std::move(*incoming), std::move(*permit)), "accept connection");
  }
}

}  // namespace

rt::TaskHandle spawn_accept_loop(rt::Runtime& rt, AcceptSetup setup) {
  return rt::spawn(rt.make_strand(), loop(rt, std::move(setup)), "accept loop");
}

}  // namespace vantor::engine::accept
