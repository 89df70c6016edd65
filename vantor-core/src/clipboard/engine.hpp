#pragma once
// The clipboard engine: one shared record and two tasks. The main task turns local
// clipboard changes into items and sends them; the watch task turns backend health
// into events. Received items arrive through on_session_event (receive.hpp); sending
// is in send.hpp; reads, the sync switch, the private copy and stop in
// private_copy.hpp.
//
// Locks: the clipboard mutex (`state_lock`) guards the ClipboardState only and is
// taken only inside blocking jobs (jobs.hpp), always before the state.db mutex. The
// apply job holds it through a clipboard write (up to 2 s), so the last received item
// is also published under a received-item mutex of its own, taken after the clipboard
// mutex and only to copy the item: clip.get never waits for a write. The session
// table, latest item and private copy have short mutexes of their own, never held
// across an await nor together with another. Jobs run one at a time (`job_permit`):
// a hanging clipboard ties up one blocking thread, not the pool. Nothing here logs;
// results reach clients as events.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "clipboard/backend.hpp"
#include "clipboard/items.hpp"
#include "clipboard/timed_writer.hpp"
#include "clock/clock.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "rt/semaphore.hpp"
#include "rt/task.hpp"
#include "session/hub.hpp"
#include "util/named_mutex.hpp"

namespace vantor::clipboard::engine {

inline constexpr std::uint64_t DEFAULT_MAX_CLIPBOARD_SIZE = 262144;

// Written by the engine's settings apply, read without locks.
struct ClipboardSettings {
  std::atomic<std::uint64_t> max_clipboard_size{DEFAULT_MAX_CLIPBOARD_SIZE};
  std::atomic<bool> clipboard_sync{true};  // the sync switch
  std::atomic<bool> deliver_latest_on_reconnect{false};
};

// What the session layer negotiated for one session, as far as clipboard items go.
struct SessionParameters {
  std::uint64_t size_bound = 0;    // largest item text the session carries
  bool clipboard_allowed = false;  // both ends allow clipboard items
};
struct SessionTableEntry {
  std::string peer_id;
  std::optional<SessionParameters> parameters;
};
// Session key (the hub's session id) to entry.
using SessionTable = std::unordered_map<std::uint64_t, SessionTableEntry>;

// The last local item, kept for peers that connect within LATEST_ITEM_MAX_AGE.
struct LatestItem {
  ClipboardItem item;
  std::optional<std::vector<std::string>> targets;  // absent: every peer
  clock::Instant captured_at{};
  std::set<std::string> delivered;  // peers that already had it
  std::uint64_t generation = 0;
};
// Replaces or removes the slot's item, wiping the text that goes.
void discard_latest(std::optional<LatestItem>& slot);

using InvitationHandle = std::array<std::uint8_t, 16>;
struct PrivateCopy {
  Hash32 hash{};
  InvitationHandle handle{};
  std::uint64_t generation = 0;
};
struct PrivateCopySlot {
  std::optional<PrivateCopy> record;
  bool stopping = false;  // set once by stop, never cleared
};

// Why a received item was not applied: the names are what the engine logs.
enum class NotAppliedReason : std::uint8_t {
  Policy = 0, Duplicate = 1, Stale = 2, Drift = 3, TooLarge = 4, HashMismatch = 5, Storage = 6,
};
std::string_view name_of(NotAppliedReason r);
// The reason of a refused outcome; none for Applied.
std::optional<NotAppliedReason> not_applied_reason(ClipboardApplyOutcome o);

namespace ev {
struct Applied {
  bool written = false;  // put on the local clipboard
  std::uint32_t text_len = 0;
  ItemId id{};
  std::int64_t received_at_ms = 0;
  std::string origin;
};
struct NotApplied {
  NotAppliedReason reason = NotAppliedReason::Policy;
  std::string origin;
};
// The clipboard activity of one send: what a client sees as event kind 12.
struct Sent {
  std::uint32_t text_len = 0;
  std::vector<std::string> sent;
  std::vector<std::string> too_large;
};
struct BackendStatus {
  bool failed = false;
};
}  // namespace ev
using ClipboardEvent = std::variant<ev::Applied, ev::NotApplied, ev::Sent, ev::BackendStatus>;

std::uint32_t saturate_u32(std::uint64_t n);

struct ClipboardEngine {
  ClipboardEngine(rt::Runtime& r, session::hub::HubHandle h, rt::Sender<ClipboardEvent> ev,
                  std::shared_ptr<ClipboardSettings> s, ClipboardState state, std::shared_ptr<ClipboardBackend> b,
                  std::shared_ptr<const clock::Clock> c);

