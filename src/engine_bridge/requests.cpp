// The trust, relay-provisioning, settings and transfer commands against the engine.
// Engine refusals answer with the code's wire name, never the engine's text.
#include "engine_bridge/dispatch.hpp"
#include "engine_bridge/hex.hpp"
#include "util/unicode.hpp"

namespace brindlex::engine_bridge {

namespace api = vantor::protocol::api;
using vantor::Result;
using vantor::unexpected;

namespace {

// Taken by value and moved on, so a caller that passes an lvalue keeps its own string and the map
// gets a copy.
cbor::Value text(std::string s) { return cbor::Value::from_text(std::move(s)); }
cbor::Value bytes(std::span<const std::uint8_t> b) { return cbor::Value::from_bytes(vantor::Bytes(b.begin(), b.end())); }

// Only an error of kind api carries a code from the engine, so only that becomes a refusal with a
// wire name. Every other kind is reported as disconnected with no text.
TrustCommandError trust_error(const ClientError& e) {
  if (e.kind == ClientError::Kind::api) return {TrustCommandError::Kind::refused, error_code_text(e.code)};
  return {TrustCommandError::Kind::disconnected, {}};
}

SettingsCommandError settings_error(const ClientError& e) {
  if (e.kind == ClientError::Kind::api) {
    // This code gets a kind of its own, the same one the toggle below returns when the engine
    // lists no boolean to flip.
    if (e.code == 0x8005) return {SettingsCommandError::Kind::not_found, {}};
    return {SettingsCommandError::Kind::refused, error_code_text(e.code)};
  }
  return {SettingsCommandError::Kind::disconnected, {}};
}

// Same split as the two above, but the name comes from transfer_code_text instead of
// error_code_text.
TransferCommandError transfer_error(const ClientError& e) {
  if (e.kind == ClientError::Kind::api) return TransferCommandError::refused(transfer_code_text(e.code));
  return {TransferCommandError::Kind::disconnected, {}};
}

// Also used for an answer that did arrive but lacks the expected shape: the caller can do no more
// with it than with a lost connection.
TransferCommandError disconnected() { return {TransferCommandError::Kind::disconnected, {}}; }

// The path as text: byte sequences that are not UTF-8 become U+FFFD.
std::string lossy_utf8(std::string_view raw) {
  // A successful next_code_point moves i past the sequence, and its bytes are copied unchanged. On
  // failure i is set to one past the start, so each rejected byte yields one U+FFFD and the loop
  // still advances: the bytes 61 FF FF 62 become "a", two U+FFFD and "b".
  std::string out;
  std::size_t i = 0;
  while (i < raw.size()) {
    const std::size_t at = i;
    if (auto cp = vantor::unicode::next_code_point(raw, i)) {
      out.append(raw.substr(at, i - at));
    } else {
      vantor::unicode::append_utf8(out, U'\uFFFD');
      i = at + 1;
    }
  }
  return out;
}

}  // namespace

namespace trust {

// The visit only picks the method and fills the numbered parameters; the one call to the engine
// follows for all request types. Done therefore means that the engine accepted the command.
boost::asio::awaitable<Result<Done, TrustCommandError>> run_trust_request(DispatchState& st, TrustRequest request) {
  Method method = Method::peers_rename;
  cbor::Map p;
  bool refresh = false;
  // The lambda takes a non-const reference so that the AddRelay branch can clear the token inside
  // the request itself.
  std::visit(
      [&](auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, req::Rename>) {
          method = Method::peers_rename;
          p.push_back({1, text(r.peer_id)});
          p.push_back({2, text(r.alias)});
        } else if constexpr (std::is_same_v<R, req::Revoke>) {
          method = Method::peers_revoke;
          p.push_back({1, text(r.peer_id)});
        } else if constexpr (std::is_same_v<R, req::SetDisplayName>) {
          method = Method::device_set_name;
          p.push_back({1, text(r.name)});
          refresh = true;
        } else if constexpr (std::is_same_v<R, req::AddRelay>) {
          method = Method::relays_add;
          p.push_back({1, text(r.url)});
          p.push_back({2, bytes(r.token.reveal())});
          p.push_back({3, cbor::Value::from_bool(r.shared)});
          // Must stay after the push of key 2: bytes() has copied the token into the map by then,
          // and the request's copy is not needed during the call that follows.
          r.token.clear();
        } else {
          // Takes whatever alternative is left and reads its url, so a new request type needs its
          // own branch above this one.
          method = Method::relays_remove;
          p.push_back({1, text(r.url)});
        }
      },
      request);
  auto got = co_await st.client.call(method, std::move(p));
  if (!got) co_return unexpected(trust_error(got.error()));
  if (refresh) {
    const bool ok = co_await refresh_status(st);
    // The engine has taken the name; a failed refresh only ends the connection.
    if (!ok) st.lost = true;
  }
  co_return Done{};
}

// Works on the client alone and leaves the dispatch state untouched. An answer that does not
// decode is reported as disconnected, not as a refusal.
boost::asio::awaitable<Result<api::ProvisionResult, TrustCommandError>> run_relay_provision(Client& client,
                                                                                           std::string url) {
  cbor::Map p;
  p.push_back({1, text(std::move(url))});
  auto got = co_await client.call_value(Method::relay_provision, std::move(p));
  if (!got) co_return unexpected(trust_error(got.error()));
  auto decoded = api::decode_provision_result(std::move(*got));
  if (!decoded) co_return unexpected(TrustCommandError{TrustCommandError::Kind::disconnected, {}});
  co_return std::move(*decoded);
}

}  // namespace trust

