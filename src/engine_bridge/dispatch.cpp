// The dispatcher's run: initial synchronisation, then commands, events and the status
// timer, fairly, one at a time.
#include "engine_bridge/dispatch.hpp"

#include "rt/select.hpp"

namespace brindlex::engine_bridge {

namespace rt = vantor::rt;
namespace api = vantor::protocol::api;
using vantor::Result;

cbor::Map params() { return {}; }

// Scans in order, so the first entry wins if a key is repeated, and an absent key gives nullptr.
// The pointer refers into m and is good only while m lives and is not changed.
const cbor::Value* find_key(const cbor::Map& m, std::uint64_t key) {
  for (const auto& e : m)
    if (e.key == key) return &e.value;
  return nullptr;
}

// The first request sets the time and later ones leave it alone, so a burst shares one refresh and
// cannot keep pushing it back. With requests at 0, 100 and 400 ms, a single refresh is due at 500
// ms.
void ask_status_refresh(DispatchState& st) {
  if (!st.status_refresh_at) st.status_refresh_at = rt::Clock::now() + std::chrono::milliseconds(500);
}

// False means the status call failed; the snapshot is then untouched and dispatch ends the run as
// a lost connection.
boost::asio::awaitable<bool> refresh_status(DispatchState& st) {
  auto status = co_await st.client.status();
  if (!status) co_return false;
  // The answer is already here when the change starts, so the callback never has to suspend while
  // it edits the snapshot.
  model::change_and_publish(*st.shared.view, *st.shared.sink,
                            [&](engine_view::EngineSnapshot& s) { model::apply_status(s, *status); });
  co_return true;
}

namespace {

// The event kinds this desktop subscribes to, in the order it asks for them.
constexpr std::uint16_t EVENT_KINDS[] = {1, 4, 5, 6, 9, 11, 10, 7, 12, 2, 3, 8};

}  // namespace

// Gathers every part into a local answer and publishes it once at the end. Any failed call or
// undecodable record returns false before that, so the snapshot never shows half a
// synchronisation.
boost::asio::awaitable<bool> initial_sync(DispatchState& st) {
  auto& c = st.client;
  {
    cbor::Array kinds;
    for (auto k : EVENT_KINDS) kinds.push_back(cbor::Value::from_u64(k));
    cbor::Map p;
    p.push_back({1, cbor::Value::from_array(std::move(kinds))});
    // Subscribing comes before the first read: a change made while the lists are being fetched
    // then also arrives as an event. Done afterwards, a change between a read and the subscription
    // would be missed.
    auto sub = co_await c.call(Method::events_subscribe, std::move(p));
    if (!sub) co_return false;
  }
  model::RefreshAnswer answer;
  {
    auto status = co_await c.status();
    if (!status) co_return false;
    answer.status = std::move(*status);
  }
  std::optional<vantor::Bytes> cursor;
  for (;;) {
    cbor::Map p;
    if (cursor) p.push_back({11, cbor::Value::from_bytes(std::move(*cursor))});
    // Moving the bytes out leaves the optional engaged. Without this reset the test at the end of
    // the loop would still see a cursor after the last page, and the loop would go on asking.
    cursor.reset();
    auto page = co_await c.call_value(Method::peers_list, std::move(p));
    if (!page) co_return false;
    auto* m = page->if_map();
    if (!m) co_return false;
    cbor::Value* list = nullptr;
    for (auto& e : *m) {
      if (e.key == 1) list = &e.value;
      if (e.key == 2) {
        auto* b = e.value.if_bytes();
        if (!b) co_return false;
        cursor = std::move(*b);
      }
    }
    // A page must carry key 1 as an array. An empty array is a valid page; a missing one fails the
    // whole synchronisation. Key 2 is optional, and its absence marks the last page.
    if (!list || !list->if_array()) co_return false;
    for (auto& rec : *list->if_array()) {
      auto peer = api::decode_peer(std::move(rec), 1);
      if (!peer) co_return false;
      answer.peers.push_back(std::move(*peer));
    }
    if (!cursor) break;
  }
  {
    auto none = params();
    auto relays = co_await c.call_value(Method::relays_list, std::move(none));
    if (!relays || !relays->if_array()) co_return false;
    for (auto& v : *relays->if_array()) {
      auto e = model::relay_entry_from_value(std::move(v));
      if (!e) co_return false;
      answer.relays.push_back(std::move(*e));
    }
  }
  {
    // An engine of minor 0 has no pairing list: the client refuses before sending.
    if (!c.require_minor(Method::pair_list)) co_return false;
    auto none = params();
    auto pairings = co_await c.call_value(Method::pair_list, std::move(none));
    if (!pairings || !pairings->if_array()) co_return false;
    for (auto& v : *pairings->if_array()) {
      auto e = model::pairing_from_value(std::move(v));
      if (!e) co_return false;
      answer.pairings.push_back(std::move(*e));
    }
  }
  std::vector<api::TransferRecord> transfers;
  std::optional<vantor::Bytes> tcursor;
  for (;;) {
    vantor::ipc::client::TransferQuery q;
    q.direction = api::TransferDirection::incoming;
    q.include_final = false;
    q.cursor = std::move(tcursor);
    // As with the peer cursor, a moved-from optional stays engaged, so it is cleared by hand
    // before the next page is read.
    tcursor.reset();
    auto page = co_await c.list_transfers(std::move(q));
    if (!page) co_return false;
    for (auto& t : page->transfers) transfers.push_back(std::move(t));
    if (!page->next_cursor) break;
    tcursor = std::move(page->next_cursor);
  }
  // Worked out only after the last page, from the records of all pages together.
  answer.pending_offers = model::pending_offers(transfers);
  {
    std::optional<std::vector<api::SettingId>> all;
    auto settings = co_await c.get_settings(std::move(all));
    if (!settings) co_return false;
    answer.settings = std::move(*settings);
  }
  answer.engine_version = c.engine_info().engine_version;
  // The dispatcher keeps its own copy because a later relay event edits this list and rebuilds the
  // snapshot's relay summary and views from it. Left empty, the first such event would drop the
  // other relays from the snapshot.
  st.relay_entries = answer.relays;
  model::update_from_answer(*st.shared.view, answer, *st.shared.sink);
  st.shared.sink->transfers_reset();
  co_return true;
}

namespace {

// Sends a value-initialised error of the reply's own error type, so one helper serves replies with
// different results.
template <class E>
void refuse(cmd::Reply<E>& reply) {
  reply.send(vantor::unexpected(typename E::error_type{}));
}

// One command while connected. Returns an outcome when the run must end.
boost::asio::awaitable<std::optional<DispatchOutcome>> on_command(DispatchState& st, BridgeCommand command) {
  using Out = std::optional<DispatchOutcome>;
  // The reply is not answered here. It travels inside the outcome, so the caller of dispatch can
  // answer once the run has ended.
  if (auto* c = std::get_if<cmd::Shutdown>(&command)) co_return Out(dispatch_outcome::Shutdown{std::move(c->reply)});
  if (auto* c = std::get_if<cmd::ApplyUpdate>(&command))
    co_return Out(dispatch_outcome::ApplyUpdate{std::move(c->reply)});
  if (auto* c = std::get_if<cmd::Pairing>(&command)) {
    // The stored link is passed by reference: it is the same slot that apply_event empties when
    // the invitation is joined or finished.
    auto got = co_await pairing::start_pairing(std::move(c->request), st.client, st.stored_link, st.shared.reset_context);
    c->reply.send(std::move(got));
    co_return std::nullopt;
  }
  if (auto* c = std::get_if<cmd::Trust>(&command)) {
    auto got = co_await trust::run_trust_request(st, std::move(c->request));
    c->reply.send(std::move(got));
    co_return std::nullopt;
  }
  if (auto* c = std::get_if<cmd::RelayProvision>(&command)) {
    auto got = co_await trust::run_relay_provision(st.client, std::move(c->url));
    c->reply.send(std::move(got));
    co_return std::nullopt;
  }
  if (auto* c = std::get_if<cmd::Settings>(&command)) {
    // The clipboard is not sent after its requester gave up.
    if (std::holds_alternative<req::SendClipboardNow>(c->request) && !c->reply.is_open()) co_return std::nullopt;
    auto got = co_await clipboard::run_settings_request(st.client, std::move(c->request));
    c->reply.send(std::move(got));
    co_return std::nullopt;
  }
  if (auto* c = std::get_if<cmd::Transfer>(&command)) {
    auto got = co_await transfers::run_transfer_request(st.client, std::move(c->request));
    c->reply.send(std::move(got));
    co_return std::nullopt;
  }
  if (auto* c = std::get_if<cmd::ResetPreview>(&command)) {
    // The earlier plan goes first, so a preview that is then refused or fails leaves nothing
    // behind for a Reset to use.
    st.reset_plan.reset();
    if (!st.shared.reset_context || c->keep_identity) {
      refuse(c->reply);
      co_return std::nullopt;
    }
    auto got = co_await recovery::inspect_state(*st.shared.rt, st.config, c->keep_identity);
    if (got) {
      // The plan is kept only when the inspection gave a confirmation; the preview is sent either
      // way. Without a plan a following Reset is refused.
      if (got->confirmation) st.reset_plan = recovery::ResetPlan{c->keep_identity, got->confirmation};
      c->reply.send(std::move(got->preview));
    } else {
      c->reply.send(vantor::unexpected(std::move(got).error()));
    }
    co_return std::nullopt;
  }
  if (auto* c = std::get_if<cmd::Reset>(&command)) {
    // Taking the plan out makes it good for one attempt, matching or not. If keep_identity differs
    // from the preview's, the Reset is refused, and a second one with the right flag is refused
    // too until a new preview is made.
    auto plan = std::exchange(st.reset_plan, std::nullopt);
    if (plan && plan->confirmation && st.shared.reset_context && plan->keep_identity == c->keep_identity)
      co_return Out(dispatch_outcome::Reset{*plan->confirmation, c->keep_identity, std::move(c->reply)});
    refuse(c->reply);
    co_return std::nullopt;
  }
  // Retry and InstallFailed change nothing here; StartHere does not apply (reply dropped).
  co_return std::nullopt;
}

}  // namespace

// Client, shared and config are held by reference for the whole run and must outlive it. The reset
// plan, stored link and relay entries live in the local state, so each run starts without those of
// the previous one.
boost::asio::awaitable<DispatchOutcome> dispatch(Client& client, BridgeShared& shared, const HostConfig& config,
                                                 rt::Inbox<bool>& damaged) {
  DispatchState st{client, shared, config, {}, {}, {}, {}, false};
  const bool synced = co_await initial_sync(st);
  if (!synced) co_return dispatch_outcome::ConnectionLost{};
  // The order of the arguments fixes the result's index: 1 for commands, 2 for events, 3 for
  // damaged, while 0 means the deadline passed.
  rt::Select select(shared.commands.inbox(), client.events().inbox(), damaged);
  for (;;) {
    // Served on every pass: a steady stream of events or commands never lets the wait
    // time out, and would hold the status refresh off for as long as it lasts.
    if (st.status_refresh_at && rt::Clock::now() >= *st.status_refresh_at) {
      // Disarmed before the call; otherwise the time would stay in the past and every pass would
      // refresh again.
      st.status_refresh_at.reset();
      const bool ok = co_await refresh_status(st);
      if (!ok) co_return dispatch_outcome::ConnectionLost{};
    }
    // With no refresh pending the deadline is the clock's largest value, so only a message ends
    // the wait.
    const auto deadline = st.status_refresh_at.value_or(rt::Clock::time_point::max());
    auto next = co_await select.next(deadline);
    if (next.index() == 0) continue;  // the refresh is due: served at the top
    if (next.index() == 1) {
      auto& command = std::get<1>(next);
      if (!command) co_return dispatch_outcome::Shutdown{};  // every sender is gone
      // Awaited in place, so no event is applied and no other command is taken until this one has
      // finished.
      auto out = co_await on_command(st, std::move(*command));
      if (out) co_return std::move(*out);
    } else if (next.index() == 2) {
      auto& event = std::get<2>(next);
      if (!event) co_return dispatch_outcome::ConnectionLost{};
      co_await apply_event(st, std::move(*event));
    } else if (std::get<3>(next)) {
      co_return dispatch_outcome::StateDamaged{};
    }
    // Looked at after the step, so a command that ran into the loss has still sent its reply.
    if (st.lost) co_return dispatch_outcome::ConnectionLost{};
  }
}

}  // namespace brindlex::engine_bridge
