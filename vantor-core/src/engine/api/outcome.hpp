#pragma once
// What one engine API call answers: a result value, no result, or an ApiError; and the
// small helpers every method uses to build them.
#include <optional>

#include "errors/api_error.hpp"
#include "protocol/cbor.hpp"
#include "protocol/decode_error.hpp"
#include "util/result.hpp"

namespace vantor::engine::api {

using Outcome = Result<std::optional<protocol::cbor::Value>, ApiError>;

inline Outcome no_result() { return std::optional<protocol::cbor::Value>(); }
inline Outcome result(protocol::cbor::Value v) { return std::optional<protocol::cbor::Value>(std::move(v)); }

// 0x8004 "parameters do not match the schema"; the reader's own error is dropped.
inline ApiError from_decode(const protocol::DecodeError&) { return ApiError::invalid_params(PARAMS_SCHEMA_TEXT); }
inline ApiError not_found() { return ApiError{protocol::ErrorCode::NotFound, std::nullopt}; }
inline ApiError code_only(protocol::ErrorCode c) { return ApiError{c.number(), std::nullopt}; }

}  // namespace vantor::engine::api