namespace clipboard {

// Tests the alternatives in turn, and each branch returns. The answer is Done, a ClipboardItem or
// the decoded send result, depending on the request.
boost::asio::awaitable<Result<SettingsAnswer, SettingsCommandError>> run_settings_request(Client& client,
                                                                                         SettingsRequest request) {
  using Out = Result<SettingsAnswer, SettingsCommandError>;
  const SettingsCommandError lost{SettingsCommandError::Kind::disconnected, {}};
  if (auto* r = std::get_if<req::ClipboardGet>(&request)) {
    cbor::Map p;
    // Without an id the map stays empty. The version refusal is built as an api error and goes
    // through settings_error, so the caller sees it as if the engine had refused.
    if (r->event_id) {
      // An engine before minor 1 would not read the id: refuse rather than answer another item.
      if (client.engine_info().ipc_minor < 1)
        co_return unexpected(settings_error(ClientError::api(0x8003, {})));
      p.push_back({1, bytes(*r->event_id)});
    }
    auto got = co_await client.call_value(Method::clip_get, std::move(p));
    if (!got) co_return unexpected(settings_error(got.error()));
    auto* m = got->if_map();
    if (!m) co_return unexpected(lost);
    // The engine answers an empty map when it holds no received item: that is "none",
    // not a broken answer.
    if (m->empty()) co_return Out(Done{});
    const auto* t = find_key(*m, 1);
    const auto* peer = find_key(*m, 2);
    const auto* at = find_key(*m, 3);
    const auto* id = find_key(*m, 4);
    // Keys 1 to 3 are mandatory once the map is not empty; a missing or wrongly typed one makes
    // the whole answer unusable. Key 4 may be absent, and event_id then stays unset.
    if (!t || !t->if_text() || !peer || !peer->if_text() || !at || !at->if_unsigned()) co_return unexpected(lost);
    // The length has to be checked before the copy below, which writes as many bytes as the engine
    // sent into a fixed 16-byte id.
    if (id && (!id->if_bytes() || id->if_bytes()->size() != 16)) co_return unexpected(lost);
    ClipboardItem item;
    // A copy, not a move, so wiping the string in the value tree further down leaves the returned
    // item intact.
    item.text = *t->if_text();
    item.peer_id = *peer->if_text();
    item.received_at = *at->if_unsigned();
    if (id) {
      Id16 eid{};
      std::copy(id->if_bytes()->begin(), id->if_bytes()->end(), eid.begin());
      item.event_id = eid;
    }
    // The value tree held the text too.
    if (auto* tt = const_cast<cbor::Value*>(t)->if_text()) vantor::wipe(*tt);
    co_return Out(std::move(item));
  }
  if (auto* r = std::get_if<req::Change>(&request)) {
    // Each field is tested for presence, not for its value: a patch with clipboard_sync set to
    // false sends {1, false}, while an absent one sends nothing. Ids 1 and 5 are the same ones
    // that the toggle and the default-destination lookup read.
    std::vector<api::SettingChange> changes;
    const auto& p = r->patch;
    if (p.clipboard_sync) changes.push_back({1, *p.clipboard_sync});
    if (p.max_clipboard_size) changes.push_back({2, *p.max_clipboard_size});
    if (p.show_source_device) changes.push_back({3, *p.show_source_device});
    if (p.deliver_latest_on_reconnect) changes.push_back({4, *p.deliver_latest_on_reconnect});
    if (p.min_free_space_margin) changes.push_back({6, *p.min_free_space_margin});
    if (p.incoming_dir) changes.push_back({5, *p.incoming_dir});
    // A patch with no fields set succeeds without a call to the engine.
    if (changes.empty()) co_return Out(Done{});
    auto got = co_await client.change_settings(std::move(changes));
    if (!got) co_return unexpected(settings_error(got.error()));
    co_return Out(Done{});
  }
  if (std::holds_alternative<req::ToggleClipboardSync>(request)) {
    // Read, then write: a change made elsewhere between the two calls is overwritten.
    // Both come from a person's clicks, so the window is a click's width, and the
    // engine's settings event shows the result either way.
    std::optional<std::vector<api::SettingId>> ids(std::in_place, {api::SettingId{1}});
    auto got = co_await client.get_settings(std::move(ids));
    if (!got) co_return unexpected(settings_error(got.error()));
    // Optional, so that a setting the engine did not report is not mistaken for one that is off.
    std::optional<bool> current;
    for (const auto& item : *got)
      if (item.id == 1)
        if (const auto* b = std::get_if<bool>(&item.value)) current = *b;
    // No boolean to flip: nothing is changed, and the answer says the engine lacks it.
    if (!current) co_return unexpected(SettingsCommandError{SettingsCommandError::Kind::not_found, {}});
    std::vector<api::SettingChange> change{{1, !*current}};
    auto set = co_await client.change_settings(std::move(change));
    if (!set) co_return unexpected(settings_error(set.error()));
    co_return Out(Done{});
  }
  // The last alternative: std::get throws if a request type without a branch above reaches this
  // line.
  auto& r = std::get<req::SendClipboardNow>(request);
  // Checked before anything is built or sent, so an engine that is too old is never asked.
  if (auto ok = client.require_minor(Method::clip_send_current); !ok) co_return unexpected(settings_error(ok.error()));
  cbor::Array peers;
  for (auto& id : r.peer_ids) peers.push_back(text(id));
  cbor::Map p;
  p.push_back({1, cbor::Value::from_array(std::move(peers))});
  auto got = co_await client.call_value(Method::clip_send_current, std::move(p));
  if (!got) co_return unexpected(settings_error(got.error()));
  auto decoded = api::decode_clip_send_result(std::move(*got));
  if (!decoded) co_return unexpected(lost);
  co_return Out(std::move(*decoded));
}

}  // namespace clipboard

