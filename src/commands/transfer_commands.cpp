// Transfer commands and the two settings requests: ids are checked here (peer ids as
// 32 ASCII bytes, transfer and event ids as 32 lower-case hex digits, cursors as hex),
// everything else is the engine's to judge.
#include <algorithm>

#include "commands/internal.hpp"
#include "commands/paths.hpp"
#include "engine_bridge/bridge.hpp"
#include "engine_bridge/ids.hpp"
#include "records/payload_json.hpp"
#include "rt/runtime.hpp"
#include "transfer_ui/reveal.hpp"

namespace brindlex::commands {
namespace eb = engine_bridge;
using records::to_json;
using Kind = transfer_ui::TransferCommandError::Kind;

namespace {

// Counted in decoded bytes, not in digits: 64 bytes are 128 hex digits of cursor text.
constexpr std::size_t MAX_CURSOR_BYTES = 64;

Json transfer_error(Kind k) { return to_json(transfer_ui::TransferCommandError{k, {}}); }

// Transfer and clipboard event ids: 32 lower-case hex digits, exactly 16 bytes.
std::optional<eb::Id16> parse_id(std::string_view text) {
  auto bytes = eb::decode_hex(text, 16);
  // The size test keeps the copy below at exactly 16 bytes; a shorter id would otherwise pass with
  // zeros at its end.
  if (!bytes || bytes->size() != 16) return std::nullopt;
  eb::Id16 out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// Peer id and transfer id, the two every single-transfer command carries.
struct TransferTarget {
  std::string peer;
  eb::Id16 id{};
};
// Both texts are read before either id is judged, so a missing argument is reported as such even
// when the other id is malformed. On success the peer text is moved into the result.
vantor::Result<TransferTarget, Json> read_target(const Args& a) {
  BRX_TRY(peer, a.text("peerId"));
  BRX_TRY(id_text, a.text("transferId"));
  auto id = parse_id(id_text);
  if (!is_ascii_peer_id(peer) || !id) return vantor::unexpected(transfer_error(Kind::invalid));
  return TransferTarget{std::move(peer), *id};
}

// Shared ending for requests whose answer carries nothing the page needs: success becomes null, an
// engine error becomes its JSON form. The bridge is taken by value so that this coroutine's frame
// keeps it alive while the call is pending.
Task transfer_done(std::shared_ptr<eb::EngineBridge> bridge, eb::TransferRequest request) {
  auto call = bridge->transfer_call(std::move(request));
  auto answer = co_await std::move(call);
  if (!answer) co_return vantor::unexpected(to_json(answer.error()));
  co_return Json(nullptr);
}

// Common body of cancel, pause and resume, which differ only in the action. The frame owns ctx and
// args, but name is just a view: its characters must stay alive for as long as the body uses them.
Task control(CtxPtr ctx, std::string_view name, Json args, eb::req::ControlAction action) {
  BRX_CO_TRY(bridge, need_state(ctx->env.states.bridge(), "bridge", name));
  Args a(name, args);
  // Every argument is read before the ids are judged: a missing one is the argument error.
  BRX_CO_TRY(peer, a.text("peerId"));
  BRX_CO_TRY(id_text, a.text("transferId"));
  BRX_CO_TRY(direction, a.direction("direction"));
  auto id = parse_id(id_text);
  if (!is_ascii_peer_id(peer) || !id) co_return vantor::unexpected(transfer_error(Kind::invalid));
  auto task = transfer_done(bridge, eb::req::Control{std::move(peer), *id, direction, action});
  co_return co_await std::move(task);
}

}  // namespace

// Asks the engine for one page of transfers. Direction, peer and cursor may be absent and are then
// passed on as none; includeTerminal is read through the non-optional accessor.
Task transfer_list(CtxPtr ctx, std::string_view name, Json args) {
  BRX_CO_TRY(bridge, need_state(ctx->env.states.bridge(), "bridge", name));
  Args a(name, args);
  BRX_CO_TRY(direction, a.opt_direction("direction"));
  BRX_CO_TRY(peer, a.opt_text("peerId"));
  BRX_CO_TRY(include_terminal, a.boolean("includeTerminal"));
  BRX_CO_TRY(cursor_text, a.opt_text("cursor"));
  if (peer && !is_ascii_peer_id(*peer)) co_return vantor::unexpected(transfer_error(Kind::invalid));
  std::optional<vantor::Bytes> cursor;
  if (cursor_text) {
    cursor = eb::decode_hex(*cursor_text, MAX_CURSOR_BYTES);
    // An absent cursor never gets here. One that is present must decode to at least one byte, so
    // an empty text is refused instead of being taken for "start from the beginning".
    if (!cursor || cursor->empty()) co_return vantor::unexpected(transfer_error(Kind::invalid));
  }
  eb::TransferRequest request = eb::req::List{std::move(peer), direction, include_terminal, std::move(cursor)};
  auto call = bridge->transfer_call(std::move(request));
  auto answer = co_await std::move(call);
  if (!answer) co_return vantor::unexpected(to_json(answer.error()));
  // The answer can hold one of several types. Any other than the list's own means the reply does
  // not fit the request, and that is reported as a local error below.
  if (auto* page = std::get_if<eb::TransferListAnswer>(&*answer)) co_return to_json(*page);
  co_return vantor::unexpected(transfer_error(Kind::local));
}

// Accepts an incoming transfer, optionally into a folder staged earlier. The page names that
// folder by number and never by path; without a number the engine gets no folder.
Task transfer_accept(CtxPtr ctx, std::string_view name, Json args) {
  BRX_CO_TRY(bridge, need_state(ctx->env.states.bridge(), "bridge", name));
  // Checked even when no destination is given, so a missing staging state fails every accept. The
  // folder itself is read from ctx->staged further down.
  if (!ctx->env.states.staging()) co_return vantor::unexpected(state_missing("staging", name));
  Args a(name, args);
  BRX_CO_TRY(peer, a.text("peerId"));
  BRX_CO_TRY(id_text, a.text("transferId"));
  BRX_CO_TRY(destination, a.opt_u32("destination"));
  auto id = parse_id(id_text);
  if (!is_ascii_peer_id(peer) || !id) co_return vantor::unexpected(transfer_error(Kind::invalid));
  std::optional<std::filesystem::path> folder;
  if (destination) {
    // Copied out: the staged folder serves later accepts too.
    auto slot = ctx->staged.lock();
    // Three cases are refused alike: the lock could not be taken, no folder is staged, or a
    // different one is. With folder 7 staged, destination 6 ends here. The guard is released at
    // the end of this block, before the co_await, so the lock is not held while the engine works.
    if (!slot || !**slot || (**slot)->id != *destination) co_return vantor::unexpected(transfer_error(Kind::invalid));
    folder = (**slot)->path;
  }
  // The engine takes the folder as text; a name that is not UTF-8 is refused, never altered.
  if (folder && !exact_text(folder->native())) co_return vantor::unexpected(transfer_error(Kind::invalid));
  auto task = transfer_done(bridge, eb::req::Accept{std::move(peer), *id, std::move(folder)});
  co_return co_await std::move(task);
}

// This and the next two are plain functions, not coroutines: they move their arguments into
// control and hand back its task.
Task transfer_cancel(CtxPtr ctx, std::string_view name, Json args) {
  return control(std::move(ctx), name, std::move(args), eb::req::ControlAction::cancel);
}
Task transfer_pause(CtxPtr ctx, std::string_view name, Json args) {
  return control(std::move(ctx), name, std::move(args), eb::req::ControlAction::pause);
}
Task transfer_resume(CtxPtr ctx, std::string_view name, Json args) {
  return control(std::move(ctx), name, std::move(args), eb::req::ControlAction::resume);
}

Task transfer_default_destination(CtxPtr ctx, std::string_view name, Json) {
  BRX_CO_TRY(bridge, need_state(ctx->env.states.bridge(), "bridge", name));
  eb::TransferRequest request = eb::req::DefaultDestination{};
  auto call = bridge->transfer_call(std::move(request));
  auto answer = co_await std::move(call);
  if (!answer) co_return vantor::unexpected(to_json(answer.error()));
  if (auto* dest = std::get_if<eb::DefaultDestinationAnswer>(&*answer)) {
    // No default folder is a normal answer and goes to the page as null, not as an error.
    co_return dest->dir ? Json(*dest->dir) : Json(nullptr);
  }
  co_return vantor::unexpected(transfer_error(Kind::local));
}

// Works in two steps: the engine turns the ids into a path, then the file manager is asked to show
// it. The second step may block, so it runs through rt::blocking and not on the coroutine's own
// thread.
Task transfer_reveal(CtxPtr ctx, std::string_view name, Json args) {
  BRX_CO_TRY(bridge, need_state(ctx->env.states.bridge(), "bridge", name));
  Args a(name, args);
  BRX_CO_TRY(target, read_target(a));
  eb::TransferRequest request = eb::req::Reveal{std::move(target.peer), target.id};
  auto call = bridge->transfer_call(std::move(request));
  auto answer = co_await std::move(call);
  if (!answer) co_return vantor::unexpected(to_json(answer.error()));
  auto* found = std::get_if<eb::RevealAnswer>(&*answer);
  if (!found) co_return vantor::unexpected(transfer_error(Kind::local));
  // The path is handed to the file manager as one item, never to a shell.
  auto* platform = &ctx->env.platform;
  // The path is copied into the job, but platform is a raw pointer, so the environment has to
  // outlive the job.
  auto reveal = [platform, path = found->path] { return transfer_ui::reveal_file(path, *platform); };
  auto shown = co_await vantor::rt::blocking(ctx->env.rt, std::move(reveal));
  // Two layers of result: the outer one is empty when the blocking job itself gave none, and the
  // inner one is reveal_file's own outcome, whose error is passed on in detail.
  if (!shown) co_return vantor::unexpected(transfer_error(Kind::local));
  if (!*shown) co_return vantor::unexpected(to_json(shown->error()));
  co_return Json(nullptr);
}

Task clipboard_get(CtxPtr ctx, std::string_view name, Json args) {
  BRX_CO_TRY(bridge, need_state(ctx->env.states.bridge(), "bridge", name));
  BRX_CO_TRY(event_text, Args(name, args).opt_text("eventId"));
  std::optional<eb::Id16> event_id;
  if (event_text) {
    event_id = parse_id(*event_text);
    if (!event_id) {
      // A bad event id is reported as a settings error, not a transfer error, because this command
      // goes through settings_call: the page then sees one error type for both a bad id and an
      // engine failure.
      co_return vantor::unexpected(to_json(eb::SettingsCommandError{eb::SettingsCommandError::Kind::invalid, {}}));
    }
  }
  eb::SettingsRequest request = eb::req::ClipboardGet{event_id};
  auto call = bridge->settings_call(std::move(request));
  auto answer = co_await std::move(call);
  if (!answer) co_return vantor::unexpected(to_json(answer.error()));
  if (auto* item = std::get_if<eb::ClipboardItem>(&*answer)) co_return to_json(*item);
  co_return Json(nullptr);  // no received text is held
}

Task settings_set(CtxPtr ctx, std::string_view name, Json args) {
  BRX_CO_TRY(bridge, need_state(ctx->env.states.bridge(), "bridge", name));
  BRX_CO_TRY(patch, Args(name, args).patch("patch"));
  // The incoming folder changes only through the native folder dialog: a path the page
  // wrote never reaches the engine.
  patch.incoming_dir.reset();
  // A patch that held nothing but the incoming folder is still sent, now without that field, and
  // the page gets null if the engine accepts it.
  eb::SettingsRequest request = eb::req::Change{std::move(patch)};
  auto call = bridge->settings_call(std::move(request));
  auto answer = co_await std::move(call);
  if (!answer) co_return vantor::unexpected(to_json(answer.error()));
  co_return Json(nullptr);
}

}  // namespace brindlex::commands
