#pragma once
// How an engine API method refuses: an error code of the shared code space and, where
// the code does not say enough, a short text for the client. Internal errors become
// API errors here; their details stay in the engine's logs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "clipboard/error.hpp"
#include "errors/engine_error.hpp"
#include "protocol/error_code.hpp"
#include "state/error.hpp"

namespace vantor::engine::api {

// The answer to parameters that a method cannot decode.
inline constexpr std::string_view PARAMS_SCHEMA_TEXT = "parameters do not match the schema";

struct ApiError {
  std::uint32_t code = 0;  // an ErrorCode number
  // Absent is not empty: the error frame leaves its message key out only when absent.
  std::optional<std::string> message;

  // The code with a copy of the text as message.
  static ApiError make(std::uint32_t code, std::string_view text);
  // 0x8004 with the text.
  static ApiError invalid_params(std::string_view text);
  // 0x8000 for Locked, 0x8006 for NewerState, 302 for every other state error; no text.
  static ApiError from_state_error(state::StateError e);
  // The same as api_error_of_engine_error.
  static ApiError from_engine_error(EngineError e);

  bool operator==(const ApiError&) const = default;
};

// TooLarge is 6, SyncOff 303, a state error as from_state_error; never a text.
ApiError error_code_of(clipboard::engine::ClipboardError e);
// Storage-side failures are 302 and not-found ones 0x8005, without text; a refusal in
// the wrong state or of an unusable source is 0x8004 with a text for the client.
ApiError api_error_of_engine_error(EngineError e);

}  // namespace vantor::engine::api
