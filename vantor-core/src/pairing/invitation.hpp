#pragma once
// One invitation, shared by its pairing entry, its expiry timer, the relay slot task
// and every inviter session: what the sessions need to answer a joiner, and the
// admission state under the invitation's own mutex. Lock order: the pairing
// manager's mutex, then an invitation's; nothing here takes the manager's.
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "pairing/error.hpp"
#include "pairing/link.hpp"
#include "pairing/sqlite_store.hpp"
#include "rt/runtime.hpp"
#include "session/channel.hpp"

namespace vantor::engine::pairing_mgr {

constexpr auto PAIRING_CAPABILITY_TTL = std::chrono::seconds(180);
constexpr auto INVALID_PROOF_WINDOW = std::chrono::seconds(60);
constexpr std::size_t MAX_INVALID_PROOFS_PER_SOURCE = 3;
constexpr std::uint64_t MAX_CONCURRENT_PAIRING_ATTEMPTS = 4;

enum class InvitationStatus : std::uint8_t { open = 0, claimed = 1, cancelled = 2 };

// An IP address without its port: 4 or 16 bytes.
using SourceIp = std::vector<std::uint8_t>;

struct InvitationState {
  InvitationStatus status = InvitationStatus::open;
  std::uint64_t running_attempts = 0;
  std::map<SourceIp, std::deque<rt::Clock::time_point>> invalid_proofs;
};

struct Identity {
  noise::PrivateKey private_key;
  std::array<std::uint8_t, 32> public_key{};
};

struct Invitation {
  explicit Invitation(pairing::sqlite_store::SqlitePairingStore s) : store(std::move(s)) {}
  rt::Executor ex;  // where the sessions' change inboxes live
  session::channel::ChannelConfig settings;  // the display name is settings.name
  std::shared_ptr<const Identity> identity;
  SecretArray<16> cap;
  rt::Clock::time_point expires;
  pairing::sqlite_store::SqlitePairingStore store;
  SecretArray<32> pair_proof_key;

  // Every session of the invitation is woken on each change of `status`.
  std::shared_ptr<pairing::link::WakeInbox> subscribe();
  void cancel();
  bool is_open(rt::Clock::time_point now) const;
  bool is_open() const { return is_open(rt::Clock::now()); }
  InvitationStatus status() const;

  mutable std::mutex mutex;
  InvitationState state;  // under mutex
  std::vector<std::weak_ptr<pairing::link::WakeInbox>> subscribers;  // under mutex
  void notify_locked();
};

class AttemptGuard {
 public:
  AttemptGuard() = default;
  AttemptGuard(std::shared_ptr<Invitation> inv, bool armed) : inv_(std::move(inv)), armed_(armed) {}
  AttemptGuard(AttemptGuard&& o) noexcept : inv_(std::move(o.inv_)), armed_(std::exchange(o.armed_, false)) {}
  AttemptGuard& operator=(AttemptGuard&&) = delete;
  ~AttemptGuard() { release(); }
  void release();
  bool armed() const { return armed_; }

 private:
  std::shared_ptr<Invitation> inv_;
  bool armed_ = false;
};

struct Admission {
  AttemptGuard guard;
  std::shared_ptr<pairing::link::WakeInbox> changed;
  bool claimed_at_admission = false;
};

Result<Admission, pairing::PairingError> admit_attempt(const std::shared_ptr<Invitation>& inv,
                                                       const std::optional<SourceIp>& source, rt::Clock::time_point now);
Result<void, pairing::PairingError> claim_invitation(Invitation& inv, rt::Clock::time_point now);
void note_invalid_proof(Invitation& inv, const std::optional<SourceIp>& source, rt::Clock::time_point now);

}  // namespace vantor::engine::pairing_mgr
