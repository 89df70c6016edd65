#include "clipboard/engine_state.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "engine/settings_store.hpp"

namespace vantor::clipboard::engine {

State::State(std::filesystem::path incoming_dir_, vantor::store::StateDb store_,
             std::shared_ptr<ClipboardBackend> backend_, std::uint64_t hlc_, std::size_t seen_capacity)
    : incoming_dir(std::move(incoming_dir_)),
      store(std::move(store_)),
      backend(std::move(backend_)),
      hlc(clamp_hlc(hlc_)),
      seen(seen_capacity) {}

std::uint64_t clamp_hlc(std::uint64_t stored) {
  return std::min<std::uint64_t>(stored, std::numeric_limits<std::int64_t>::max());
}

Result<std::unique_ptr<State>, state::StateError> new_state(std::filesystem::path incoming_dir,
                                                           vantor::store::StateDb store,
                                                           std::shared_ptr<ClipboardBackend> backend,
                                                           std::size_t seen_capacity) {
  auto hlc = clipboard::store::read_hlc(store);
  if (!hlc) return unexpected(std::move(hlc).error());
  return std::make_unique<State>(std::move(incoming_dir), std::move(store), std::move(backend), *hlc, seen_capacity);
}

}  // namespace vantor::clipboard::engine
