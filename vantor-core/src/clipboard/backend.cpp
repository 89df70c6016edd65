/*
 * Puts a platform clipboard behind the engine's interface and derives the capability the engine
 * reports. That capability takes a detour: it is packed into a word, judged by
 * clipboard_status_bits and unpacked again from the four bytes that come back.
 */
#include "clipboard/backend.hpp"

#include "clipboard/engine_helpers.hpp"
#include "crypto/hash.hpp"

namespace vantor::clipboard {

std::optional<BackendCapabilities> BackendAdapter::capabilities() const {
  const PlatformCapabilities p = platform_->capabilities();
  BackendCapabilities c;
  // Only the lowest bit of a flag byte counts: 3 is true, 2 is false.
  c.apply = (p.apply & 1) != 0;
  c.concealed = (p.concealed & 1) != 0;
  c.suppresses_own_writes = (p.suppresses_own_writes & 1) != 0;
  c.mode = p.mode;
  // Platform codes are one below the engine's; any code other than 0 and 1 leaves the reason
  // empty.
  if (p.reason) {
    if (*p.reason == 0) c.reason = UnavailableReason::noSession;
    else if (*p.reason == 1) c.reason = UnavailableReason::unsupportedSession;
  }
  return c;
}

void BackendAdapter::start(std::shared_ptr<ClipboardSubscriber> subscriber, bool enabled) {
  platform_->start(std::move(subscriber), enabled);
}

void BackendAdapter::clear_if(const std::array<std::uint8_t, 32>& hash) {
  platform_->clear_if([&hash](std::string_view text) { return ct_equal(crypto::blake3(as_bytes(text)), hash); });
}

std::uint64_t capability_word(const std::optional<BackendCapabilities>& caps) {
  if (!caps) return 2;
  std::uint64_t w = 0;
  if (caps->apply) w |= 1;
  if (caps->concealed) w |= 1u << 8;
  w |= std::uint64_t{static_cast<std::uint8_t>(caps->mode)} << 24;
  // Apply, concealed, eventDriven and no reason together give 0xFF01000101.
  w |= std::uint64_t{caps->reason ? static_cast<std::uint8_t>(*caps->reason) : std::uint8_t{255}} << 32;
  return w;
}

ClipboardCapability clipboard_capability(const ClipboardBackend* backend, bool backend_failed) {
  // One rule for the status and for this check: the engine's status bits.
  std::optional<std::uint64_t> word;
  if (backend) word = capability_word(backend->capabilities());
  const std::uint32_t bits = vantor::engine::clipboard_status_bits(word, backend_failed);
  const auto byte = [bits](int n) { return static_cast<std::uint8_t>(bits >> (8 * n)); };
  ClipboardCapability c;
  c.apply = byte(0) != 0;
  c.mode = static_cast<WatchMode>(byte(1));
  // 2 here and 255 below stand for absent, so those optionals stay empty.
  if (byte(2) != 2) c.concealed = byte(2) != 0;
  if (byte(3) != 255) c.reason = static_cast<UnavailableReason>(byte(3));
  return c;
}

}  // namespace vantor::clipboard
