#pragma once
// The desktop notifications: an incoming offer, clipboard text received from another
// device, and the tray's answer to "Send clipboard now". Device and file names come from
// peers and are cleaned here before they are shown. Showing never blocks the caller: the
// notification goes out from a task of the blocking pool, and a failure is only logged.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace brindlex::notify {

struct OfferNotice {
  std::string file_name;
  std::uint64_t size = 0;
  std::optional<std::string> sender;  // none when the bridge does not know the peer
};

struct ClipboardNotice {
  std::optional<std::string> device;  // left out when the source is not to be shown
  std::uint32_t size = 0;
};

// The desktop's notification service: a title and an optional body, nothing else.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual vantor::Result<void, std::string> show(const std::string& title, const std::optional<std::string>& body) = 0;
};

// What the notifications need of the program around them.
class NotifyHost {
 public:
  virtual ~NotifyHost() = default;
  // None when there is no main window or the query failed.
  virtual std::optional<bool> main_window_visible() = 0;
  virtual std::optional<bool> main_window_focused() = 0;
  virtual void run_blocking(std::function<void()> job) = 0;
};

constexpr std::string_view OFFER_TITLE = "Incoming file";
constexpr std::string_view CLIPBOARD_TITLE = "Clipboard updated";

std::string clean_text(std::string_view text);
std::string format_size(std::uint64_t bytes);
std::string clipboard_size(std::uint32_t bytes);
std::string offer_body(const OfferNotice& notice);
std::string clipboard_body(const ClipboardNotice& notice);

// Not shown while the main window is visible and focused.
void offer_notification(NotifyHost& host, std::shared_ptr<Notifier> notifier, const OfferNotice& notice);
void clipboard_notification(NotifyHost& host, std::shared_ptr<Notifier> notifier, const ClipboardNotice& notice);

// These run on the blocking pool.
void show_tray_answer(Notifier& notifier, const std::string& answer);
void show_offer(Notifier& notifier, const std::string& body);
void show_clipboard(Notifier& notifier, const std::string& body);

}  // namespace brindlex::notify
