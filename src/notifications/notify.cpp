/*
 * Builds the texts of the notifications and hands them to a Notifier. offer_notification and
 * clipboard_notification make the body on the caller's thread, then post a job that calls
 * show_offer or show_clipboard. These two and show_tray_answer go through show_logged, where a
 * failed show becomes a log line and reaches no caller.
 */
#include "notifications/notify.hpp"

#include <cstdio>

#include "tray/texts.hpp"
#include "util/log.hpp"

namespace brindlex::notify {

namespace {
constexpr std::string_view LOG = "brindlex_desktop::notify";

std::string fixed(double v, int decimals, const char* unit) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f %s", decimals, v, unit);
  return buf;
}

// Tests the result of show for success alone: the log gets the fixed sentence, not the error's own
// text.
void show_logged(Notifier& n, std::string_view title, const std::optional<std::string>& body, std::string_view failure) {
  if (!n.show(std::string(title), body)) vantor::log::warn(LOG, failure);
}
}  // namespace

// No escaping here: LibnotifyNotifier escapes the body itself when the server reads markup, and
// doing it twice would show the entities as text.
std::string clean_text(std::string_view text) { return tray::clean_label(text, 80, tray::Escape::none); }

// Divides by 1024 until the value is below 1024, then rounds to the unit's decimals: 1536 gives "2
// KiB", 5767168 "5.5 MiB" and 12582912 "12 MiB".
std::string format_size(std::uint64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  double v = static_cast<double>(n) / 1024.0;
  if (v < 1024.0) return fixed(v, 0, "KiB");
  v /= 1024.0;
  if (v < 1024.0) return fixed(v, v < 10.0 ? 1 : 0, "MiB");
  v /= 1024.0;
  if (v < 1024.0) return fixed(v, 1, "GiB");
  v /= 1024.0;
  if (v < 1024.0) return fixed(v, 1, "TiB");
  return fixed(v / 1024.0, 1, "PiB");
}

std::string clipboard_size(std::uint32_t n) {
  if (n == 1) return "1 byte";
  if (n < 1024) return std::to_string(n) + " bytes";
  return format_size(n);
}

std::string offer_body(const OfferNotice& notice) {
  const std::string sender = notice.sender ? clean_text(*notice.sender) : std::string("A device");
  return sender + " wants to send " + clean_text(notice.file_name) + " (" + format_size(notice.size) + ").";
}

std::string clipboard_body(const ClipboardNotice& notice) {
  if (!notice.device) return clipboard_size(notice.size);
  return "From " + clean_text(*notice.device) + " \u00b7 " + clipboard_size(notice.size);
}

void offer_notification(NotifyHost& host, std::shared_ptr<Notifier> notifier, const OfferNotice& notice) {
  // A failed query counts as "no": better one notification too many than a missed offer.
  if (host.main_window_visible().value_or(false) && host.main_window_focused().value_or(false)) return;
  // The job owns the notifier and a finished body, so the notice may be gone when it runs.
  host.run_blocking([notifier = std::move(notifier), body = offer_body(notice)] { show_offer(*notifier, body); });
}

// Unlike an offer, this is posted whatever the state of the main window.
void clipboard_notification(NotifyHost& host, std::shared_ptr<Notifier> notifier, const ClipboardNotice& notice) {
  host.run_blocking(
      [notifier = std::move(notifier), body = clipboard_body(notice)] { show_clipboard(*notifier, body); });
}

void show_tray_answer(Notifier& n, const std::string& answer) {
  show_logged(n, answer, std::nullopt, "the notification of a tray answer could not be shown");
}
void show_offer(Notifier& n, const std::string& body) {
  show_logged(n, OFFER_TITLE, body, "the notification of an offer could not be shown");
}
void show_clipboard(Notifier& n, const std::string& body) {
  show_logged(n, CLIPBOARD_TITLE, body, "the clipboard notification could not be shown");
}

}  // namespace brindlex::notify
