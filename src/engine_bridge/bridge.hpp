#pragma once
// The handle through which the desktop reaches its engine: the application state
// "bridge". Copies share the view model, the clipboard activity log and the sending
// end of the bridge command channel; the engine host task (host.hpp) holds the
// receiving end and is the only writer of the view model.
//
//   auto bridge = engine_bridge::spawn_host(rt, config, sink);
//   auto answer = co_await bridge->trust_call(engine_bridge::req::Revoke{peer});
//   auto snap = bridge->snapshot();
//
// Every request function sends one command and waits for its one-shot reply, without
// a time limit of its own; when the host is gone, or drops the command unanswered,
// the family's unavailable error comes back (pairing: notApplicable). Callable from
// any task on the asynchronous runtime; none takes a lock across a wait.
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine_bridge/commands.hpp"
#include "engine_view/events.hpp"
#include "engine_view/snapshot.hpp"
#include "rt/channel.hpp"

namespace brindlex::engine_bridge {

// The view model: one snapshot behind a plain mutex, held only for short copies.
class ViewModel {
 public:
  ViewModel() = default;
  explicit ViewModel(engine_view::EngineSnapshot first) : snap_(std::move(first)) {}
  engine_view::EngineSnapshot clone() const {
    std::lock_guard lock(mutex_);
    return snap_;
  }
  // Runs f on the snapshot under the mutex and returns its result. f must not wait.
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mutex_);
    return f(snap_);
  }
  // The display name of the peer with this id, or none; " · " and its fingerprint's first
  // group follow when another device has the same name (engine_view::namesake_tag).
  std::optional<std::string> peer_name(std::string_view peer_id) const;

 private:
  mutable std::mutex mutex_;
  engine_view::EngineSnapshot snap_;
};

// A clipboard outcome of the engine, as the activity log takes it.
struct ClipboardOutcome {
  struct Received {
    std::optional<std::uint64_t> at;  // Unix ms
    std::string from;
    std::uint32_t len = 0;
    bool applied = false;
    std::optional<Id16> event_id;
  };
  struct Delivered {
    std::vector<std::string> sent_to;
    std::vector<std::string> not_sent_to;
    std::uint32_t len = 0;
  };
  std::variant<Received, Delivered> what;
};

// The recent clipboard activity: at most 20 rows, oldest first, behind its own mutex.
class ClipboardLog {
 public:
  static constexpr std::size_t MAX_ROWS = 20;
  explicit ClipboardLog(std::uint64_t first_seq = 1) : next_seq_(first_seq) {}
  // Appends the row the outcome makes and returns a copy of it; none (and nothing
  // changes) for a delivery that reached nobody and missed nobody.
  std::optional<engine_view::ClipboardActivity> record(const ClipboardOutcome& outcome, std::uint64_t limit,
                                                       std::uint64_t now_ms);
  std::vector<engine_view::ClipboardActivity> rows() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::deque<engine_view::ClipboardActivity> rows_;
  std::uint64_t next_seq_;
};

class EngineBridge {
 public:
  EngineBridge(std::shared_ptr<ViewModel> view, std::shared_ptr<ClipboardLog> activity,
               vantor::rt::Sender<BridgeCommand> commands)
      : view_(std::move(view)), activity_(std::move(activity)), commands_(std::move(commands)) {}

  // A copy of the current snapshot, taken under the view-model mutex.
  engine_view::EngineSnapshot snapshot() const { return view_->clone(); }
  std::optional<std::string> peer_name(std::string_view peer_id) const { return view_->peer_name(peer_id); }
  std::vector<engine_view::ClipboardActivity> clipboard_activity() const { return activity_->rows(); }

  // The four request functions.
  boost::asio::awaitable<vantor::Result<PairingAnswer, PairingCommandError>> pairing_call(PairingRequest request) const;
  boost::asio::awaitable<vantor::Result<TransferAnswer, TransferCommandError>> transfer_call(
      TransferRequest request) const;
  boost::asio::awaitable<vantor::Result<Done, TrustCommandError>> trust_call(TrustRequest request) const;
  boost::asio::awaitable<vantor::Result<SettingsAnswer, SettingsCommandError>> settings_call(
      SettingsRequest request) const;

  // The commands that build their own message.
  boost::asio::awaitable<vantor::Result<vantor::protocol::api::ProvisionResult, TrustCommandError>> relay_provision(
      std::string url) const;
  // Empty: a start here does not apply now (or the host is gone).
  boost::asio::awaitable<std::optional<vantor::Result<void, engine_view::StartFailure>>> start_here() const;
  boost::asio::awaitable<vantor::Result<ResetPreview, ResetCommandError>> reset_preview(bool keep_identity) const;
  boost::asio::awaitable<vantor::Result<ResetDone, ResetCommandError>> reset(bool keep_identity) const;
  // Empty: the key file is not offered now (or the host is gone).
  boost::asio::awaitable<std::optional<vantor::Result<void, std::string>>> use_key_file() const;
  void retry() const;

  // Asks the host to stop the engine in order and waits for it, at most 15 s; a closed
  // channel returns at once. For the exit path.
  boost::asio::awaitable<void> shutdown() const;
  // Asks the host to let go of the engine for an update install; waits at most 15 s.
  boost::asio::awaitable<void> apply_update() const;
  // After an install that failed: the host starts hosting again. No answer.
  void install_failed() const;

  // Sends any command; false when the host is gone (the command is dropped).
  bool send(BridgeCommand command) const;

  static constexpr std::chrono::seconds SHUTDOWN_WAIT{15};
  static constexpr std::chrono::seconds APPLY_UPDATE_WAIT{15};

 private:
  std::shared_ptr<ViewModel> view_;
  std::shared_ptr<ClipboardLog> activity_;
  vantor::rt::Sender<BridgeCommand> commands_;
};

}  // namespace brindlex::engine_bridge
