#include "notifications/libnotify_notifier.hpp"

#include <libnotify/notify.h>

#include <mutex>

namespace brindlex::notify {

namespace {

class LibnotifyNotifier final : public Notifier {
 public:
  vantor::Result<void, std::string> show(const std::string& title, const std::optional<std::string>& body) override {
    // libnotify keeps process-wide state; it is set up once, on first use.
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = notify_init("brindlex"); });
    if (!ready) return vantor::unexpected(std::string("the notification service could not be set up"));
    NotifyNotification* n = notify_notification_new(title.c_str(), body ? body->c_str() : nullptr, nullptr);
    if (!n) return vantor::unexpected(std::string("no notification"));
    GError* err = nullptr;
    const bool shown = notify_notification_show(n, &err);
    g_object_unref(n);
    if (shown) return {};
    std::string why = err ? err->message : "not shown";
    if (err) g_error_free(err);
    return vantor::unexpected(std::move(why));
  }
};

}  // namespace

std::shared_ptr<Notifier> open_libnotify() { return std::make_shared<LibnotifyNotifier>(); }

}  // namespace brindlex::notify
