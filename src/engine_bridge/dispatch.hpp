#pragma once
// The bridge dispatcher: the desktop's side of one established engine connection. It
// synchronises the snapshot, then serves bridge commands, engine events and a status
// refresh timer, one at a time, until the connection ends or a command stops it.
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine_bridge/host_records.hpp"
#include "engine_bridge/model.hpp"
#include "engine_bridge/recovery.hpp"
#include "protocol/api_events.hpp"
#include "protocol/cbor.hpp"

namespace brindlex::engine_bridge {

namespace cbor = vantor::protocol::cbor;
using vantor::ipc::client::Client;
using vantor::ipc::client::ClientError;
using Method = vantor::engine::api::Method;

// The last invitation made through this connection; its link is secret.
struct StoredLink {
  StoredLink() = default;
  StoredLink(std::string l, Id16 h) : link(std::move(l)), handle(h) {}
  StoredLink(StoredLink&& o) noexcept : link(std::move(o.link)), handle(o.handle) { vantor::wipe(o.link); }
  StoredLink& operator=(StoredLink&& o) noexcept {
    vantor::wipe(link);
    link = std::move(o.link);
    handle = o.handle;
    vantor::wipe(o.link);
    return *this;
  }
  ~StoredLink() { vantor::wipe(link); }
  std::string link;
  Id16 handle{};
};

struct DispatchState {
  Client& client;
  BridgeShared& shared;
  const HostConfig& config;
  std::optional<vantor::rt::Clock::time_point> status_refresh_at;
  std::optional<recovery::ResetPlan> reset_plan;
  std::optional<StoredLink> stored_link;
  std::vector<model::RelayEntry> relay_entries;
  bool lost = false;  // a status refresh failed: the run ends after the current step
};

namespace dispatch_outcome {
struct Shutdown {
  cmd::Reply<Ack> reply;
};
struct ApplyUpdate {
  cmd::Reply<Ack> reply;
};
struct Reset {
  vantor::reset::ResetConfirmation confirmation;
  bool keep_identity = false;
  cmd::Reply<vantor::Result<ResetDone, ResetCommandError>> reply;
};
struct ConnectionLost {};
// The engine found state.db damaged while it ran.
struct StateDamaged {};
}  // namespace dispatch_outcome
using DispatchOutcome = std::variant<dispatch_outcome::Shutdown, dispatch_outcome::ApplyUpdate,
                                     dispatch_outcome::Reset, dispatch_outcome::ConnectionLost,
                                     dispatch_outcome::StateDamaged>;

// `damaged` gets a message when the engine behind the client finds state.db damaged;
// for an engine of another process nothing is ever sent on it.
boost::asio::awaitable<DispatchOutcome> dispatch(Client& client, BridgeShared& shared, const HostConfig& config,
                                                 vantor::rt::Inbox<bool>& damaged);

// Steps of the dispatcher, on its task.
boost::asio::awaitable<bool> initial_sync(DispatchState& st);
boost::asio::awaitable<bool> refresh_status(DispatchState& st);
boost::asio::awaitable<void> apply_event(DispatchState& st, vantor::protocol::ipc::Event event);
void ask_status_refresh(DispatchState& st);

// What one event asks for after the snapshot lock is released.
struct EventEffects {
  std::optional<engine_view::TransferChange> transfer;
  std::optional<engine_view::TransferProgress> progress;
  std::optional<engine_view::PendingOffer> offer;
  std::optional<vantor::protocol::ipc::PairingFinished> finished;
  std::optional<ClipboardOutcome> clipboard;
  bool refresh_status = false;
};
// The event's change to the snapshot (and to the relay entries); the caller holds the
// view-model mutex.
void apply_event_locked(engine_view::EngineSnapshot& s, vantor::protocol::ipc::Event& event,
                        std::vector<model::RelayEntry>& relays, EventEffects& fx);

namespace trust {
boost::asio::awaitable<vantor::Result<Done, TrustCommandError>> run_trust_request(DispatchState& st,
                                                                                 TrustRequest request);
boost::asio::awaitable<vantor::Result<vantor::protocol::api::ProvisionResult, TrustCommandError>> run_relay_provision(
    Client& client, std::string url);
}  // namespace trust
namespace clipboard {
boost::asio::awaitable<vantor::Result<SettingsAnswer, SettingsCommandError>> run_settings_request(
    Client& client, SettingsRequest request);
}
namespace transfers {
boost::asio::awaitable<vantor::Result<TransferAnswer, TransferCommandError>> run_transfer_request(
    Client& client, TransferRequest request);
}
namespace pairing {
boost::asio::awaitable<vantor::Result<PairingAnswer, PairingCommandError>> start_pairing(
    PairingRequest request, Client& client, std::optional<StoredLink>& stored_link,
    const std::optional<vantor::engine::Engine>& engine);
// The QR code of the text as one SVG path; none when no code can hold it.
struct QrDrawing {
  std::uint32_t size = 0;
  std::string path;
};
std::optional<QrDrawing> qr_drawing(const std::string& text);
// Each row's runs of dark modules, left to right, rows top to bottom: "Mx yhnv1h-nz".
std::string svg_path(const std::function<bool(int x, int y)>& dark, int size);
}  // namespace pairing

// {key: value, ...} maps for engine params.
cbor::Map params();
const cbor::Value* find_key(const cbor::Map& m, std::uint64_t key);

}  // namespace brindlex::engine_bridge
