#pragma once
// The engine's clipboard seam. The engine never touches an OS clipboard itself: the
// host hands it at most one ClipboardBackend. A concrete platform clipboard implements
// the narrower PlatformClipboard and is wrapped by BackendAdapter.
//
// Trust: the system clipboard is written by other programs. A backend hands over only
// UTF-8 text within its limits and says "no text" for anything it cannot or must not
// pass on (content marked private by its writer included). Every text buffer crossing
// this seam is wiped before it is released.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "util/bytes.hpp"

namespace vantor::clipboard {

// The largest text that is read and sent: 1 MiB of UTF-8.
inline constexpr std::uint64_t MAX_TEXT_BYTES = 1u << 20;
// Raw text data larger than this is not converted; it is reported as this many bytes.
inline constexpr std::uint64_t MAX_RAW_TEXT_BYTES = 16u << 20;

// The current text: UTF-8, owned by the receiver, wiped when released.
struct ClipText {
  std::string utf8;

  ClipText() = default;
  explicit ClipText(std::string s) : utf8(std::move(s)) {}
  ClipText(const ClipText&) = default;
  ClipText(ClipText&&) noexcept = default;
  ClipText& operator=(const ClipText&) = default;
  ClipText& operator=(ClipText&&) noexcept = default;
  ~ClipText() { wipe(utf8); }
  friend bool operator==(const ClipText&, const ClipText&) = default;
};
// Empty: nothing usable (no text, private content, undecodable or empty text).
struct NoText {
  friend bool operator==(const NoText&, const NoText&) = default;
};
// The clipboard could not be read: it did not answer within the read's bound, or it
// cannot be reached. Not an empty clipboard: the caller cannot tell what it holds.
struct Unreadable {
  friend bool operator==(const Unreadable&, const Unreadable&) = default;
};
// A text over the backend's limits: its UTF-8 length, or MAX_RAW_TEXT_BYTES when the
// raw data alone is larger than that.
struct TooLarge {
  std::uint64_t bytes = 0;
  friend bool operator==(const TooLarge&, const TooLarge&) = default;
};

using TextRead = std::variant<ClipText, NoText, TooLarge, Unreadable>;
using ClipboardRead = TextRead;

enum class WatchMode : std::uint8_t { none = 0, eventDriven = 1, polling = 2 };
// As the engine numbers them; a platform clipboard reports only noSession and
// unsupportedSession, under its own codes 0 and 1.
enum class UnavailableReason : std::uint8_t { noBackend = 0, noSession = 1, unsupportedSession = 2, backendError = 3 };

struct BackendCapabilities {
  bool apply = false;                  // can put text on the clipboard
  bool concealed = false;              // what it writes is marked private
  bool suppresses_own_writes = false;  // never reports its own writes back
  WatchMode mode = WatchMode::none;
  std::optional<UnavailableReason> reason;
  friend bool operator==(const BackendCapabilities&, const BackendCapabilities&) = default;
};

// What a backend reports to; called from the backend's own thread, must not block.
class ClipboardSubscriber {
 public:
  virtual ~ClipboardSubscriber() = default;
  virtual void changed(std::string text) = 0;  // a text this backend did not write
  virtual void too_large(std::uint64_t size) = 0;
  virtual void failed() = 0;    // stopped watching; retries by itself
  virtual void restored() = 0;  // watching again
};

// Shared, callable from any thread.
class ClipboardBackend {
 public:
  virtual ~ClipboardBackend() = default;
  // Nothing at all: treated as no backend for reporting. Cheap.
  virtual std::optional<BackendCapabilities> capabilities() const = 0;
  // Once; a second call drops its subscriber.
  virtual void start(std::shared_ptr<ClipboardSubscriber> subscriber, bool enabled) = 0;
  // On enabling, whatever the clipboard holds counts as already seen.
  virtual void set_enabled(bool enabled) = 0;
  // Applied inbound items, only through the timed writer.
  virtual bool write(std::string_view text) = 0;
  // Blocks: run it on the blocking pool. Honours other programs' private markers.
  virtual TextRead read() = 0;
  // Text that must never be synced, kept in history or uploaded.
  virtual bool write_private(std::string_view text) = 0;
  // Empties the clipboard when BLAKE3-256 of its text equals hash; private markers
  // are ignored for this check.
  virtual void clear_if(const std::array<std::uint8_t, 32>& hash) = 0;
  // Returns once the backend's thread has ended; a second call does nothing.
  virtual void stop() = 0;
};

// What a concrete platform clipboard reports: one-byte flags and its own reason codes
// (0 no session, 1 unsupported session).
struct PlatformCapabilities {
  std::uint8_t apply = 0;
  std::uint8_t concealed = 0;
  std::uint8_t suppresses_own_writes = 0;
  WatchMode mode = WatchMode::none;
  std::optional<std::uint8_t> reason;
};

class PlatformClipboard {
 public:
  virtual ~PlatformClipboard() = default;
  virtual PlatformCapabilities capabilities() const = 0;
  virtual void start(std::shared_ptr<ClipboardSubscriber> subscriber, bool enabled) = 0;
  virtual void set_enabled(bool enabled) = 0;
  virtual TextRead get_text() = 0;
  virtual bool set_text(std::string_view text) = 0;
  // Empties the clipboard when the predicate, given the current text, answers true.
  virtual void clear_if(const std::function<bool(std::string_view)>& predicate) = 0;
  virtual void stop() = 0;
};

class BackendAdapter final : public ClipboardBackend {
 public:
  explicit BackendAdapter(std::shared_ptr<PlatformClipboard> platform) : platform_(std::move(platform)) {}
  std::optional<BackendCapabilities> capabilities() const override;
  void start(std::shared_ptr<ClipboardSubscriber> subscriber, bool enabled) override;
  void set_enabled(bool enabled) override { platform_->set_enabled(enabled); }
  bool write(std::string_view text) override { return platform_->set_text(text); }
  TextRead read() override { return platform_->get_text(); }
  bool write_private(std::string_view text) override { return platform_->set_text(text); }
  void clear_if(const std::array<std::uint8_t, 32>& hash) override;
  void stop() override { platform_->stop(); }

 private:
  std::shared_ptr<PlatformClipboard> platform_;
};

// The capabilities as the engine status word packs them: bit 0 apply, bit 8
// concealed, byte 3 the mode, byte 4 the reason (255: none); a lowest byte of 2 when
// there are none.
std::uint64_t capability_word(const std::optional<BackendCapabilities>& caps);

// The clipboard capability the engine reports (status) and checks (mode none means
// the clipboard cannot be used).
struct ClipboardCapability {
  bool apply = false;
  WatchMode mode = WatchMode::none;
  std::optional<bool> concealed;
  std::optional<UnavailableReason> reason;
  friend bool operator==(const ClipboardCapability&, const ClipboardCapability&) = default;
};
// `backend` absent: no backend. `backend_failed`: the condition clipboardBackendFailed.
ClipboardCapability clipboard_capability(const ClipboardBackend* backend, bool backend_failed);

}  // namespace vantor::clipboard
