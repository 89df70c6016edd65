#pragma once
// The error codes of the Noise wrapper. Codes 6, 7 and 9 are also what the
// local-state crypto helpers (sealing, length prefixes, keyed BLAKE2s) report.
#include <cstdint>
#include <string_view>

namespace vantor::noise {

enum class NoiseError : std::uint8_t {
  Setup = 1,              // the protocol name, the keys or the construction were refused
  HandshakeFailed = 2,    // a handshake message was refused, or the finished handshake is unusable
  OutOfTurn = 3,          // a handshake message out of turn or after the last one
  UnexpectedPayload = 4,  // a payload where the pattern allows none
  Unfinished = 5,         // transport requested before the last handshake message
  CipherFailed = 6,       // sealing or opening failed, bad length, or nonce exhausted
  TooLarge = 7,           // a message, plaintext or frame over its limit
  Poisoned = 8,           // the state already failed earlier
  InvalidKeyLength = 9,   // a key of a length the primitive does not take
};

constexpr std::string_view to_text(NoiseError e) {
  switch (e) {
    case NoiseError::Setup: return "noise setup failed";
    case NoiseError::HandshakeFailed: return "handshake failed";
    case NoiseError::OutOfTurn: return "handshake message out of turn";
    case NoiseError::UnexpectedPayload: return "unexpected handshake payload";
    case NoiseError::Unfinished: return "handshake not finished";
    case NoiseError::CipherFailed: return "decryption failed";
    case NoiseError::TooLarge: return "message too large";
    case NoiseError::Poisoned: return "noise state poisoned";
    case NoiseError::InvalidKeyLength: return "invalid key length";
  }
  return "unknown noise error";
}

constexpr std::uint8_t code(NoiseError e) { return static_cast<std::uint8_t>(e); }

}  // namespace vantor::noise
