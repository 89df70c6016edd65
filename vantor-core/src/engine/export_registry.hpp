#pragma once
// The engine API's bounded record of exported incoming transfers: each export gets a
// fresh random 16-byte id, and only the latest 64 are kept (the oldest goes first).
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "util/named_mutex.hpp"

namespace vantor::engine::api {

inline constexpr std::size_t EXPORT_REGISTRY_CAPACITY = 64;

using ExportId = std::array<std::uint8_t, 16>;

struct ExportRecord {
  ExportId id{};
  std::string location;   // where the exported file went
  std::string file_name;  // its name there
};

using ExportQueue = std::deque<ExportRecord>;

struct ExportRegistry : Mutexed<ExportQueue> {
  ExportRegistry() : Mutexed("export registry") {}
  // `locked` is the queue under the registry's lock, taken by the caller.
  static void push(ExportQueue& locked, ExportId id, ExportRecord record);
};

}  // namespace vantor::engine::api
