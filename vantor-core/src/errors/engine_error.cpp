/*
 * Gives EngineError its payload accessors and its log text. The private constructor leaves
 * construction to the factories, which fix the payload type for each kind, and fmt depends on that
 * pairing when it dereferences the typed pointers. The accessors themselves look only at the
 * payload, not at the kind.
 */
#include "errors/engine_error.hpp"

#include <array>

namespace vantor::engine {

namespace {

// Indexed by the CrashPoint number, so the order must match the enum: 4 is "MidChunk", and 15 is
// past the end and gives an empty name.
constexpr std::array<std::string_view, 15> CRASH_POINT_NAMES = {
    "BeforeOpen",
    "AfterOpenSent",
    "SourceChangedBeforeCommit",
    "SourceChangedAfterCommit",
    "MidChunk",
    "BeforeAckPersistence",
    "AfterAckPersistence",
    "BeforeFin",
    "PromotionStart",
    "PromotionAfterRename",
    "PromotionAfterCopy",
    "PromotionAfterLink",
    "PromotionAfterPlaceholder",
    "PromotionBeforeCommit",
    "RetentionAfterFileDelete",
};

}  // namespace

std::string_view crash_point_name(CrashPoint p) noexcept {
  const auto i = static_cast<std::size_t>(p);
  return i < CRASH_POINT_NAMES.size() ? CRASH_POINT_NAMES[i] : std::string_view();
}

CrashPoint EngineError::crash_point() const noexcept {
  const CrashPoint* p = std::get_if<CrashPoint>(&payload_);
  // BeforeOpen is also the answer when there is no crash point, so check kind() first.
  return p ? *p : CrashPoint::BeforeOpen;
}

std::string_view EngineError::text() const noexcept {
  const std::string* t = std::get_if<std::string>(&payload_);
  // The view points into this error's payload and must not outlive it.
  return t ? std::string_view(*t) : std::string_view();
}

std::string EngineError::fmt() const {
  switch (kind_) {
    case Kind::State: return state_error()->fmt();
    case Kind::Io: return "I/O error: " + io_error()->text();
    case Kind::Database: return "database error: " + db_error()->text();
    case Kind::InjectedCrash: return "injected crash at " + std::string(crash_point_name(crash_point()));
    case Kind::TransferNotFound: return "transfer not found";
    case Kind::PeerNotFound: return "peer not found or not trusted";
    case Kind::NotAllowed: return "operation not allowed in state " + std::string(text());
    case Kind::SourceUnusable: return "source file is unusable: " + std::string(text());
    case Kind::RandomFailure: return "random number generator failure";
  }
  return {};
}

}  // namespace vantor::engine
