// The hello with its time limit, the minimum-minor check and the typed calls.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "ipc/client_internal.hpp"
#include "protocol/api_put.hpp"
#include "protocol/error_code.hpp"
#include "protocol/fields.hpp"

namespace vantor::ipc::client {
namespace {

using boost::asio::awaitable;
using protocol::DecodeError;
using protocol::api::put;
using protocol::cbor::Map;
using protocol::cbor::Value;

constexpr std::size_t CLIENT_NAME_CHARS = 64;
constexpr std::string_view NO_ANSWER = "the engine does not answer";

// The first n characters (not bytes) of a UTF-8 text.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t chars = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and aren't counted. For "aéb" and n = 2 the
    // loop stops at byte 3, where the third character starts, and returns the three bytes of "aé".
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && chars++ == n) break;
  }
  return std::string(s.substr(0, i));
}

// Runs the call as a task of its own and posts its answer: a hello that gives up at its
// deadline leaves the call to finish, and the late answer is dropped with the box.
awaitable<void> call_into(std::shared_ptr<Client::Shared> s, std::uint16_t wire, Params params,
                          std::shared_ptr<rt::Inbox<Answer>> box) {
  auto answer = co_await call_shared(std::move(s), wire, std::move(params));
  // The box has room for one answer and gets only this one, so it can't be full.
  box->try_send(std::move(answer));
}

Result<Map, ClientError> result_map(Value v) {
  // The pointer leads into v, which this function owns, so the map can be moved out without a
  // copy.
  auto* m = v.if_map();
  if (!m) return unexpected(ClientError::from_decode(DecodeError::not_a_map()));
  return std::move(*m);
}

}  // namespace

// Each factory sets the fields its kind doesn't use to zero or empty, so the defaulted comparison
// depends only on what matters for that kind.
ClientError ClientError::api(std::uint32_t code, std::string message) {
  return ClientError{Kind::api, code, std::move(message), 0};
}
ClientError ClientError::closed() { return ClientError{Kind::closed, 0, {}, 0}; }
ClientError ClientError::protocol(std::string message) { return ClientError{Kind::protocol, 0, std::move(message), 0}; }
ClientError ClientError::major_mismatch(std::uint16_t major) { return ClientError{Kind::major_mismatch, 0, {}, major}; }
ClientError ClientError::from_decode(const vantor::protocol::DecodeError& e) {
  return protocol(vantor::protocol::to_text(e));
}

Params hello_params() {
  Params p;
  put(p, 1, Value::from_u64(CLIENT_IPC_MAJOR));
  put(p, 2, Value::from_u64(CLIENT_IPC_MINOR));
  // The present name has 19 characters and goes out whole; the limit matters only if it grows
  // beyond 64.
  put(p, 3, Value::from_text(first_chars(CLIENT_NAME, CLIENT_NAME_CHARS)));
  return p;
}

protocol::api::HelloResult Client::engine_info() const {
  if (!s_) return {};
  std::lock_guard lock(s_->info_mutex);
  // Returns a copy made under the lock, so the caller's value is unaffected by a later
  // set_engine_info.
  return s_->info;
}

void Client::set_engine_info(protocol::api::HelloResult info) {
  // After close there is nowhere to store the answer, and it is dropped silently.
  if (!s_) return;
  std::lock_guard lock(s_->info_mutex);
  s_->info = std::move(info);
}

Result<void, ClientError> Client::require_minor(Method method) const {
  const auto* entry = engine::api::find_method(wire_id(method));
  // A method that isn't in the table, or has no minimum, passes and is left to the engine to
  // judge.
  if (!entry || !entry->min_minor) return {};
  // Read from the stored hello answer, so set_engine_info must come before any call that has a
  // minimum. With a stored minor of 0, settings_get, which needs 1, is refused with "the engine
  // speaks IPC minor 0, this needs 1" and nothing is sent.
  const std::uint16_t engine_minor = engine_info().ipc_minor;
  if (engine_minor >= *entry->min_minor) return {};
  return unexpected(ClientError::api(protocol::ErrorCode::IpcUnknownMethod,
                                     "the engine speaks IPC minor " + std::to_string(engine_minor) + ", this needs " +
                                         std::to_string(*entry->min_minor)));
}

