/*
 * Turns the outcome of a stopped device reset into words: a full sentence for people and, for
 * refusals, a fixed identifier for the desktop. The kind picks the wording, and detail or path is
 * filled in only for the kinds that use it. ResetError passes the question on to the refusal or
 * state error it wraps and otherwise answers from its own text.
 */
#include "engine/reset_error.hpp"

namespace vantor::reset {

// No default label, so a compiler that checks enum switches can point at a new kind left without a
// text. The return after the switch covers a value outside the enum.
std::string ResetRefusal::text() const {
  switch (kind) {
    case Kind::KeyStoreUnreachable:
      return "the key store cannot be reached (" + detail +
             "); nothing was changed. Start inside the user's session or unlock the key store, and try again";
    case Kind::ForeignStateDb:
      return path + " is not a brindlex database (" + detail + "); nothing was changed. Move the file away";
    case Kind::IdentityNotKeepable:
      // The detail completes the sentence, so it has to be a word such as "missing": "the identity
      // entry is missing, so the identity cannot be kept".
      return "the identity entry is " + detail +
             ", so the identity cannot be kept; nothing was changed. Run the full reset (without --keep-identity)";
    case Kind::KeyFileWithOsStore:
      return "the state directory holds a key file (keys.cbor) but the OS key store is selected; this is most "
             "likely a device that uses the key file. Nothing was changed. Name the store: --keystore file resets "
             "the key file device, --keystore os resets the OS store (and removes the key file)";
    case Kind::OsEntryWithoutStateDb:
      return "the OS key store holds an entry but the state directory has no state.db: this may be the wrong "
             "directory, and the OS entries are shared by every state directory of this user. Nothing was "
             "changed. Name the store with --keystore os to reset it anyway";
  }
  return {};
}

// These strings cannot be derived from the enumerators: IdentityNotKeepable, for one, gives
// "identityNotUsable". The views point at string literals and so stay valid after the refusal is
// gone.
std::string_view ResetRefusal::desktop_name() const {
  switch (kind) {
    case Kind::KeyStoreUnreachable: return "keyStoreUnreachable";
    case Kind::ForeignStateDb: return "foreignDatabase";
    case Kind::IdentityNotKeepable: return "identityNotUsable";
    case Kind::KeyFileWithOsStore: return "keyFileNextToOsStore";
    case Kind::OsEntryWithoutStateDb: return "osEntriesWithoutState";
  }
  return {};
}

}  // namespace vantor::reset

namespace vantor::state {

std::string ResetError::fmt() const {
  switch (kind_) {
    case Kind::Locked: return "another engine instance owns the state directory";
    case Kind::Failed: return text_;
    // The optional is filled only by the refused() factory; the test keeps an empty one from being
    // dereferenced.
    case Kind::Refused: return refusal_ ? refusal_->text() : std::string();
    case Kind::NotConfirmed: return "the reset was not confirmed for this device and form; nothing was changed";
    case Kind::Unfinished:
      return "the reset did not finish: " + text_ + "; the device refuses to start until the reset has been run again";
    case Kind::State: return state_ ? state_->fmt() : std::string();
    case Kind::SimulatedCrash: return "simulated crash";
  }
  return {};
}

}  // namespace vantor::state
