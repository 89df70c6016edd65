#pragma once
// Reading and changing paired peers outside pairing and live sessions: listing, policy,
// alias and revocation. Rows are created by the pairing store; sessions mark them
// through the session store.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "state/open.hpp"
#include "store/common.hpp"

namespace vantor::store {

enum class PeerStatus : std::uint8_t { trusted, revoked, needs_repair };
enum class AcceptMode : std::uint8_t { ask, auto_accept, deny };

std::string_view status_text(PeerStatus s);
std::string_view accept_mode_text(AcceptMode m);
// Exact, case-sensitive; none for any other text.
std::optional<PeerStatus> parse_status(std::string_view s);

constexpr std::string_view PEER_COLUMNS =
    "peer_id, static_public, display_name, alias, status, paired_at, last_seen_at, accept_mode, max_file_size, "
    "max_incomplete_bytes, max_pending_transfers, clip_send, clip_receive, platform";

struct PeerRow {
  std::string peer_id;
  std::array<std::uint8_t, 32> static_public{};
  std::string display_name;
  std::optional<std::string> alias;
  PeerStatus status = PeerStatus::trusted;
  std::int64_t paired_at = 0;
  std::optional<std::int64_t> last_seen_at;
  AcceptMode accept_mode = AcceptMode::ask;
  std::optional<std::uint64_t> max_file_size;         // none: unlimited
  std::optional<std::uint64_t> max_incomplete_bytes;  // none: unlimited
  std::uint32_t max_pending_transfers = 8;
  bool clip_send = true;
  bool clip_receive = false;
  std::optional<std::uint8_t> platform;  // 0..7; none when no hello was seen
};

// A limit change; a member left out of PeerPolicyChange leaves its column.
struct ByteLimit {
  std::optional<std::uint64_t> bytes;  // none: unlimited
};

struct PeerPolicyChange {
  std::optional<AcceptMode> accept_mode;
  std::optional<ByteLimit> max_file_size;
  std::optional<ByteLimit> max_incomplete_bytes;
  std::optional<std::uint32_t> max_pending_transfers;
  std::optional<bool> clip_send;
  std::optional<bool> clip_receive;
};

// One row of PEER_COLUMNS, read by position.
DbResult<PeerRow> decode_peer_row(const Statement& st);

DbResult<std::optional<PeerRow>> get_peer(Connection& c, std::string_view peer_id);
DbResult<std::vector<PeerRow>> list_peers(Connection& c);
DbResult<std::vector<std::string>> trusted_peer_ids(Connection& c);
// Secrets that do not open to 32 bytes are left out.
DbResult<std::vector<std::pair<std::string, SecretKey32>>> trusted_discovery_secrets(state::OpenedDb& db);
// False when no row has the id. All members change or none.
DbResult<bool> set_peer_policy(Connection& c, std::string_view peer_id, const PeerPolicyChange& change);
DbResult<bool> set_peer_alias(Connection& c, std::string_view peer_id, const std::optional<std::string>& alias);
// The device's new own discovery secret when this call revoked the peer; none when no
// row with the id has a status other than revoked.
DbResult<std::optional<SecretKey32>> revoke_peer(state::OpenedDb& db, std::string_view peer_id, std::int64_t revoked_at);

}  // namespace vantor::store
