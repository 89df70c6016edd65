/*
 * Checks service announcements found on the network and builds the pieces of our own.
 * `validate_service` turns a resolved record into a name, tag, port and a short ordered address
 * list, or the first reason to refuse it. The text entries, instance name and random label are
 * helpers for the publishing and browsing side, and the clock is handed out behind an interface so
 * that callers can use another one.
 */
#include "discovery/announcement.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "crypto/random.hpp"
#include "engine/net/local_addresses.hpp"
#include "util/encoding.hpp"

namespace vantor::discovery {

std::string DiscoveryError::display() const {
  switch (kind) {
    case Kind::RandomnessUnavailable: return "randomness unavailable";
    case Kind::Backend: return "mDNS backend: " + text;
    case Kind::TaskStopped: return "discovery task has stopped";
  }
  return "discovery task has stopped";
}

namespace {
class SystemClock final : public Clock {
 public:
  std::uint64_t now_unix_secs() const override {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    // A system clock set before 1970 gives a negative count, which would wrap to a huge time if
    // cast.
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
  }
};

bool is_key(const TxtEntry& e, char lower) {
  // Accepts the one letter in either case: for 'v' the second test is 'v' - 'a' + 'A', that is
  // 'V'.
  return e.key.size() == 1 && (e.key[0] == lower || e.key[0] == lower - 'a' + 'A');
}
}  // namespace

std::shared_ptr<Clock> system_clock() { return std::make_shared<SystemClock>(); }

namespace service {

bool is_tag_text(std::string_view s) {
  return s.size() == 16 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); });
}

// Counts and sizes are checked before any entry is interpreted, so the later steps work on bounded
// input.
Result<ValidatedAnnouncement, AnnouncementError> validate_service(const ResolvedAnnouncement& a) {
  if (a.port == 0) return unexpected(AnnouncementError::PortZero);
  if (a.name.empty() || a.name.size() > MAX_NAME_BYTES) return unexpected(AnnouncementError::NameLength);
  if (a.txt.size() > MAX_TXT_ENTRIES) return unexpected(AnnouncementError::TooManyEntries);
  for (const auto& e : a.txt) {
    const std::size_t value_len = e.value ? e.value->size() : 0;
    // The extra 1 is the "=" between key and value; it is counted even for an entry without a
    // value.
    if (e.key.size() + 1 + value_len > MAX_ENTRY_BYTES) return unexpected(AnnouncementError::EntryTooLong);
  }
  const TxtEntry* version = nullptr;
  const TxtEntry* tag = nullptr;
  for (const auto& e : a.txt) {
    if (is_key(e, 'v')) {
      // A second version entry is refused, not ignored, so the outcome does not depend on the
      // order of entries. The tag follows the same rule.
      if (version) return unexpected(AnnouncementError::VersionMissing);
      version = &e;
    } else if (is_key(e, 't')) {
      if (tag) return unexpected(AnnouncementError::TagMissing);
      tag = &e;
    }
  }
  if (!version || !version->value) return unexpected(AnnouncementError::VersionMissing);
  if (*version->value != Bytes{'1'}) return unexpected(AnnouncementError::VersionUnsupported);
  if (!tag || !tag->value) return unexpected(AnnouncementError::TagMissing);
  const std::string tag_text(tag->value->begin(), tag->value->end());
  if (!is_tag_text(tag_text)) return unexpected(AnnouncementError::TagMalformed);

  ValidatedAnnouncement out{a.name, tag_text, {}, a.port};
  for (const auto& ip : a.addresses) {
    // Matches the IPv6 link-local range: first byte fe, then top bits 10, so fe80 to febf. Such an
    // address is dropped without refusing the announcement.
    const bool link_local_v6 = ip.is_v6 && ip.ip[0] == 0xfe && (ip.ip[1] & 0xc0) == 0x80;
    if (!link_local_v6) out.addresses.push_back(ip);
  }
  // Sorting comes before the cut, so the addresses that rank first are kept, not those that
  // happened to arrive first. The list may also end up empty.
  std::stable_sort(out.addresses.begin(), out.addresses.end(), engine::net::address_order_less);
  if (out.addresses.size() > MAX_ANNOUNCED_ADDRESSES) out.addresses.resize(MAX_ANNOUNCED_ADDRESSES);
  return out;
}

std::optional<std::string> random_label() {
  std::array<std::uint8_t, 8> b{};
  if (!crypto::fill_random(b)) return std::nullopt;
  return hex_encode(b);
}

}  // namespace service

namespace backend {

std::vector<TxtEntry> txt_properties(std::string_view tag) {
  return {TxtEntry{"v", Bytes{'1'}}, TxtEntry{"t", Bytes(tag.begin(), tag.end())}};
}

std::string instance_name(std::string_view full) {
  // The strict size test guarantees a character before the suffix, so the index of the dot cannot
  // wrap. A name that does not end in a dot and the service type is returned whole.
  if (full.size() > SERVICE_TYPE.size() && full.ends_with(SERVICE_TYPE) &&
      full[full.size() - SERVICE_TYPE.size() - 1] == '.')
    return std::string(full.substr(0, full.size() - SERVICE_TYPE.size() - 1));
  return std::string(full);
}

}  // namespace backend

}  // namespace vantor::discovery
