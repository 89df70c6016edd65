#pragma once
// The refusals and errors of a device reset. Every refusal, and every error raised
// before the first change, says that nothing was changed; an error after it says how
// to finish the reset.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "state/error.hpp"

namespace vantor::reset {

struct ResetRefusal {
  enum class Kind : std::uint8_t {
    KeyStoreUnreachable,   // detail
    ForeignStateDb,        // path, reason (in detail)
    IdentityNotKeepable,   // why: "missing", "malformed", "not readable" (in detail)
    KeyFileWithOsStore,
    OsEntryWithoutStateDb,
  };
  Kind kind = Kind::KeyStoreUnreachable;
  std::string detail;
  std::string path;

  static ResetRefusal key_store_unreachable(std::string detail) { return {Kind::KeyStoreUnreachable, std::move(detail), {}}; }
  static ResetRefusal foreign_state_db(std::string path, std::string reason) {
    return {Kind::ForeignStateDb, std::move(reason), std::move(path)};
  }
  static ResetRefusal identity_not_keepable(std::string why) { return {Kind::IdentityNotKeepable, std::move(why), {}}; }

  std::string text() const;
  // The name the desktop shows: "keyStoreUnreachable", "foreignDatabase", ...
  std::string_view desktop_name() const;
  bool operator==(const ResetRefusal&) const = default;
};

}  // namespace vantor::reset

namespace vantor::state {

class ResetError {
 public:
  enum class Kind : std::uint8_t { Locked, Failed, Refused, NotConfirmed, Unfinished, State, SimulatedCrash };

  static ResetError locked() { return ResetError(Kind::Locked); }
  static ResetError failed(std::string text) { return ResetError(Kind::Failed, std::move(text)); }
  static ResetError refused(reset::ResetRefusal r) {
    ResetError e(Kind::Refused);
    e.refusal_ = std::move(r);
    return e;
  }
  static ResetError not_confirmed() { return ResetError(Kind::NotConfirmed); }
  static ResetError unfinished(std::string detail) { return ResetError(Kind::Unfinished, std::move(detail)); }
  static ResetError state(StateError e) {
    ResetError r(Kind::State);
    r.state_.emplace(std::move(e));
    return r;
  }
  static ResetError simulated_crash() { return ResetError(Kind::SimulatedCrash); }

  Kind kind() const noexcept { return kind_; }
  const std::optional<reset::ResetRefusal>& refusal() const noexcept { return refusal_; }
  const std::optional<StateError>& state_error() const noexcept { return state_; }
  // The detail of Unfinished, the text of Failed.
  const std::string& detail() const noexcept { return text_; }

  std::string fmt() const;

 private:
  explicit ResetError(Kind k, std::string text = {}) : kind_(k), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::optional<reset::ResetRefusal> refusal_;
  std::optional<StateError> state_;
};

}  // namespace vantor::state
