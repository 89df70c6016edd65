#pragma once
// The clipboard engine's state as the engine start builds it: where received items
// may land, the store of its clock row, the platform backend, the stored clock value
// and the seen-id memory, with no current and no held-back item yet.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "engine/helpers.hpp"
#include "state/error.hpp"
#include "store/state_db.hpp"
#include "util/named_mutex.hpp"
#include "util/result.hpp"

namespace vantor::clipboard {
class ClipboardBackend;
}

namespace vantor::clipboard::engine {

// What the engine start passes.
inline constexpr std::size_t SEEN_ID_CAPACITY = 1024;

// One clipboard item. Its text may be private: whoever drops a held-back item wipes it
// first (engine::discard_pending_clipboard_item).
struct Item {
  ItemId id{};
  std::string text;
};

struct State {
  State(std::filesystem::path incoming_dir, vantor::store::StateDb store, std::shared_ptr<ClipboardBackend> backend,
        std::uint64_t hlc, std::size_t seen_capacity);

  std::filesystem::path incoming_dir;
  vantor::store::StateDb store;
  std::shared_ptr<ClipboardBackend> backend;  // none without a working clipboard
  std::uint64_t hlc;                          // never above the largest signed 64-bit value
  SeenIds seen;
  std::optional<Item> current;
  // Held back for delivery on reconnect.
  Mutexed<std::optional<Item>> pending{"clipboard pending item"};
};

// The stored clock value as the state keeps it: at most 9223372036854775807.
std::uint64_t clamp_hlc(std::uint64_t stored);

// Reads the stored clock value; a store error fails it, and every handle passed in is
// let go with the call. A capacity of 0 is taken as 1. Blocks: run it on the blocking pool.
Result<std::unique_ptr<State>, state::StateError> new_state(std::filesystem::path incoming_dir,
                                                           vantor::store::StateDb store,
                                                           std::shared_ptr<ClipboardBackend> backend,
                                                           std::size_t seen_capacity);

}  // namespace vantor::clipboard::engine
