// Transfer methods: parameters are read in the order the wire documents them; the
// first bad field ends the call. A job's Effects, once produced, are handed on and the
// reconcile loop woken inside a task of their own, so a client that goes away in the
// middle never leaves a row hashing or accepted without its go-ahead.
#include "engine/api/transfer_methods.hpp"

#include <limits>

#include "engine/api/methods.hpp"
#include "engine/api/paging.hpp"
#include "engine/api/run_to_end.hpp"
#include "engine/api_params.hpp"
#include "protocol/fields.hpp"
#include "store/peers.hpp"
#include "transfer/receiver.hpp"
#include "transfer/sender.hpp"
#include "transfer/store_jobs.hpp"

namespace vantor::engine::api {
namespace {

namespace asio = boost::asio;
namespace fields = protocol::fields;
using asio::awaitable;
using protocol::ErrorCode;
using protocol::api::TransferDirection;
using protocol::api::TransferRecord;
using protocol::cbor::Map;
using protocol::cbor::Value;
using transfer::engine::EnginePtr;
using transfer::engine::HostKind;
using Id16 = std::array<std::uint8_t, 16>;

constexpr std::size_t PEER_ID_LEN = 32;
constexpr std::size_t PATH_MAX_BYTES = 4096;
constexpr std::string_view WEB_PREFIX = "web:";
constexpr std::string_view PATH_FIELD = "path";
constexpr std::string_view SEND_WEB_TEXT = "the path must be web:<token>";
constexpr std::string_view RESUME_WEB_TEXT = "the file must be web:<token>";
constexpr std::string_view NOT_WAITING = "the transfer is not waiting to be accepted";
constexpr std::string_view INCOMING_ONLY = "a received file always goes to incoming/ in this engine";
constexpr std::string_view NOT_A_DIRECTORY = "destination is not a directory";
constexpr std::string_view BROWSER_FILES_ONLY = "a file for a transfer exists only in the browser engine";
constexpr std::string_view UNAVAILABLE_ONLY = "resume an unavailable source with web:<token>, and only that";

template <class T>
using Api = Result<T, ApiError>;

// The same constant serves as lower and upper bound, so a peer id must be exactly 32 long.
Api<std::string> take_peer_id(Map& params, std::uint64_t key) {
  auto peer = fields::take_text_in(params, key, PEER_ID_LEN, PEER_ID_LEN);
  if (!peer) return unexpected(from_decode(peer.error()));
  return std::move(*peer);
}

// The decoded value is used as the enum value directly. It counts from 0, as transfer_list shows
// by comparing with 0 for incoming and 1 for outgoing; the codes in a cursor are one higher.
Api<TransferDirection> take_direction(Map& params, std::uint64_t key) {
  auto d = fields::take_enum(params, key, 1, 2);
  if (!d) return unexpected(from_decode(d.error()));
  return static_cast<TransferDirection>(*d);
}

// Key 1 transfer id, key 2 peer id, key 3 direction.
struct Reference {
  Id16 id{};
  std::string peer;
  TransferDirection direction = TransferDirection::incoming;
};
// The fields are taken in key order and the first bad one ends the read, so a caller sees either a
// complete reference or one error. Whether such a transfer exists is for the caller to look up.
Api<Reference> take_reference(Map& params) {
  Reference r;
  auto id = fields::take_id(params, 1);
  if (!id) return unexpected(from_decode(id.error()));
  r.id = *id;
  auto peer = take_peer_id(params, 2);
  if (!peer) return unexpected(std::move(peer).error());
  r.peer = std::move(*peer);
  auto dir = take_direction(params, 3);
  if (!dir) return unexpected(std::move(dir).error());
  r.direction = *dir;
  return r;
}

// A token of at least one character must follow the prefix: "web:" alone is refused, "web:a"
// passes. The token itself is checked by the file hook, not here.
bool is_web_path(std::string_view p) { return p.size() > WEB_PREFIX.size() && p.substr(0, WEB_PREFIX.size()) == WEB_PREFIX; }

// Builds {1: id} with the 16 id bytes as a byte string, the answer of a successful send.
Value id_result(const Id16& id) {
  Map m;
  m.emplace_back();
  m.back().key = 1;
  m.back().value = Value::from_bytes(Bytes(id.begin(), id.end()));
  return Value::from_map(std::move(m));
}

// The creation job, then the hand-on of its effects and the wake-up: one task, so the
// part after the job runs even when the request is dropped meanwhile.
awaitable<Result<Id16, EngineError>> create_and_hand_on(EnginePtr transfers, std::function<void()> wake,
                                                        std::string peer, std::string source) {
  // The wake-up runs only when a transfer was created; a failed creation leaves the reconcile loop
  // alone and its error travels back as the result.
  auto made = co_await transfer::engine::send(transfers, std::move(peer), std::move(source));
  if (made) wake();
  co_return made;
}

awaitable<Result<void, EngineError>> accept_and_hand_on(EnginePtr transfers, std::function<void()> wake,
                                                        std::string peer, Id16 id, std::optional<std::string> dest) {
  // The lambda holds copies of its own, so the job does not depend on the variables of this
  // coroutine.
  auto op = [peer, id, dest](transfer::receiver::ReceiverState& rs) {
    return transfer::receiver::accept(rs, peer, id, dest);
  };
  auto fx = co_await transfer::engine::run_receiver_job(transfers->rt, transfers->store, std::move(op));
  if (!fx) co_return unexpected(std::move(fx).error());
  // The effects are sent before the wake-up, so the reconcile pass it starts comes after they were
  // handed on. A failed job has returned above and does neither.
  transfers->events.send(std::move(*fx));
  wake();
  co_return Result<void, EngineError>();
}

// The engine error of a job whose worker delivered nothing.
EngineError worker_lost() { return EngineError::io_other(dbq::BLOCKING_TASK_FAILED); }

}  // namespace

awaitable<Outcome> transfer_send(TransferDeps d, Map& params) {
  auto peer = take_peer_id(params, 1);
  if (!peer) co_return unexpected(std::move(peer).error());
  auto path = fields::take_text_in(params, 2, 1, PATH_MAX_BYTES);
  if (!path) co_return unexpected(from_decode(path.error()));
  std::string source = std::move(*path);

  // The host kind decides what a source is: a browser engine takes a "web:" token that its file
  // hook knows, any other host an absolute path. Both checks come before the database is asked, so
  // a malformed source is reported even when the peer is unknown.
  if (d.transfers->settings.host_kind == HostKind::browser) {
    if (!is_web_path(source)) co_return unexpected(ApiError::invalid_params(SEND_WEB_TEXT));
    // The hook must know the token; the stored source stays the "web:" text itself.
    if (!d.transfers->file_hook->browser_file_name(source)) co_return unexpected(not_found());
  } else if (auto abs = require_absolute_path(source, PATH_FIELD); !abs) {
    co_return unexpected(std::move(abs).error());
  }

  // The id is copied into the lookup because the peer string is moved into the creation task
  // later.
  auto lookup = [id = *peer](state::OpenedDb& db) { return store::get_peer(db.connection, id); };
  auto row = co_await dbq::run(*d.rt, d.db, std::move(lookup));
  if (!row) co_return unexpected(ApiError::from_state_error(std::move(row).error()));
  // An unknown peer and a known but untrusted one get different errors, so the empty row must be
  // ruled out before its status is read.
  if (!*row) co_return unexpected(not_found());
  if ((*row)->status != store::PeerStatus::trusted) co_return unexpected(code_only(ErrorCode::PeerNotTrusted));

  // Calling the coroutine only builds it; it starts once run_to_end spawns it. Its parameters are
  // taken by value, so the task does not refer to this request's map or variables, which may be
  // gone before it ends.
  auto work = create_and_hand_on(d.transfers, d.wake_reconcile, std::move(*peer), std::move(source));
  auto made = co_await run_to_end(*d.rt, std::move(work), "transfer.send");
  // An empty outer optional means no answer came back. It is turned into an engine error here, so
  // the next check handles a lost task and a failed job alike.
  if (!made) made.emplace(unexpected(worker_lost()));
  if (!*made) co_return unexpected(api_error_of_engine_error(std::move(*made).error()));
  co_return result(id_result(**made));
}

transfer::store::PageQuery transfer_filter(const std::optional<std::string>& peer_id, bool include_final,
                                           const std::optional<transfer::store::PageCursor>& after,
                                           std::uint64_t fetch) {
  transfer::store::PageQuery q;
  q.after = after;
  q.peer_id = peer_id;
  q.fetch = fetch;
  q.include_final = include_final;
  q.rank = 1;
  return q;
}

awaitable<Outcome> transfer_list(TransferDeps d, Map& params) {
  auto dir = fields::take_opt_enum(params, 1, 1, 2);
  if (!dir) co_return unexpected(from_decode(dir.error()));
  auto peer = fields::take_opt_text_in(params, 2, PEER_ID_LEN, PEER_ID_LEN);
  if (!peer) co_return unexpected(from_decode(peer.error()));
  auto finished = fields::take_opt_bool(params, 3);
  if (!finished) co_return unexpected(from_decode(finished.error()));
  auto page = take_limit_param(params);
  if (!page) co_return unexpected(std::move(page).error());
  std::optional<TransferCursor> cursor;
  // A cursor that does not parse ends the call here, before a table is read.
  if (page->cursor) {
    auto c = parse_transfer_cursor(*page->cursor);
    if (!c) co_return unexpected(std::move(c).error());
    cursor = *c;
  }
  // Nothing sorts after a time no row can hold.
  if (cursor && cursor->created_at > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    co_return result(page_result({}, std::nullopt));

  // The cursor's three parts name the last record the client was given: time, direction and id.
  // Direction and id tell apart transfers created at the same time, so a page break between them
  // neither repeats nor skips one.
  std::optional<transfer::store::PageCursor> after;
  if (cursor) after = transfer::store::PageCursor{cursor->created_at, cursor->direction, cursor->transfer_id};
  // One more than the page tells whether a next page exists.
  transfer::store::PageQuery q = transfer_filter(*peer, finished->value_or(false), after, std::uint64_t{page->limit} + 1);

  // No direction given means both tables are read. With one given, the other table is left out and
  // its vector stays empty, which views_of receives like a table without matches.
  const bool want_in = !*dir || **dir == 0;
  const bool want_out = !*dir || **dir == 1;
  std::vector<transfer::store::IncomingTransferRow> in;
  std::vector<transfer::store::OutgoingTransferRow> out;
  if (want_in) {
    // Each table is asked for the full fetch count, since the whole page may come from one of
    // them. The query is captured by value, so the rank change below does not reach this job.
    auto op = [q](transfer::receiver::ReceiverState& rs) { return transfer::receiver::page(rs, q); };
    auto rows = co_await transfer::engine::run_receiver_job(d.transfers->rt, d.transfers->store, std::move(op));
    if (!rows) co_return unexpected(api_error_of_engine_error(std::move(rows).error()));
    in = std::move(*rows);
  }
  if (want_out) {
    q.rank = 2;
    auto op = [q](transfer::sender::SenderState& ss) { return transfer::sender::page(ss, q); };
    auto rows = co_await transfer::engine::run_sender_job(d.transfers->rt, d.transfers->store, std::move(op));
    if (!rows) co_return unexpected(api_error_of_engine_error(std::move(rows).error()));
    out = std::move(*rows);
  }

  auto views = transfer::engine::views_of(*d.transfers, in, out);
  // With a limit of 100, fetch is 101, and two full tables give 202 views. Only the first 101 can
  // matter: 100 to send and one to show that more follow.
  if (views.size() > q.fetch) views.resize(q.fetch);
  const auto minor = record_minor(d.negotiated);
  PageCut cut(page->limit);
  protocol::cbor::Array records;
  for (const auto& v : views) {
    auto rec = protocol::api::encode_transfer(v, minor);
    // The encoded length is handed over as well, because the cut decides record by record. The
    // first refusal ends the page; a later, smaller record is not tried, as that would leave a gap
    // which the cursor then skips.
    if (!cut.admit(protocol::cbor::encoded_len(rec))) break;
    records.push_back(std::move(rec));
  }
  std::optional<Bytes> next;
  // Fewer records than views means something was held back. The cursor names the last record sent,
  // not the first one held back, because the next page starts after it. With a limit of 2 and
  // three views, two records go out and the cursor is made from views[1].
  if (records.size() < views.size()) next = cursor_encode_transfer(views[records.size() - 1]);
  co_return result(page_result(std::move(records), std::move(next)));
}

awaitable<Outcome> transfer_get(TransferDeps d, Map& params) {
  auto ref = take_reference(params);
  if (!ref) co_return unexpected(std::move(ref).error());
  auto view = co_await transfer::engine::get_transfer(d.transfers, ref->peer, ref->id, ref->direction);
  // This error is already an API error and passes through as it is, unlike the engine errors that
  // other calls here convert first.
  if (!view) co_return unexpected(std::move(view).error());
  co_return result(protocol::api::encode_transfer(*view, record_minor(d.negotiated)));
}

awaitable<Outcome> transfer_accept(TransferDeps d, Map& params) {
  auto id = fields::take_id(params, 1);
  if (!id) co_return unexpected(from_decode(id.error()));
  auto peer = take_peer_id(params, 2);
  if (!peer) co_return unexpected(std::move(peer).error());
  auto dest = fields::take_opt_text_in(params, 3, 1, PATH_MAX_BYTES);
  if (!dest) co_return unexpected(from_decode(dest.error()));

  // Only a desktop host may choose where a received file goes. Elsewhere a destination is refused
  // even if it is a valid path, rather than silently ignored.
  if (*dest && d.transfers->settings.host_kind != HostKind::desktop)
    co_return unexpected(ApiError::invalid_params(INCOMING_ONLY));
  // The view points into the destination text, which must stay in place until the check is done;
  // it is moved into the task only later. The path that the check returns is dropped, since the
  // accept job takes the text.
  std::optional<std::string_view> dest_view;
  if (*dest) dest_view = **dest;
  if (auto abs = require_destination_dir(dest_view); !abs) co_return unexpected(std::move(abs).error());

  auto row = co_await transfer::engine::get_incoming(d.transfers, *peer, *id);
  if (!row) co_return unexpected(api_error_of_engine_error(std::move(row).error()));
  if (!*row) co_return unexpected(not_found());
  // Only a transfer in pending_accept can be accepted, so a second accept that finds it in another
  // state ends here.
  if ((*row)->state != transfer::store::IncomingState::pending_accept)
    co_return unexpected(ApiError::make(ErrorCode::ProtocolViolation, NOT_WAITING));

  // The file system is asked after the row has been checked, so an unknown transfer answers "not
  // found" whatever the directory is. Without a destination the question is skipped.
  if (*dest && !co_await dbq::is_existing_directory(*d.rt, **dest))
    co_return unexpected(ApiError::invalid_params(NOT_A_DIRECTORY));

  auto work = accept_and_hand_on(d.transfers, d.wake_reconcile, std::move(*peer), *id, std::move(*dest));
  auto done = co_await run_to_end(*d.rt, std::move(work), "transfer.accept");
  if (!done) done.emplace(unexpected(worker_lost()));
  if (!*done) co_return unexpected(api_error_of_engine_error(std::move(*done).error()));
  co_return no_result();
}

awaitable<Outcome> transfer_control(TransferDeps d, Map& params, Control op) {
  auto ref = take_reference(params);
  if (!ref) co_return unexpected(std::move(ref).error());
  std::optional<std::string> new_source;
  // Key 4, a new source, is read only for a resume on a connection whose negotiated minor lies
  // from 1 to below MINOR_LIMIT. In other cases it stays unread in the map and the call goes on as
  // if it had not been sent.
  if (op == Control::resume && d.negotiated >= 1 && d.negotiated < MINOR_LIMIT) {
    auto v = fields::take_field(params, 4);
    if (v) {
      auto text = fields::expect_text_any(std::move(*v), 4);
      if (!text) co_return unexpected(from_decode(text.error()));
      new_source = std::move(*text);
    }
  }
  const bool browser = d.transfers->settings.host_kind == HostKind::browser;
  if (new_source && !browser) co_return unexpected(ApiError::invalid_params(BROWSER_FILES_ONLY));

  // Looked up before an operation is chosen, so an unknown reference gets the same answer for
  // cancel, pause and resume.
  auto found = co_await transfer::engine::get_transfer(d.transfers, ref->peer, ref->id, ref->direction);
  if (!found) co_return unexpected(std::move(found).error());

  Result<void, EngineError> done;
  // Set once the special browser resume has run, so the ordinary resume below does not run a
  // second time on the same transfer.
  bool handled = false;
  if (op == Control::resume && browser) {
    // An incoming transfer has no source to replace, so a new one is refused; without one it goes
    // on to the ordinary resume.
    if (ref->direction == TransferDirection::incoming) {
      if (new_source) co_return unexpected(ApiError::invalid_params(UNAVAILABLE_ONLY));
    } else {
      auto ask = [id = ref->id](transfer::sender::SenderState& ss) { return transfer::engine::source_unavailable(ss, id); };
      auto gone = co_await transfer::engine::run_sender_job(d.transfers->rt, d.transfers->store, std::move(ask));
      if (!gone) co_return unexpected(api_error_of_engine_error(std::move(gone).error()));
      // The two must agree. A lost source needs a new one, and a source that is still there must
      // not be replaced. If both are false, the ordinary resume below takes over. A client at
      // minor 0 cannot send key 4, so its resume of a lost source ends here.
      if (*gone != new_source.has_value()) co_return unexpected(ApiError::invalid_params(UNAVAILABLE_ONLY));
      if (*gone) {
        // The same two checks as for a browser send: first the form of the text, then whether the
        // hook knows the token.
        if (!is_web_path(*new_source)) co_return unexpected(ApiError::invalid_params(RESUME_WEB_TEXT));
        if (!d.transfers->file_hook->browser_file_name(*new_source)) co_return unexpected(not_found());
        auto job = [peer = ref->peer, id = ref->id, path = *new_source](transfer::sender::SenderState& ss) {
          return transfer::sender::resume_unavailable_source(ss, std::chrono::steady_clock::now(), peer, id, path);
        };
        auto fx = co_await transfer::engine::run_sender_job(d.transfers->rt, d.transfers->store, std::move(job));
        // On success the effects are passed on; on failure the error is kept in done, so it leaves
        // through the same exit as the other operations.
        if (fx) d.transfers->events.send(std::move(*fx));
        else done = unexpected(std::move(fx).error());
        handled = true;
      }
    }
  }
  if (!handled) {
    switch (op) {
      case Control::cancel:
        done = co_await transfer::engine::cancel(d.transfers, ref->peer, ref->id, ref->direction);
        break;
      case Control::pause:
        done = co_await transfer::engine::pause(d.transfers, ref->peer, ref->id, ref->direction);
        break;
      case Control::resume:
        done = co_await transfer::engine::resume(d.transfers, ref->peer, ref->id, ref->direction);
        break;
    }
  }
  if (!done) co_return unexpected(api_error_of_engine_error(std::move(done).error()));
  // Reached only when the chosen operation succeeded; a failed one returns above without waking
  // the loop.
  d.wake_reconcile();
  co_return no_result();
}

awaitable<Outcome> transfer_export(TransferDeps, Map&) {
  // The export table belongs to the browser host, which this build does not carry: to
  // every engine here the method does not exist, so nothing is read.
  co_return unexpected(code_only(ErrorCode::IpcUnknownMethod));
}

}  // namespace vantor::engine::api
