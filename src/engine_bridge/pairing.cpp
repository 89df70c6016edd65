// Pairing through the bridge: invite (with the QR drawing of the link), join, confirm,
// cancel, copy the link privately, set a peer's policy. Every buffer that holds a
// pairing link is wiped before it is released.
#include <qrcodegen.hpp>

#include "clipboard/private_copy.hpp"
#include "engine/engine_parts.hpp"
#include "engine/pairing_mgr/manager.hpp"
#include "engine/pairing_mgr/pairing_engine.hpp"
#include "engine_bridge/dispatch.hpp"
#include "engine_bridge/hex.hpp"

namespace brindlex::engine_bridge::pairing {

namespace api = vantor::protocol::api;
using vantor::Result;
using vantor::unexpected;

namespace {

PairingCommandError not_applicable() { return {PairingCommandError::Kind::not_applicable, {}}; }
PairingCommandError copy_unavailable() { return {PairingCommandError::Kind::copy_unavailable, {}}; }
// An api error keeps its code, sent on as its wire name or "error <n>". Other client failures all
// become not_applicable with empty text, so the page can't tell them apart.
PairingCommandError mapped(const ClientError& e) {
  if (e.kind == ClientError::Kind::api) return {PairingCommandError::Kind::engine, error_code_text(e.code)};
  return not_applicable();
}

cbor::Value handle_value(const Id16& h) { return cbor::Value::from_bytes(vantor::Bytes(h.begin(), h.end())); }

// The three capability flags a private copy needs: apply, concealed and a working mode.
bool can_copy_privately(const vantor::engine::Engine& engine) {
  const auto& clip = engine->parts ? engine->parts->clipboard : nullptr;
  if (!clip || !clip->backend) return false;
  // Capabilities may be missing, which counts as no. A clipboard that can apply and conceal still
  // fails here while its watch mode is none.
  const auto caps = clip->backend->capabilities();
  return caps && caps->apply && caps->concealed && caps->mode != vantor::clipboard::WatchMode::none;
}

// A missing link in the chain of parts counts as not current, so this can be asked before pairing
// has been set up.
bool is_current(const vantor::engine::Engine& engine, const Id16& handle) {
  if (!engine->parts || !engine->parts->pairing || !engine->parts->pairing->manager) return false;
  return engine->parts->pairing->manager->is_current_invitation(handle);
}

// An accept mode or size limit that the page left out stays as a new PeerPolicy has it; the last
// three fields are handed over as they came. The accept mode is cast by number, so both enums have
// to keep the same values.
cbor::Value policy_value(const req::PolicyChange& c) {
  api::PeerPolicy p;
  if (c.accept_mode) p.accept_mode = static_cast<api::AcceptMode>(*c.accept_mode);
  if (c.max_file_size) p.max_file_size = c.max_file_size->bytes;
  if (c.max_incomplete_bytes) p.max_incomplete_bytes = c.max_incomplete_bytes->bytes;
  p.max_pending_transfers = c.max_pending_transfers;
  p.clip_send = c.clip_send;
  p.clip_receive = c.clip_receive;
  return api::encode_peer_policy(p);
}

}  // namespace

// Draws each horizontal run of dark modules as one closed rectangle of height 1, with an absolute
// start and relative sides. For n = 3 and a first row of dark, dark, light, x = 0 gives a run of 2
// and "M0 0h2v1h-2z"; x = 2 is light and adds nothing. Light modules leave gaps, so the page
// supplies the background.
std::string svg_path(const std::function<bool(int x, int y)>& dark, int n) {
  std::string path;
  for (int y = 0; y < n; ++y) {
    int x = 0;
    while (x < n) {
      if (!dark(x, y)) {
        ++x;
        continue;
      }
      // The module at x is already known to be dark, so the run is at least 1 and the outer loop
      // moves on.
      int run = 0;
      while (x + run < n && dark(x + run, y)) ++run;
      const auto len = std::to_string(run);
      path += "M" + std::to_string(x) + " " + std::to_string(y) + "h" + len + "v1h-" + len + "z";
      x += run;
    }
  }
  return path;
}

std::optional<QrDrawing> qr_drawing(const std::string& text) {
  using qrcodegen::QrCode;
  using qrcodegen::QrSegment;
  // The narrowest mode that holds the whole text gives the smallest symbol: "2024" goes in as
  // numeric, "AB-12" as alphanumeric, "ab" as bytes. The first two read a C string and would stop
  // at a NUL, so text containing one is encoded as bytes; empty text takes that way too.
  try {
    std::vector<QrSegment> segs;
    const bool has_nul = text.find('\0') != std::string::npos;
    if (!text.empty() && !has_nul && QrSegment::isNumeric(text.c_str())) {
      segs.push_back(QrSegment::makeNumeric(text.c_str()));
    } else if (!text.empty() && !has_nul && QrSegment::isAlphanumeric(text.c_str())) {
      segs.push_back(QrSegment::makeAlphanumeric(text.c_str()));
    } else {
      std::vector<std::uint8_t> data(text.begin(), text.end());
      segs.push_back(QrSegment::makeBytes(data));
      vantor::wipe(data);
    }
    // Picks the smallest version that fits at medium correction and throws data_too_long when even
    // the largest does not.
    const QrCode qr = QrCode::encodeSegments(segs, QrCode::Ecc::MEDIUM);
    QrDrawing d;
    // The size counts modules without the quiet zone, so whoever shows the drawing has to add the
    // light margin.
    d.size = static_cast<std::uint32_t>(qr.getSize());
    d.path = svg_path([&](int x, int y) { return qr.getModule(x, y); }, qr.getSize());
    return d;
  } catch (const qrcodegen::data_too_long&) {
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Answers one request by its type. The client, the stored link and the engine are references used
// after suspension points, so the caller must keep them alive until the coroutine ends.
boost::asio::awaitable<Result<PairingAnswer, PairingCommandError>> start_pairing(
    PairingRequest request, Client& client, std::optional<StoredLink>& stored_link,
    const std::optional<vantor::engine::Engine>& engine) {
  using Out = Result<PairingAnswer, PairingCommandError>;
  if (auto* r = std::get_if<req::Invite>(&request)) {
    cbor::Map p;
    if (r->number) p.push_back({1, cbor::Value::from_u64(*r->number)});
    if (r->use_relay) p.push_back({2, cbor::Value::from_bool(*r->use_relay)});
    auto got = co_await client.call_value(Method::pair_invite, std::move(p));
    if (!got) co_return unexpected(mapped(got.error()));
    auto invite = api::decode_invite_result(std::move(*got));
    if (!invite) co_return unexpected(not_applicable());
    // The drawing is made before the stored link is touched. If it fails, the new invitation is
    // cancelled, since the page could not show it, and the previously stored link stays.
    auto qr = qr_drawing(invite->link);
    if (!qr) {
      auto withdrawn = co_await client.cancel_pairing(invite->handle);
      static_cast<void>(withdrawn);  // the invitation is gone either way for the page
      co_return unexpected(not_applicable());
    }
    // A hint for the page, false when the engine runs as a daemon or the status call fails.
    // CopyLink checks the clipboard again, so true here is no promise.
    bool can_copy = false;
    if (engine && !(*engine)->daemon) {
      auto status = co_await client.status();
      if (status && status->clipboard && status->clipboard->apply && status->clipboard->concealed.value_or(false))
        can_copy = true;
    }
    // One link is kept at a time: after a second invite, CopyLink with the first handle no longer
    // matches and is refused.
    stored_link.reset();
    stored_link.emplace(invite->link, invite->handle);
    InviteAnswer a;
    a.handle = to_hex(invite->handle);
    a.expires_at = invite->expires_at;
    a.qr_size = qr->size;
    a.qr_path = std::move(qr->path);
    a.can_copy = can_copy;
    if (invite->relay_class) a.relay_class = static_cast<engine_view::RelayClass>(*invite->relay_class);
    co_return Out(std::move(a));
  }
  if (auto* r = std::get_if<req::Join>(&request)) {
    cbor::Map p;
    p.push_back({1, cbor::Value::from_text(r->uri)});
    // Wiped before the call suspends, so the request does not hold readable link text while the
    // engine works.
    vantor::wipe(r->uri);
    auto got = co_await client.call_value(Method::pair_join, std::move(p));
    if (!got) co_return unexpected(mapped(got.error()));
    auto* m = got->if_map();
    const auto* h = m ? find_key(*m, 1) : nullptr;
    if (!h || !h->if_bytes() || h->if_bytes()->size() != 16) co_return unexpected(not_applicable());
    co_return Out(Joined{to_hex(*h->if_bytes())});
  }
  // Done means the engine took the answer; a refusal with accept = false ends in Done as well.
  if (auto* r = std::get_if<req::Confirm>(&request)) {
    cbor::Map p;
    p.push_back({1, handle_value(r->handle)});
    p.push_back({2, cbor::Value::from_bool(r->accept)});
    auto got = co_await client.call(Method::pair_confirm, std::move(p));
    if (!got) co_return unexpected(mapped(got.error()));
    co_return Out(Done{});
  }
  if (auto* r = std::get_if<req::Cancel>(&request)) {
    auto got = co_await client.cancel_pairing(r->handle);
    if (!got) co_return unexpected(mapped(got.error()));
    co_return Out(Done{});
  }
  if (auto* r = std::get_if<req::SetPolicy>(&request)) {
    cbor::Map p;
    p.push_back({1, cbor::Value::from_text(r->peer_id)});
    p.push_back({2, policy_value(r->policy)});
    auto got = co_await client.call(Method::peers_set_policy, std::move(p));
    if (!got) co_return unexpected(mapped(got.error()));
    co_return Out(Done{});
  }
  // The remaining alternative: std::get throws for a request type added without a branch above.
  const auto& copy = std::get<req::CopyLink>(request);
  // The order matters: the stored link and the engine are tested for presence before they are
  // read. Copying works on the engine's own parts, so a daemon is refused.
  if (!stored_link || stored_link->handle != copy.handle || !engine || (*engine)->daemon) co_return unexpected(copy_unavailable());
  const auto& eng = *engine;
  if (!is_current(eng, copy.handle) || !can_copy_privately(eng)) co_return unexpected(copy_unavailable());
  auto clip = eng->parts->clipboard;
  // Works on a copy, so the stored link stays and the same invitation can be copied again.
  std::string link = stored_link->link;
  const bool copied = co_await vantor::clipboard::engine::copy_private(clip, std::move(link), copy.handle);
  vantor::wipe(link);
  if (!copied) co_return unexpected(copy_unavailable());
  // The invitation may have ended while the copy was awaited. The clipboard is then cleared for
  // this handle, and the answer is still Done.
  if (!is_current(eng, copy.handle)) {
    std::optional<vantor::clipboard::engine::InvitationHandle> h = copy.handle;
    co_await vantor::clipboard::engine::clear_private_copy(clip, h);
  }
  co_return Out(Done{});
}

}  // namespace brindlex::engine_bridge::pairing
