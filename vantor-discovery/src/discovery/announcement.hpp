#pragma once
// The announcement this device publishes, and the checks every received one passes
// before its tag is looked at. A refusal is not an error: the instance is forgotten.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/types.hpp"

namespace vantor::discovery {

namespace service {

// Declared in the order the checks report them.
enum class AnnouncementError : std::uint8_t {
  PortZero, TooManyEntries, VersionMissing, VersionUnsupported, TagMissing, TagMalformed, NameLength, EntryTooLong,
};

inline constexpr std::size_t MAX_TXT_ENTRIES = 32;
inline constexpr std::size_t MAX_ENTRY_BYTES = 255;
inline constexpr std::size_t MAX_NAME_BYTES = 63;
inline constexpr std::size_t MAX_ANNOUNCED_ADDRESSES = 8;

Result<ValidatedAnnouncement, AnnouncementError> validate_service(const ResolvedAnnouncement& announcement);

// 8 random bytes as 16 lower-case hex digits; none when the random source fails.
std::optional<std::string> random_label();

// Whether the text is a tag in form: 16 characters of a-z and 2-7.
bool is_tag_text(std::string_view s);

}  // namespace service

namespace backend {
// "v" = "1", then "t" = the tag.
std::vector<TxtEntry> txt_properties(std::string_view tag);

// The instance name of a full service name: without ".<SERVICE_TYPE>" when it ends so,
// else the whole name.
std::string instance_name(std::string_view full_name);
}  // namespace backend

}  // namespace vantor::discovery
