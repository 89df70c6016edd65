#pragma once
// The one code space for errors that cross a boundary: peer protocol, IPC and engine
// API. Relay control messages have their own, smaller code space.
#include <cstdint>
#include <iosfwd>
#include <string_view>

namespace vantor::protocol {

class ErrorCode {
 public:
  enum Code : std::uint16_t {
    None = 0,  // no known code: what a received number outside the table reads as
    ProtocolVersion = 1,
    ProtocolViolation = 2,
    UnknownMessage = 3,
    UnsupportedCritical = 4,
    FrameTooLarge = 5,
    LimitExceeded = 6,
    Timeout = 7,
    DuplicateSession = 8,
    AuthFailed = 100,
    PeerNotTrusted = 101,
    PairingExpired = 110,
    PairingConsumed = 111,
    PairingProofInvalid = 112,
    PairingCommitMismatch = 113,
    SasRejected = 114,
    TransferNotFound = 200,
    TransferConflict = 201,
    TransferOffsetInvalid = 202,
    TransferHashMismatch = 203,
    SourceChanged = 204,
    Cancelled = 205,
    TransferExpired = 206,
    StreamSuperseded = 207,
    InsufficientSpace = 300,
    QuotaExceeded = 301,
    StorageFailure = 302,
    PolicyDenied = 303,
    StateLocked = 0x8000,
    EngineUnavailable = 0x8001,
    IpcVersion = 0x8002,
    IpcUnknownMethod = 0x8003,
    IpcInvalidParams = 0x8004,
    NotFound = 0x8005,
    StateVersion = 0x8006,
    ConfigInvalid = 0x8007,
  };

  constexpr ErrorCode() noexcept = default;
  constexpr ErrorCode(Code c) noexcept : c_(c) {}

  // The code numbered n, or None for any number outside the table (tested on all
  // 32 bits: 65537 is not code 1).
  static ErrorCode from_u16(std::uint32_t n) noexcept;
  // Whether a cancel or error with this raw number ends an incoming transfer: every
  // number does except 200 and 301, unknown numbers included.
  static bool ends_transfer(std::uint32_t raw) noexcept;

  constexpr Code code() const noexcept { return c_; }
  constexpr std::uint16_t number() const noexcept { return c_; }
  constexpr bool is_none() const noexcept { return c_ == None; }
  // The upper-case wire name ("E_STORAGE_FAILURE"); empty for None, which has none.
  std::string_view name() const noexcept;
  // The camel-case debug form ("StorageFailure"); "None" for None.
  std::string_view debug_name() const noexcept;

  friend constexpr bool operator==(ErrorCode a, ErrorCode b) noexcept = default;

 private:
  Code c_ = None;
};

// Writes the debug form, without the number.
std::ostream& operator<<(std::ostream& os, ErrorCode c);

}  // namespace vantor::protocol
