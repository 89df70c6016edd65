#pragma once
// The error of the engine's transfer and peer operations. Its display text goes to
// logs; what a client sees is decided by engine::api::api_error_of_engine_error.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "state/error.hpp"
#include "util/io_error.hpp"

namespace vantor::engine {

// Points inside the transfer code at which a test hook can stop an operation, in
// their numbered order.
enum class CrashPoint : std::uint8_t {
  BeforeOpen,
  AfterOpenSent,
  SourceChangedBeforeCommit,
  SourceChangedAfterCommit,
  MidChunk,
  BeforeAckPersistence,
  AfterAckPersistence,
  BeforeFin,
  PromotionStart,
  PromotionAfterRename,
  PromotionAfterCopy,
  PromotionAfterLink,
  PromotionAfterPlaceholder,
  PromotionBeforeCommit,
  RetentionAfterFileDelete,
};
// "BeforeOpen", ...; empty for a number outside the list.
std::string_view crash_point_name(CrashPoint p) noexcept;

class EngineError {
 public:
  enum class Kind : std::uint8_t {
    State,
    Io,
    Database,
    InjectedCrash,
    TransferNotFound,
    PeerNotFound,
    NotAllowed,
    SourceUnusable,
    RandomFailure,
  };

  static EngineError state(state::StateError e) { return EngineError(Kind::State, std::move(e)); }
  static EngineError io(IoError e) { return EngineError(Kind::Io, std::move(e)); }
  // Io of kind "other" with a fixed text ("transfer mutex poisoned", ...).
  static EngineError io_other(std::string_view text) { return io(IoError::with_message(IoKind::other, text)); }
  static EngineError database(state::DbError e) { return EngineError(Kind::Database, std::move(e)); }
  static EngineError injected_crash(CrashPoint p) { return EngineError(Kind::InjectedCrash, p); }
  static EngineError transfer_not_found() { return EngineError(Kind::TransferNotFound, std::monostate{}); }
  static EngineError peer_not_found() { return EngineError(Kind::PeerNotFound, std::monostate{}); }
  static EngineError not_allowed(std::string_view state_name) {
    return EngineError(Kind::NotAllowed, std::string(state_name));
  }
  static EngineError source_unusable(std::string_view text) {
    return EngineError(Kind::SourceUnusable, std::string(text));
  }
  static EngineError random_failure() { return EngineError(Kind::RandomFailure, std::monostate{}); }

  Kind kind() const noexcept { return kind_; }
  const state::StateError* state_error() const noexcept { return std::get_if<state::StateError>(&payload_); }
  const IoError* io_error() const noexcept { return std::get_if<IoError>(&payload_); }
  const state::DbError* db_error() const noexcept { return std::get_if<state::DbError>(&payload_); }
  CrashPoint crash_point() const noexcept;
  // The state name of NotAllowed or the text of SourceUnusable; empty otherwise.
  std::string_view text() const noexcept;

  // The display text, as logs show it.
  std::string fmt() const;

 private:
  using Payload = std::variant<std::monostate, state::StateError, IoError, state::DbError, CrashPoint, std::string>;
  EngineError(Kind k, Payload p) : kind_(k), payload_(std::move(p)) {}
  Kind kind_;
  Payload payload_;
};

}  // namespace vantor::engine