awaitable<Result<Value, ClientError>> Client::call_value(Method method, Params params) const {
  auto op = call(method, std::move(params));
  auto answer = co_await std::move(op);
  if (!answer) co_return unexpected(std::move(answer).error());
  // Two layers are checked: the outer one is the call's failure, the inner one a success that
  // carries no value. Methods that may answer without a value use call instead.
  if (!*answer) co_return unexpected(ClientError::protocol("the answer has no result"));
  co_return std::move(**answer);
}

awaitable<Result<protocol::api::HelloResult, ClientError>> Client::hello() const {
  auto op = hello_within(HELLO_TIMEOUT);
  co_return co_await std::move(op);
}

awaitable<Result<protocol::api::HelloResult, ClientError>> Client::hello_within(
    std::chrono::steady_clock::duration limit) const {
  // Taken before the call is started, so the limit also covers the time spent waiting for the
  // write lock and writing the request.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (!s_) co_return unexpected(ClientError::closed());
  auto box = rt::Inbox<Answer>::bounded(s_->ex, 1);
  // Spawned rather than awaited, so giving up doesn't cancel a write halfway through a frame. The
  // task holds its own references to the shared state and the box and can outlast this function.
  boost::asio::co_spawn(boost::asio::make_strand(s_->ex),
                        call_into(s_, wire_id(Method::session_hello), hello_params(), box), boost::asio::detached);
  // An answer that is there when the deadline passes still counts.
  auto got = co_await rt::receive_until(*box, deadline);
  // The outer layer empty means the box ended without an answer; the inner one empty means the
  // deadline passed.
  if (!got) co_return unexpected(ClientError::closed());
  if (!*got) co_return unexpected(ClientError::api(protocol::ErrorCode::EngineUnavailable, std::string(NO_ANSWER)));
  Answer answer = std::move(**got);
  if (!answer) co_return unexpected(std::move(answer).error());
  if (!*answer) co_return unexpected(ClientError::protocol("hello without a result"));
  auto hello = protocol::api::decode_hello_result(std::move(**answer));
  if (!hello) co_return unexpected(ClientError::from_decode(hello.error()));
  // Only the major must match exactly. A different minor is accepted here and dealt with for each
  // method by require_minor. The result isn't stored; that is left to the caller.
  if (hello->ipc_major != CLIENT_IPC_MAJOR) co_return unexpected(ClientError::major_mismatch(hello->ipc_major));
  co_return std::move(*hello);
}

awaitable<Result<protocol::api::StatusSnapshot, ClientError>> Client::status() const {
  auto op = call_value(Method::engine_status, Params());
  auto v = co_await std::move(op);
  if (!v) co_return unexpected(std::move(v).error());
  auto status = protocol::api::decode_status(std::move(*v));
  // A status that can't be decoded is reported as a Protocol error to this caller only; the
  // connection stays up.
  if (!status) co_return unexpected(ClientError::from_decode(status.error()));
  co_return std::move(*status);
}

awaitable<Result<std::vector<protocol::api::SettingItem>, ClientError>> Client::get_settings(
    std::optional<std::vector<protocol::api::SettingId>> ids) const {
  // Checked before anything is encoded, so a refusal costs no round trip.
  if (auto ok = require_minor(Method::settings_get); !ok) co_return unexpected(std::move(ok).error());
  std::optional<std::span<const protocol::api::SettingId>> filter;
  // The span points into ids, which lives in this coroutine's frame. An empty list still sets the
  // filter and so stays distinct from no list at all.
  if (ids) filter = std::span<const protocol::api::SettingId>(*ids);
  auto op = call_value(Method::settings_get, protocol::api::id_list_param(filter));
  auto v = co_await std::move(op);
  if (!v) co_return unexpected(std::move(v).error());
  auto m = result_map(std::move(*v));
  if (!m) co_return unexpected(std::move(m).error());
  auto items = protocol::fields::take_field(*m, 1);
  // Done before the check for a missing field, so the error path leaves the remaining entries
  // wiped as well.
  protocol::cbor::wipe_entries(*m);  // other keys are ignored
  if (!items) co_return unexpected(ClientError::from_decode(DecodeError::missing_field(1)));
  auto decoded = protocol::api::decode_settings_map(std::move(*items), 1);
  if (!decoded) co_return unexpected(ClientError::from_decode(decoded.error()));
  co_return std::move(*decoded);
}

