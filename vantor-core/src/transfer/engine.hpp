#pragma once
// The transfer engine: the asynchronous half of both transfer sides. The road of a
// message: session hub -> session-event pump -> on_session_event -> handle_message ->
// a receiver or sender operation as a transfer job -> its Effects on the event
// channel -> the event task's effects runner -> the hub, and the tasks it starts
// (hashing, data stream batches, durability, verification). A maintenance task sweeps
// unanswered offers, rechecks space and expires rows.
//
// The engine's tasks hold only weak references: dropping the TransferEngine handle
// that start() returned ends them. Nothing here holds a lock across an await; jobs take
// one transfer mutex, then the state.db mutex inside their operation.
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "errors/api_error.hpp"
#include "protocol/api_records.hpp"
#include "rt/channel.hpp"
#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"
#include "session/hub.hpp"
#include "store/state_db.hpp"
#include "transfer/effects.hpp"
#include "transfer/hooks.hpp"
#include "transfer/rows.hpp"
#include "transfer/store_jobs.hpp"
#include "transfer/touched.hpp"

namespace vantor::transfer::engine {

using ::vantor::engine::EngineError;

struct Wake {};
// Answered by the event task once it has carried out every record queued before it.
struct Flush {
  rt::Reply<bool> done;
};
using EventItem = std::variant<Wake, Effects, Flush>;

// Hands records and wake-ups to the event task from any thread; drops them once the
// engine is halted or the event task is gone. Never blocks, never fails.
class EventSender {
 public:
  EventSender() = default;
  // The store's own flag, which its job runner sets on an injected crash. When the last
  // copy goes, the channel closes and the event task ends.
  EventSender(rt::Sender<EventItem> tx, const TransferStorePtr& store) : tx_(std::move(tx)), halted_(store, &store->halted) {}
  void send(Effects record) const;
  void wake() const;
  // Completes once the records queued so far have been carried out (their messages
  // handed to the hub), or at once when the event task is gone or halted.
  boost::asio::awaitable<void> flush(const rt::Executor& ex) const;
  bool halted() const { return halted_->load(); }
  // Sets the flag; true when it was already set.
  bool halt() const { return halted_->exchange(true); }

 private:
  mutable rt::Sender<EventItem> tx_;
  std::shared_ptr<std::atomic<bool>> halted_;
};

enum class HostKind : std::uint8_t { desktop = 0, mobile = 1, browser = 2 };

namespace detail {
struct HashedQueue;
}

struct StartSettings {
  std::optional<std::string> staging_dir;
  bool non_desktop_host = false;
  bool browser_host = false;
  HostKind host_kind = HostKind::desktop;
};

struct StartHandles {
  explicit StartHandles(::vantor::store::StateDb d) : db(std::move(d)) {}
  session::hub::HubHandle hub;
  ::vantor::store::StateDb db;
  ClockPtr clock;
  CrashHookPtr crash_points;
  fs::FileHookPtr file_hook;
  FreeSpaceProbePtr free_space;
  std::string incoming_dir;
  std::string db_path;  // for the log only
  std::uint64_t min_free_space_margin = 1073741824;
  bool resume_allowed = true;
};

// Writes that state.db refused. Jobs that lost their writes may have left rows that no
// stream drives any more; once a pass that settles them commits, the episode is over.
struct WriteRefusals {
  std::atomic<std::uint64_t> seen{0};     // refused writes counted so far
  std::atomic<std::uint64_t> settled{0};  // `seen` as of the last settling pass that committed
  bool pending() const { return seen.load() != settled.load(); }
};

// Transfers of ours whose completion a job here recorded and saw committed, by peer. The
// receiver tells each completion twice (FIN on the data stream, a completed state on the
// control stream, since the data stream may be gone), and the word heard second finds
// the row completed and changes nothing: a pair noted here spares it the job. Bounded,
// the oldest forgotten first: a forgotten pair's word runs its job as before.
class CompletionsRecorded {
 public:
  static constexpr std::size_t KEPT = 4096;
  void add(const std::string& peer, const Id16& id);
  bool contains(const std::string& peer, const Id16& id) const;

