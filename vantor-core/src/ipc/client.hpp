#pragma once
// A client of the engine API, over the local socket or in-process; both transports
// behave alike, so code above the client does not care where the engine runs.
//
//   auto stream = co_await ipc::endpoint::open_client(endpoint);   // checks the server's uid
//   auto client = ipc::client::Client::start(std::move(*stream), executor);
//   auto info = co_await client.hello();                           // first call: request id 1
//   if (info) client.set_engine_info(*info);
//   while (auto ev = co_await client.events().receive()) ...;      // ends with the connection
//
// Any number of tasks may call through one client at once; answers are routed by
// request id, so a slow call never holds back a fast one. Only the hello has a time
// limit (10 s). After the connection ends every waiting and every later call fails
// with Closed at once, and the event stream ends.
//
// Trust: answers and events come from an engine whose uid the opener checked; they
// are still decoded strictly, and a frame that breaks the protocol ends the link.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/api/dispatch.hpp"
#include "engine/api/methods.hpp"
#include "engine/engine.hpp"
#include "protocol/api_events.hpp"
#include "protocol/api_records.hpp"
#include "protocol/api_settings.hpp"
#include "protocol/api_status.hpp"
#include "protocol/cbor.hpp"
#include "protocol/decode_error.hpp"
#include "rt/byte_stream.hpp"
#include "rt/channel.hpp"
#include "util/result.hpp"

namespace vantor::ipc::client {

// The client's own IPC version and the name every hello carries.
inline constexpr std::uint16_t CLIENT_IPC_MAJOR = 1;
inline constexpr std::uint16_t CLIENT_IPC_MINOR = 5;
inline constexpr std::string_view CLIENT_NAME = "vantor-client/0.8.6";
inline constexpr std::chrono::seconds HELLO_TIMEOUT{10};

// The engine's methods; the value is the wire method id.
using Method = engine::api::Method;
inline constexpr std::uint16_t wire_id(Method m) { return static_cast<std::uint16_t>(m); }

struct ClientError {
  enum class Kind : std::uint8_t {
    api,             // the engine refused (or the client refused in its name): code, message
    closed,          // the connection is gone, or the request never reached the engine
    protocol,        // the exchange broke the protocol on this side: message
    major_mismatch,  // the engine speaks another IPC major: major
  };
  Kind kind = Kind::closed;
  std::uint32_t code = 0;
  std::string message;
  std::uint16_t major = 0;

  static ClientError api(std::uint32_t code, std::string message);
  static ClientError closed();
  static ClientError protocol(std::string message);
  static ClientError major_mismatch(std::uint16_t major);
  static ClientError from_decode(const vantor::protocol::DecodeError& e);
  bool operator==(const ClientError&) const = default;
};

using Params = protocol::cbor::Map;
// Success with or without a result value, or the error.
using Answer = Result<std::optional<protocol::cbor::Value>, ClientError>;

struct TransferQuery {
  std::optional<protocol::api::TransferDirection> direction;
  std::optional<std::string> peer_id;
  bool include_final = false;
  std::optional<std::uint64_t> limit;
  std::optional<Bytes> cursor;
};
struct TransferPage {
  std::vector<protocol::api::TransferRecord> transfers;
  std::optional<Bytes> next_cursor;  // absent on the last page
};

// {1: major 1, 2: minor 5, 3: "vantor-client/0.8.6"}.
Params hello_params();

class Client {
 public:
  // Over a connected socket whose server passed the identity check. Starts the
  // connection task; the first call gets request id 1.
  static Client start(std::unique_ptr<rt::ByteStream> stream, const rt::Executor& ex);
  // Over an engine in this process: the context comes from the engine's connection
  // registration. Events arrive as they would over the socket.
  static Client in_process(engine::api::RequestContext ctx);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  boost::asio::awaitable<Answer> call(Method method, Params params) const;
  // A call that needs a result: success without one is Protocol "the answer has no result".
  boost::asio::awaitable<Result<protocol::cbor::Value, ClientError>> call_value(Method method, Params params) const;

  // The hello; gives up after 10 s with Api 0x8001 "the engine does not answer".
  boost::asio::awaitable<Result<protocol::api::HelloResult, ClientError>> hello() const;
  boost::asio::awaitable<Result<protocol::api::HelloResult, ClientError>> hello_within(
      std::chrono::steady_clock::duration limit) const;

  boost::asio::awaitable<Result<protocol::api::StatusSnapshot, ClientError>> status() const;
  // All settings, or those of the ids given. Needs engine minor 1.
  boost::asio::awaitable<Result<std::vector<protocol::api::SettingItem>, ClientError>> get_settings(
      std::optional<std::vector<protocol::api::SettingId>> ids) const;
  // Needs engine minor 1.
  boost::asio::awaitable<Result<void, ClientError>> change_settings(
      std::vector<protocol::api::SettingChange> changes) const;
  boost::asio::awaitable<Result<void, ClientError>> cancel_pairing(std::array<std::uint8_t, 16> handle) const;
  boost::asio::awaitable<Result<TransferPage, ClientError>> list_transfers(TransferQuery query) const;

  // Refuses a method whose minimum minor is above the engine's announced minor, with
  // Api 0x8003 "the engine speaks IPC minor M, this needs N".
  Result<void, ClientError> require_minor(Method method) const;

  // The engine's hello answer, once the owner stored it; empty before.
  protocol::api::HelloResult engine_info() const;
  void set_engine_info(protocol::api::HelloResult info);

  // Decoded engine events in arrival order; ends when the connection has ended.
  rt::Receiver<protocol::ipc::Event>& events() { return events_; }

  // Gives the client up. Over the socket: pending writes finish, then our sending side
  // is closed so the engine ends the connection. In-process: the event queue closes.
  boost::asio::awaitable<void> close();

  struct Shared;  // defined in the .cpp files

 private:
  Client(std::shared_ptr<Shared> s, rt::Receiver<protocol::ipc::Event> events);
  std::shared_ptr<Shared> s_;
  rt::Receiver<protocol::ipc::Event> events_;
};

// A canonical copy of a value: encoded and strictly decoded again (depth 8, 1024
// entries, no size limit); Protocol with the decoder's text when it breaks a limit.
// The input is wiped.
Result<protocol::cbor::Value, ClientError> canonical_copy(protocol::cbor::Value value);

}  // namespace vantor::ipc::client

namespace vantor::protocol::api {

// {1: transfer id, 2: peer id, 3: direction + 1}: the reference that transfer.cancel,
// pause, resume and get take.
cbor::Map transfer_ref_params(std::span<const std::uint8_t, 16> transfer_id, std::string_view peer_id,
                              TransferDirection direction);

}  // namespace vantor::protocol::api
