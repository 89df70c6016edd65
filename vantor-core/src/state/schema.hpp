#pragma once
// The schema of state.db, version 3. Every table is STRICT. Columns that later
// versions added sit at the end of their table, where the migrations put them too, so a
// migrated database and a new one have the same column order.
#include <cstdint>
#include <string_view>

namespace vantor::state {

constexpr std::int64_t SCHEMA_VERSION = 3;

// Created in one batch, in this order.
constexpr std::string_view SCHEMA_V3 = R"sql(
CREATE TABLE meta (
  key TEXT PRIMARY KEY,
  value ANY NOT NULL
) STRICT;
CREATE TABLE relays (
  id INTEGER PRIMARY KEY,
  url TEXT NOT NULL UNIQUE,
  access_token_enc BLOB NOT NULL,
  shared INTEGER NOT NULL DEFAULT 0 CHECK (shared IN (0, 1)),
  added_at INTEGER NOT NULL,
  provisioned INTEGER NOT NULL DEFAULT 0 CHECK (provisioned IN (0, 1) AND (provisioned = 0 OR shared = 0)),
  token_expires_at INTEGER
) STRICT;
CREATE UNIQUE INDEX one_shared_relay ON relays(shared) WHERE shared = 1;
CREATE TABLE peers (
  peer_id TEXT PRIMARY KEY CHECK (length(peer_id) = 32),
  static_public BLOB NOT NULL UNIQUE CHECK (length(static_public) = 32),
  display_name TEXT NOT NULL,
  alias TEXT,
  status TEXT NOT NULL CHECK (status IN ('trusted', 'revoked', 'needs_repair')),
  paired_at INTEGER NOT NULL,
  revoked_at INTEGER,
  last_seen_at INTEGER,
  discovery_secret_enc BLOB,
  relay_rendezvous_key_enc BLOB,
  supplied_relay_url TEXT,
  supplied_relay_token_enc BLOB,
  accept_mode TEXT NOT NULL DEFAULT 'ask' CHECK (accept_mode IN ('ask', 'auto', 'deny')),
  max_file_size INTEGER,
  max_incomplete_bytes INTEGER,
  max_pending_transfers INTEGER NOT NULL DEFAULT 8,
  clip_send INTEGER NOT NULL DEFAULT 1 CHECK (clip_send IN (0, 1)),
  clip_receive INTEGER NOT NULL DEFAULT 0 CHECK (clip_receive IN (0, 1)),
  secrets_update_acked INTEGER NOT NULL DEFAULT 0,
  peer_update_applied INTEGER NOT NULL DEFAULT 0,
  platform INTEGER CHECK (platform IS NULL OR platform BETWEEN 0 AND 255)
) STRICT;
CREATE TABLE used_pairing_codes (
  cap_hash BLOB PRIMARY KEY CHECK (length(cap_hash) = 32),
  expires_at INTEGER NOT NULL
) STRICT;
CREATE TABLE peer_addresses (
  peer_id TEXT NOT NULL REFERENCES peers(peer_id) ON DELETE CASCADE,
  address TEXT NOT NULL,
  source TEXT NOT NULL CHECK (source IN ('pairing', 'mdns', 'observed')),
  last_success_at INTEGER,
  PRIMARY KEY (peer_id, address)
) STRICT;
CREATE TABLE incoming_transfers (
  peer_id TEXT NOT NULL REFERENCES peers(peer_id),
  transfer_id BLOB NOT NULL CHECK (length(transfer_id) = 16),
  file_name TEXT NOT NULL,
  file_size INTEGER NOT NULL CHECK (file_size >= 0),
  hash_alg INTEGER NOT NULL,
  expected_hash BLOB NOT NULL,
  chunk_size INTEGER NOT NULL,
  mime_type TEXT,
  part_id BLOB NOT NULL UNIQUE CHECK (length(part_id) = 16),
  destination_dir TEXT,
  part_path TEXT,
  final_path TEXT,
  received_offset INTEGER NOT NULL DEFAULT 0 CHECK (received_offset BETWEEN 0 AND file_size),
  state TEXT NOT NULL CHECK (state IN ('pending_accept', 'receiving', 'paused', 'verifying', 'completed', 'cancelled', 'failed')),
  sender_paused INTEGER NOT NULL DEFAULT 0 CHECK (sender_paused IN (0, 1)),
  receiver_paused INTEGER NOT NULL DEFAULT 0 CHECK (receiver_paused IN (0, 1)),
  receiver_pause_reason TEXT CHECK (receiver_pause_reason IN ('user', 'space')) CHECK ((receiver_paused = 0) = (receiver_pause_reason IS NULL)),
  reason_code INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  last_activity_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  PRIMARY KEY (peer_id, transfer_id)
) STRICT;
CREATE TABLE outgoing_transfers (
  transfer_id BLOB PRIMARY KEY CHECK (length(transfer_id) = 16),
  peer_id TEXT NOT NULL REFERENCES peers(peer_id),
  source_path TEXT NOT NULL,
  file_name TEXT NOT NULL,
  file_size INTEGER NOT NULL CHECK (file_size >= 0),
  source_mtime_ns INTEGER NOT NULL,
  hash_alg INTEGER NOT NULL,
  file_hash BLOB,
  chunk_size INTEGER NOT NULL,
  acked_offset INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL CHECK (state IN ('hashing', 'queued', 'offered', 'pending_accept', 'sending', 'paused', 'awaiting_verify', 'completed', 'cancelled', 'failed')),
  sender_paused INTEGER NOT NULL DEFAULT 0 CHECK (sender_paused IN (0, 1)),
  receiver_paused INTEGER NOT NULL DEFAULT 0 CHECK (receiver_paused IN (0, 1)),
  reason_code INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  last_activity_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL
) STRICT;
CREATE INDEX incoming_by_state ON incoming_transfers(state, expires_at);
CREATE INDEX outgoing_by_state ON outgoing_transfers(state, expires_at);
)sql";