 private:
  using Pair = std::pair<std::string, Id16>;
  mutable std::mutex mutex_;
  std::set<Pair> pairs_;
  std::deque<Pair> order_;  // oldest first
};

struct TransferEngine {
  TransferEngine(rt::Runtime& r, std::shared_ptr<TransferStore> s) : rt(r), store(std::move(s)) {}
  rt::Runtime& rt;
  std::shared_ptr<TransferStore> store;
  session::hub::HubHandle hub;
  EventSender events;
  rt::Sender<TransferNotice> notices;
  fs::FileHookPtr file_hook;
  std::string incoming_dir;  // for the views of non-desktop hosts
  StartSettings settings;
  // Hash outcomes not yet recorded in their rows (filled by the hashing tasks).
  std::shared_ptr<detail::HashedQueue> hashed;
  // The rows both halves wrote since the reconcile pass last took them; read without
  // either half's lock.
  std::shared_ptr<TouchedRows> touched;
  // Shared with the receiver half: streams whose whole file comes in one DATA.
  std::shared_ptr<receiver::WholeFiles> whole_files;
  std::string db_path;
  std::shared_ptr<WriteRefusals> refusals = std::make_shared<WriteRefusals>();
  // Wakes the maintenance task from a quiet sleep; gone with the engine, which ends it.
  rt::Sender<Wake> maintenance_wake;
  // Messages the runner handed to the hub, offers included: what an idle engine costs
  // its peer (bench/idle_wakeups.cpp reads it).
  std::atomic<std::uint64_t> messages_sent{0};
  // Looked at by the routing before it runs a completion's job.
  CompletionsRecorded completions;