namespace transfers {

// Tests the alternatives in turn like run_settings_request, but whatever matches no branch falls
// through to the default-destination lookup at the end.
boost::asio::awaitable<Result<TransferAnswer, TransferCommandError>> run_transfer_request(Client& client,
                                                                                         TransferRequest request) {
  using Out = Result<TransferAnswer, TransferCommandError>;
  if (auto* r = std::get_if<req::List>(&request)) {
    vantor::ipc::client::TransferQuery q;
    // The cast carries the bare number over, so both direction enums must give the same values to
    // the same meanings. The Control branch relies on this too.
    if (r->direction) q.direction = static_cast<api::TransferDirection>(*r->direction);
    q.peer_id = r->peer_id;
    q.include_final = r->include_terminal;
    // One call fetches a single page of at most 100; further entries need another List request
    // with a cursor.
    q.limit = 100;
    q.cursor = r->cursor;
    auto page = co_await client.list_transfers(std::move(q));
    if (!page) co_return unexpected(transfer_error(page.error()));
    TransferListAnswer a;
    for (const auto& t : page->transfers) a.items.push_back(model::transfer_view(t));
    // Set only when the engine returned a cursor, and given as hex text because the cursor is raw
    // bytes.
    if (page->next_cursor) a.next = to_hex(*page->next_cursor);
    co_return Out(std::move(a));
  }
  if (auto* r = std::get_if<req::Send>(&request)) {
    cbor::Map p;
    p.push_back({1, text(r->peer_id)});
    // Parts of the path that are not valid Unicode are replaced.
    p.push_back({2, text(lossy_utf8(r->path.native()))});
    auto got = co_await client.call_value(Method::transfer_send, std::move(p));
    if (!got) co_return unexpected(transfer_error(got.error()));
    auto* m = got->if_map();
    // An answer that is not a map gives a null id here, so the next check covers it along with a
    // missing key. The 16-byte test there guards the copy into the fixed-size transfer_id.
    const auto* id = m ? find_key(*m, 1) : nullptr;
    if (!id || !id->if_bytes() || id->if_bytes()->size() != 16) co_return unexpected(disconnected());
    SentAnswer a;
    std::copy(id->if_bytes()->begin(), id->if_bytes()->end(), a.transfer_id.begin());
    co_return Out(a);
  }
  if (auto* r = std::get_if<req::Accept>(&request)) {
    cbor::Map p;
    p.push_back({1, bytes(r->transfer_id)});
    p.push_back({2, text(r->peer_id)});
    // Key 3 is left out altogether when the request names no destination.
    if (r->destination) p.push_back({3, text(r->destination->string())});
    auto got = co_await client.call(Method::transfer_accept, std::move(p));
    if (!got) co_return unexpected(transfer_error(got.error()));
    co_return Out(Done{});
  }
  if (auto* r = std::get_if<req::Control>(&request)) {
    // Resume is the fallback: an action added to ControlAction would be sent as a resume until it
    // gets its own case here.
    const Method m = r->action == req::ControlAction::cancel  ? Method::transfer_cancel
                     : r->action == req::ControlAction::pause ? Method::transfer_pause
                                                              : Method::transfer_resume;
    auto p = api::transfer_ref_params(r->transfer_id, r->peer_id, static_cast<api::TransferDirection>(r->direction));
    auto got = co_await client.call(m, std::move(p));
    if (!got) co_return unexpected(transfer_error(got.error()));
    co_return Out(Done{});
  }
  // Asks the engine for the transfer's current record instead of taking a path from the caller,
  // and looks only among incoming transfers. The path is returned here, not opened.
  if (auto* r = std::get_if<req::Reveal>(&request)) {
    auto p = api::transfer_ref_params(r->transfer_id, r->peer_id, api::TransferDirection::incoming);
    auto got = co_await client.call_value(Method::transfer_get, std::move(p));
    if (!got) co_return unexpected(transfer_error(got.error()));
    auto rec = api::decode_transfer(std::move(*got), 0);
    if (!rec) co_return unexpected(disconnected());
    // The view decides whether the file can be revealed, and the second test protects the
    // dereference below. Either failure is answered like an engine refusal.
    if (!model::transfer_view(*rec).has_path || !rec->path) co_return unexpected(TransferCommandError::refused("E_NOT_FOUND"));
    co_return Out(RevealAnswer{std::filesystem::path(*rec->path)});
  }
  std::optional<std::vector<api::SettingId>> ids(std::in_place, {api::SettingId{5}});
  auto got = co_await client.get_settings(std::move(ids));
  if (!got) co_return unexpected(transfer_error(got.error()));
  // If the engine reports no text for id 5, dir keeps its initial value and the request still
  // succeeds.
  DefaultDestinationAnswer a;
  for (const auto& item : *got)
    if (item.id == 5)
      if (const auto* t = std::get_if<std::string>(&item.value)) a.dir = *t;
  co_return Out(std::move(a));
}

}  // namespace transfers

}  // namespace brindlex::engine_bridge