// Indexes for the per-peer scheduling and admission queries, for the listing order,
// and for the folders the start-up sweep searches (holding only the rows that name
// one). They change no table and no stored value, so the schema version stays; every
// database gets them when the engine opens it, whatever version created it.
constexpr std::string_view QUERY_INDEXES = R"sql(
CREATE INDEX IF NOT EXISTS outgoing_by_peer ON outgoing_transfers(peer_id, state, sender_paused, created_at, transfer_id);
CREATE INDEX IF NOT EXISTS incoming_by_peer ON incoming_transfers(peer_id, state);
CREATE INDEX IF NOT EXISTS incoming_by_listing ON incoming_transfers(max(created_at, 0), transfer_id, peer_id);
CREATE INDEX IF NOT EXISTS outgoing_by_listing ON outgoing_transfers(max(created_at, 0), transfer_id, peer_id);
CREATE INDEX IF NOT EXISTS incoming_staging_places ON incoming_transfers(destination_dir, part_path)
  WHERE destination_dir IS NOT NULL OR part_path IS NOT NULL;
)sql";

struct MigrationStep {
  std::int64_t target;
  std::string_view sql;
};

// Applied in this order, each only to a database below its target.
constexpr MigrationStep MIGRATIONS[] = {
    {2, "ALTER TABLE peers ADD COLUMN platform INTEGER CHECK (platform IS NULL OR platform BETWEEN 0 AND 255);"},
    {3,
     "ALTER TABLE relays ADD COLUMN provisioned INTEGER NOT NULL DEFAULT 0 CHECK (provisioned IN (0, 1) AND "
     "(provisioned = 0 OR shared = 0));\n"
     "ALTER TABLE relays ADD COLUMN token_expires_at INTEGER;"},
};

}  // namespace vantor::state