  bool halted() const { return events.halted(); }
};
using EnginePtr = std::shared_ptr<TransferEngine>;

struct Started {
  EnginePtr engine;
  rt::Receiver<TransferNotice> notices;
};

// Builds the engine with empty tables and spawns the event and maintenance tasks.
Started start(rt::Runtime& rt, StartHandles handles, StartSettings settings);
std::weak_ptr<TransferEngine> start_handle(const EnginePtr& engine);
// Once after start, before sessions exist: both sides bring their rows in line with a
// process that has no session and no task (receiver, then sender). The first error
// ends it: the engine must not start on rows it could not bring in line.
boost::asio::awaitable<Result<void, EngineError>> reconcile_at_start(EnginePtr engine);
// Spawned once the engine is ready, as two tasks: the passes over whole tables. The
// incoming one (orphaned staging files, then expiry and retention) and the outgoing
// one (expiry and retention) hold different halves of the store, so neither waits for
// the other. A failure is logged; the hourly expiry sweep runs the same passes again.
boost::asio::awaitable<void> start_sweeps_incoming(std::weak_ptr<TransferEngine> engine);
boost::asio::awaitable<void> start_sweeps_outgoing(std::weak_ptr<TransferEngine> engine);
// What the hub calls to resync a peer; holds the engine weakly.
session::hub::TransferResync resync_hook(std::weak_ptr<TransferEngine> engine);

// --- the effects runner and the tasks ---
boost::asio::awaitable<void> effects_runner(EnginePtr engine, Effects record);
boost::asio::awaitable<void> stream_task(EnginePtr engine, Id16 transfer_id);
boost::asio::awaitable<void> hash_task(EnginePtr engine, HashJob job);
boost::asio::awaitable<void> verify_and_promote_task(EnginePtr engine, fs::PromotionRequest request);
boost::asio::awaitable<void> receive_progress_task(EnginePtr engine, DurabilityItem item);

// --- sessions and messages ---
struct MessageIn {
  std::string peer_id;
  protocol::session::Message message;
  StreamKey key;
  bool end_of_stream = false;
  std::uint8_t status = 0;  // 0 open, 1 opened by this message, 2 closed
};
boost::asio::awaitable<void> handle_message(EnginePtr engine, MessageIn in);
// The session hub's events, one at a time in the order the hub made them.
boost::asio::awaitable<void> on_session_event(EnginePtr engine, session::hub::SessionEvent event);

// A run of DATA messages the hub queued back to back costs one receiver job instead of
// one each: the pool round trip per chunk was most of the receiver's time besides the
// write itself. The outcome is that of handling them one at a time.
constexpr std::size_t DATA_RUN_MAX = 8;
// A DATA message on a stream that is still open: what a run is made of.
bool is_stream_data(const session::hub::SessionEvent& event);
// DATA messages in the hub's order, each handled as on_session_event would.
boost::asio::awaitable<void> on_data_run(EnginePtr engine, std::vector<session::hub::SessionEvent> run);

// The pump's side: `first` (DATA) and the DATA messages already queued behind it in
// `rx`, up to DATA_RUN_MAX; the first other event taken lands in `next`, to be handled
// after the run. Never waits.
template <class Rx>
std::vector<session::hub::SessionEvent> take_data_run(session::hub::SessionEvent first, Rx& rx,
                                                      std::optional<session::hub::SessionEvent>& next) {
  std::vector<session::hub::SessionEvent> run;
  run.push_back(std::move(first));
  while (run.size() < DATA_RUN_MAX) {
    auto more = rx.try_receive();
    if (!more) break;
    if (!is_stream_data(*more)) {
      next = std::move(*more);
      break;
    }
    run.push_back(std::move(*more));
  }
  return run;
}
boost::asio::awaitable<session::hub::ResyncLists> on_peer_session(std::weak_ptr<TransferEngine> engine,
                                                                  std::string peer,
                                                                  std::set<Id16> live);
PeerLimits limits_of(const session::channel::SessionInfo& info);

// --- API operations ---
boost::asio::awaitable<Result<std::vector<protocol::api::TransferRecord>, EngineError>> list_all(EnginePtr engine);
boost::asio::awaitable<Result<std::vector<protocol::api::TransferRecord>, EngineError>> list_unfinished(
    EnginePtr engine);
// The rows that notes name, as views in listing order, and the notes whose rows are gone.
// A browser host's views of unfinished outgoing rows also follow whether their files are
// still there, which no row write tells: those rows come along on every call.
bool views_follow_files(const TransferEngine& engine);
struct ChangedRows {
  std::vector<protocol::api::TransferRecord> records;
  std::vector<std::pair<std::string, Id16>> gone_incoming;  // (peer id, transfer id)
  std::vector<Id16> gone_outgoing;
};
boost::asio::awaitable<Result<ChangedRows, EngineError>> list_changed(EnginePtr engine, TouchedRows::Taken notes);
boost::asio::awaitable<Result<std::optional<transfer::store::IncomingTransferRow>, EngineError>> get_incoming(
    EnginePtr engine, std::string peer, Id16 id);
boost::asio::awaitable<Result<protocol::api::TransferRecord, ::vantor::engine::api::ApiError>> get_transfer(
    EnginePtr engine, std::string peer, Id16 id, protocol::api::TransferDirection direction);
// Routed by direction: an incoming id never reaches an outgoing row, nor the reverse.
boost::asio::awaitable<Result<void, EngineError>> cancel(EnginePtr engine, std::string peer, Id16 id,
                                                         protocol::api::TransferDirection direction);
boost::asio::awaitable<Result<void, EngineError>> pause(EnginePtr engine, std::string peer, Id16 id,
                                                        protocol::api::TransferDirection direction);
boost::asio::awaitable<Result<void, EngineError>> resume(EnginePtr engine, std::string peer, Id16 id,
                                                         protocol::api::TransferDirection direction);
// The API's send: a new outgoing transfer of the source to the peer.
boost::asio::awaitable<Result<Id16, EngineError>> send(EnginePtr engine, std::string peer, std::string source);

// --- views ---
protocol::api::TransferRecord incoming_view(const TransferEngine& engine, const transfer::store::IncomingTransferRow& row);
protocol::api::TransferRecord outgoing_view(const TransferEngine& engine, const transfer::store::OutgoingTransferRow& row);
std::vector<protocol::api::TransferRecord> views_of(const TransferEngine& engine,
                                                    const std::vector<transfer::store::IncomingTransferRow>& incoming,
                                                    const std::vector<transfer::store::OutgoingTransferRow>& outgoing);

}  // namespace vantor::transfer::engine
