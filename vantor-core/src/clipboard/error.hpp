#pragma once
// The error of the clipboard engine's sending operations, as the engine API sees it.
#include <variant>

#include "state/error.hpp"

namespace vantor::clipboard::engine {

struct ClipboardError {
  // Nothing was delivered and at least one peer refused the text as too large.
  struct TooLarge {};
  // Clipboard sync is switched off.
  struct SyncOff {};
  // A failed job of the clipboard engine, including "clipboard mutex poisoned" (Io).
  using State = state::StateError;

  std::variant<State, TooLarge, SyncOff> value;
};

}  // namespace vantor::clipboard::engine