  rt::Runtime& rt;
  session::hub::HubHandle hub;
  rt::Sender<ClipboardEvent> events;  // unbounded; the engine's clipboard event pump reads it
  std::shared_ptr<ClipboardSettings> settings;
  Mutexed<ClipboardState> state_lock;  // "clipboard mutex"
  Mutexed<std::optional<ReceivedItem>> received{"received item mutex"};  // a copy of last_received
  rt::Semaphore job_permit;  // one permit: held by the one clipboard job on the blocking pool
  Mutexed<SessionTable> sessions{"session table mutex"};
  std::unique_ptr<TimedWriter> writer;  // exactly when a backend is present
  std::shared_ptr<ClipboardBackend> backend;
  Mutexed<std::optional<LatestItem>> latest{"latest item mutex"};
  Mutexed<PrivateCopySlot> private_copy{"private copy mutex"};
  std::atomic<std::uint64_t> generation{0};  // shared by latest items and private copies
  std::shared_ptr<const clock::Clock> clock;  // ages and sleeps
};
using EnginePtr = std::shared_ptr<ClipboardEngine>;

// Queues an event; dropped when the pump is gone. Never waits.
void send_event(ClipboardEngine& engine, ClipboardEvent event);
// The activity records of sends (Sent events) travel on the same channel.
inline rt::Sender<ClipboardEvent>& activity(ClipboardEngine& engine) { return engine.events; }
inline std::atomic<bool>& sync_switch(ClipboardEngine& engine) { return engine.settings->clipboard_sync; }

struct BuiltClipboard {
  EnginePtr engine;
  rt::Receiver<ClipboardEvent> events;
};
// The record with a fresh event channel, an empty session table, the timed writer
// when a backend is given, no latest item and no private copy. Starts nothing.
BuiltClipboard build_clipboard_engine(rt::Runtime& rt, session::hub::HubHandle hub, ClipboardState state,
                                      std::shared_ptr<ClipboardSettings> settings,
                                      std::shared_ptr<ClipboardBackend> backend,
                                      std::shared_ptr<const clock::Clock> clock = clock::system_clock());

// The local change the backend reported last and the main task has not taken yet.
struct LocalChange {
  std::variant<ClipText, TooLarge> value;
};

// The engine's subscriber: keeps only the latest change and the latest status, and
// wakes the task that takes them.
class BackendSignal final : public ClipboardSubscriber {
 public:
  explicit BackendSignal(const rt::Executor& ex);
  void changed(std::string text) override;
  void too_large(std::uint64_t size) override;
  void failed() override { set_status(true); }
  void restored() override { set_status(false); }

  std::optional<LocalChange> take_change();
  std::optional<bool> take_status();
  // Complete when woken (a wake given meanwhile is kept); false once closed.
  boost::asio::awaitable<bool> wait_change();
  boost::asio::awaitable<bool> wait_status();

 private:
  void set_status(bool failed);
  Mutexed<std::optional<LocalChange>> change_{"clipboard pending change"};
  Mutexed<std::optional<bool>> status_{"clipboard pending status"};
  std::shared_ptr<rt::Inbox<bool>> change_wake_;
  std::shared_ptr<rt::Inbox<bool>> status_wake_;
};

// Starts the main and the watch task and then the backend; none without a backend.
std::vector<rt::TaskHandle> start(const EnginePtr& engine);

// Whether hash is that of the current private copy.
bool is_private_copy(ClipboardEngine& engine, const Hash32& hash);

}  // namespace vantor::clipboard::engine