awaitable<Result<void, ClientError>> Client::change_settings(std::vector<protocol::api::SettingChange> changes) const {
  if (auto ok = require_minor(Method::settings_change); !ok) co_return unexpected(std::move(ok).error());
  // Uses call, not call_value: success needs no result here, and a value that does come is
  // ignored.
  auto op = call(Method::settings_change, protocol::api::encode_settings_params(changes));
  auto answer = co_await std::move(op);
  if (!answer) co_return unexpected(std::move(answer).error());
  co_return Result<void, ClientError>();
}

awaitable<Result<void, ClientError>> Client::cancel_pairing(std::array<std::uint8_t, 16> handle) const {
  Params p;
  // The 16 bytes of the handle are copied into a byte string under key 1.
  put(p, 1, Value::from_bytes(Bytes(handle.begin(), handle.end())));
  auto op = call(Method::pair_cancel, std::move(p));
  auto answer = co_await std::move(op);
  if (!answer) co_return unexpected(std::move(answer).error());
  co_return Result<void, ClientError>();
}

awaitable<Result<TransferPage, ClientError>> Client::list_transfers(TransferQuery query) const {
  Params p;
  // The wire number is one above the enum value, as in transfer_ref_params: enum value 0 is sent
  // as 1.
  if (query.direction) put(p, 1, Value::from_u64(static_cast<std::uint64_t>(*query.direction) + 1));
  if (query.peer_id) put(p, 2, Value::from_text(std::move(*query.peer_id)));
  // The key is left out when the flag is false; the unset filters and paging fields are left out
  // in the same way.
  if (query.include_final) put(p, 3, Value::from_bool(true));
  if (query.limit) put(p, 10, Value::from_u64(*query.limit));
  if (query.cursor) put(p, 11, Value::from_bytes(std::move(*query.cursor)));
  auto op = call_value(Method::transfer_list, std::move(p));
  auto v = co_await std::move(op);
  if (!v) co_return unexpected(std::move(v).error());
  auto m = result_map(std::move(*v));
  if (!m) co_return unexpected(std::move(m).error());
  auto items = protocol::fields::take_field(*m, 1);
  // Both fields must be taken out before the wipe below, which clears what is left in the map.
  auto cursor = protocol::fields::take_field(*m, 2);
  protocol::cbor::wipe_entries(*m);
  if (!items) co_return unexpected(ClientError::from_decode(DecodeError::missing_field(1)));
  auto* array = items->if_array();
  if (!array) co_return unexpected(ClientError::from_decode(DecodeError::wrong_type(1)));
  TransferPage page;
  page.transfers.reserve(array->size());
  for (auto& item : *array) {
    auto record = protocol::api::decode_transfer(std::move(item), 1);
    // One unreadable record fails the whole page, so a caller never gets a list with silent gaps.
    if (!record) co_return unexpected(ClientError::from_decode(record.error()));
    page.transfers.push_back(std::move(*record));
  }
  // The cursor is kept as plain bytes without being interpreted; the caller puts it in the next
  // query's cursor to continue. A cursor of the wrong type fails the call, since ignoring it would
  // look like the last page.
  if (cursor) {
    auto* b = cursor->if_bytes();
    if (!b) co_return unexpected(ClientError::from_decode(DecodeError::wrong_type(2)));
    page.next_cursor = std::move(*b);
  }
  co_return page;
}

}  // namespace vantor::ipc::client

namespace vantor::protocol::api {

// Copies both the id and the peer id, so the map doesn't depend on the caller's buffers. The
// span's fixed extent settles the 16-byte length at the call site.
cbor::Map transfer_ref_params(std::span<const std::uint8_t, 16> transfer_id, std::string_view peer_id,
                              TransferDirection direction) {
  cbor::Map p;
  put(p, 1, cbor::Value::from_bytes(Bytes(transfer_id.begin(), transfer_id.end())));
  put(p, 2, cbor::Value::from_text(std::string(peer_id)));
  put(p, 3, cbor::Value::from_u64(static_cast<std::uint64_t>(direction) + 1));
  return p;
}

}  // namespace vantor::protocol::api
