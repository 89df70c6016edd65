#pragma once
// Names: the sanitising of a name a peer offers, collision candidates, and the names of
// the engine's own staging files next to the user's files. Pure functions on text.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "transfer/fs.hpp"

namespace vantor::transfer::fs {

constexpr std::size_t MAX_NAME_BYTES = 240;

// One safe file name of 1..240 bytes: NFC, reserved and invisible-control characters
// replaced by "_", no edge spaces or trailing dots, no staging prefix, no device name.
std::string sanitize_file_name(std::string_view name);

// The name itself for 0; "stem (n).ext" otherwise.
std::string final_name_candidate(std::string_view name, std::uint32_t n);

// ".brindlex-" + 32 lowercase hex digits of the part id + ".part" / ".copy".
std::string staging_name(const std::array<std::uint8_t, 16>& part_id, StagingKind kind);

// The directory part of a path, "." when it has none.
std::string parent_or_dot(std::string_view path);

// 204, 205, 300 and 303 end an outgoing transfer as cancelled; every other code as failed.
bool cancel_code_ends_as_cancelled(std::uint32_t code) noexcept;

// The path joined with a name ("/" between, none doubled).
std::string join_path(std::string_view dir, std::string_view name);

}  // namespace vantor::transfer::fs
