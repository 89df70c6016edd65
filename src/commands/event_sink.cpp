/*
 * Publishes engine reports as web-view events and runs the desktop side effects that go with them.
 * The overrides that publish hand emit a lambda that builds the JSON, so serialising happens under
 * emit's catch and cannot skip the steps after it. Notifications go round emit and need the
 * notifier pointer to be set. Tray and notice are fetched again for each snapshot, because either
 * may still be null. The sink keeps only its SinkEnv, whose references must outlive it.
 */
#include "commands/event_sink.hpp"

#include "records/payload_json.hpp"
#include "records/snapshot_json.hpp"
#include "send_flow/flow.hpp"
#include "tray/tray_state.hpp"
#include "update_notice/notice.hpp"

namespace brindlex::commands {
namespace ev = engine_view;
using Json = nlohmann::ordered_json;

namespace {

class Sink final : public ev::EngineEventSink {
 public:
  explicit Sink(SinkEnv env) : env_(std::move(env)) {}

  void state_changed(const ev::EngineSnapshot& snapshot) override {
    // Copied because the argument is const and in_app_update comes from the application states.
    // The event, tray and default-target check below all read this completed copy.
    ev::EngineSnapshot snap = snapshot;
    snap.in_app_update = env_.states.in_app_update();
    emit("engine-state", [&] { return records::to_json(snap); });
    if (auto tray = env_.states.tray()) tray::refresh(*tray, env_.theme, snap);
    // The notice keeps its own once-per-run mark.
    if (snap.phase == ev::Phase::running) {
      if (auto notice = env_.states.notice()) notice->evaluate_offer(snap.peers.size());
    }
    send_flow::recheck_default_target(env_.send_host, snap);
  }

  void transfer_progress(const ev::TransferProgress& progress) override {
    emit("engine-transfer-progress", [&] { return records::to_json(progress); });
  }
  void pairing_done(const ev::PairingOutcome& outcome) override {
    emit("engine-pairing-done", [&] { return records::to_json(outcome); });
  }
  void transfer_changed(const ev::TransferChange& change) override {
    emit("engine-transfer", [&] { return records::to_json(change); });
  }

  void notify(const ev::PendingOffer& offer, const std::optional<std::string>& peer_name) override {
    // The names are the peer's: shown as text only, cleaned by the notification.
    if (!env_.notifier) return;
    notify::OfferNotice notice{offer.file_name, offer.size, peer_name};
    notify::offer_notification(env_.app, env_.notifier, notice);
  }

  void transfers_reset() override {
    emit("engine-transfers-reset", [] { return Json(nullptr); });
  }

  void clipboard_activity(const ev::ClipboardActivity& activity,
                          const std::optional<ev::ClipboardNotice>& notice) override {
    emit("engine-clipboard-activity", [&] { return records::to_json(activity); });
    // The event above goes out with or without a notice. The notification needs both a notice and
    // a notifier, and carries the device name and a length, not the text.
    if (notice && env_.notifier) {
      notify::ClipboardNotice shown{notice->device_name, notice->len};
      notify::clipboard_notification(env_.app, env_.notifier, shown);
    }
  }

  void clipboard_reset() override {
    emit("engine-clipboard-reset", [] { return Json(nullptr); });
  }

 private:
  // A payload that cannot be built or delivered is dropped without a word; the
  // operation goes on with its next step.
  template <class F>
  void emit(std::string_view event, F payload) {
    try {
      env_.app.emit(event, payload());
    } catch (...) {
    }
  }

  SinkEnv env_;
};

}  // namespace

std::shared_ptr<ev::EngineEventSink> make_event_sink(SinkEnv env) { return std::make_shared<Sink>(std::move(env)); }

}  // namespace brindlex::commands
