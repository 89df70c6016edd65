/*
 * Translates internal errors into the code and optional text that a client gets. Clipboard and
 * engine errors that wrap a state error both end in from_state_error, so a locked state gives the
 * same code by either route. Only invalid parameters carry a text here; the other codes go out
 * with no message.
 */
#include "errors/api_error.hpp"

#include <utility>

namespace vantor::engine::api {

namespace {

using protocol::ErrorCode;

ApiError code_only(ErrorCode c) { return ApiError{c.number(), std::nullopt}; }

}  // namespace

ApiError ApiError::make(std::uint32_t code, std::string_view text) { return ApiError{code, std::string(text)}; }

ApiError ApiError::invalid_params(std::string_view text) { return make(ErrorCode::IpcInvalidParams, text); }

ApiError ApiError::from_state_error(state::StateError e) {
  switch (e.code()) {
    case state::StateErrc::Locked: return code_only(ErrorCode::StateLocked);
    case state::StateErrc::NewerState: return code_only(ErrorCode::StateVersion);
    default: return code_only(ErrorCode::StorageFailure);
  }
}

ApiError ApiError::from_engine_error(EngineError e) { return api_error_of_engine_error(std::move(e)); }

ApiError error_code_of(clipboard::engine::ClipboardError e) {
  using CE = clipboard::engine::ClipboardError;
  if (auto* s = std::get_if<CE::State>(&e.value)) return ApiError::from_state_error(std::move(*s));
  if (std::holds_alternative<CE::TooLarge>(e.value)) return code_only(ErrorCode::LimitExceeded);
  return code_only(ErrorCode::PolicyDenied);
}

ApiError api_error_of_engine_error(EngineError e) {
  using K = EngineError::Kind;
  switch (e.kind()) {
    // The dereference relies on EngineError's factories, which pair kind State with a StateError
    // payload.
    case K::State: return ApiError::from_state_error(*e.state_error());
    case K::Io:
    case K::Database:
    case K::InjectedCrash:
    case K::RandomFailure: return code_only(ErrorCode::StorageFailure);
    case K::TransferNotFound:
    case K::PeerNotFound: return code_only(ErrorCode::NotFound);
    // The text is the state name given to not_allowed: "paused" would give "not allowed in state
    // paused".
    case K::NotAllowed: return ApiError::invalid_params("not allowed in state " + std::string(e.text()));
    case K::SourceUnusable: return ApiError::invalid_params(e.text());
  }
  // Reached only by a kind outside the enum; it is answered as a storage failure.
  return code_only(ErrorCode::StorageFailure);
}

}  // namespace vantor::engine::api
