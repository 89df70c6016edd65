#include "notifications/libnotify_notifier.hpp"

#include <libnotify/notify.h>

#include <mutex>

namespace brindlex::notify {

namespace {

// Whether the server reads the body as markup. Asked per notification: the server may
// have been replaced since the last one. No answer: plain text, as the protocol's default.
bool server_reads_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* c = caps; c; c = c->next)
    if (g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
  g_list_free_full(caps, g_free);
  return markup;
}

class LibnotifyNotifier final : public Notifier {
 public:
  vantor::Result<void, std::string> show(const std::string& title, const std::optional<std::string>& body) override {
    // libnotify keeps process-wide state; it is set up once, on first use.
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = notify_init("brindlex"); });
    if (!ready) return vantor::unexpected(std::string("the notification service could not be set up"));
    // File and device names come from peers: where the body is markup, they must show as
    // the text they are, not as tags, links or images.
    std::string shown_body;
    if (body) {
      if (server_reads_markup()) {
        gchar* escaped = g_markup_escape_text(body->c_str(), static_cast<gssize>(body->size()));
        shown_body = escaped;
        g_free(escaped);
      } else {
        shown_body = *body;
      }
    }
    NotifyNotification* n = notify_notification_new(title.c_str(), body ? shown_body.c_str() : nullptr, nullptr);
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
