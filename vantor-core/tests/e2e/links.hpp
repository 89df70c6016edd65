#pragma once
// Both ends of a session link between two hubs over a real transport on loopback:
// the dialer's side (query, open a stream, dial_session) and the accepting side as
// the engine's accept paths do it (read the selector within 15 s of the start, wrap
// the stream so the selector comes again, start the session accept task).
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "relay_client/listener.hpp"
#include "rt/runtime.hpp"
#include "rt/semaphore.hpp"
#include "session/hub_fixture.hpp"
#include "test_relay.hpp"
#include "transport/quic.hpp"

namespace vantor::e2e {

using session::testing::Device;
using DialResult = Result<bool, session::hub::DialFailure>;

// The accepting side's view of one accepted stream.
struct Accepted {
  std::optional<transport::quic::ConnectionHandle> connection;  // direct links only
  std::uint64_t window_at_accept = 0;                           // direct links only
};

struct Attempt {
  std::optional<DialResult> dial;        // empty when the dialer found no stream
  Result<Accepted, std::string> accepted = unexpected(std::string("not run"));
};

// A QUIC server endpoint on 127.0.0.1 for the accepting device.
class DirectLink {
 public:
  explicit DirectLink(rt::Runtime& rt);
  // `from` dials `to` over a fresh QUIC connection; `to` accepts it with the on-established
  // action that raises the connection's receive window.
  Attempt dial(Device& from, Device& to, rt::Semaphore permits);

 private:
  rt::Runtime& rt_;
  transport::quic::Endpoint endpoint_;
};

// A loopback relay, and a relay listener of the accepting device registered there under
// one rendezvous token.
class RelayedLink {
 public:
  explicit RelayedLink(rt::Runtime& rt);
  ~RelayedLink();
  bool registered();
  // `from` dials `to`'s rendezvous token at the relay; `to` takes the announced
  // connection with ACCEPT and starts the accept task without an on-established action.
  Attempt dial(Device& from, Device& to, rt::Semaphore permits);

 private:
  rt::Runtime& rt_;
  test_relay::TestRelay relay_;
  relay_client::RelayTls tls_;
  rt::WatchSender<relay_client::listener::TokenList> tokens_;
  std::optional<relay_client::listener::ListenerHandle> listener_;
};

// Polls `pred` (on the test's thread) until it holds or `limit` passes.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace vantor::e2e
