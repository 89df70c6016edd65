#pragma once
// A device's state directory on disk, its key store (the key file, or an OS store in
// memory) and a reader of state.db that classifies and plans from what is on disk.
#include <gtest/gtest.h>

#include <filesystem>

#include "crypto/seal.hpp"
#include "engine/reset.hpp"
#include "keyfile/keyfile.hpp"
#include "keystore/fake_platform.hpp"
#include "keystore/memory_store.hpp"
#include "state/temp_dir.hpp"
#include "util/encoding.hpp"

namespace vantor::reset::testing {

namespace fs = std::filesystem;
using vantor::testing::secret_of;
using vantor::testing::write_file;

inline const std::string STAGING = ".brindlex-00112233445566778899aabbccddeeff.part";

inline bool present(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

struct Device {
  explicit Device(StoreKind kind) : kind(kind), platform(std::make_shared<vantor::testing::FakePlatform>()) {
    dir = tmp.path / "state";
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms::owner_all);
  }

  // A device in use: both secrets, state.db with its sidecars, a backup, transfer files.
  void populate() {
    set_keys(secret_of(1), secret_of(2));
    for (const char* f : {"state.db", "state.db-wal", "state.db-shm", "state.db.bak-v2"}) write_file(dir / f, "x");
    fs::create_directory(dir / "incoming");
    fs::create_directory(dir / "outgoing");
    write_file(dir / "incoming" / STAGING, "part");
    write_file(dir / "incoming" / "photo.jpg", "received");
    write_file(dir / "outgoing" / "note", "n");
  }

  void set_keys(const keystore::Secret& identity, const keystore::Secret& state_key) {
    if (kind == StoreKind::file) {
      ASSERT_TRUE(keyfile::write_atomic(dir / "keys.cbor", keyfile::encode(identity, state_key)));
    } else {
      platform->values["identity"] = hex_encode(identity.reveal());
      platform->values["state-key"] = hex_encode(state_key.reveal());
    }
  }

  ResetOptions options(bool keep = false) const {
    ResetOptions o;
    o.state_dir = dir;
    o.key_store = kind;
    o.keep_identity = keep;
    o.key_store_timeout = std::chrono::seconds(5);
    auto p = platform;
    o.os_store_factory = [p] { return keystore_os::CredentialStorePtr(p); };
    return o;
  }
  static ResetConfirmation confirm(const ResetOptions& o) {
    return ResetConfirmation{o.state_dir, o.keep_identity, o.key_store, o.os_named, o.wipe_all};
  }

  // What the store holds now, read the way the engine would.
  std::optional<keystore::Secret> entry(keystore::Entry e) {
    keystore::KeyStorePtr s;
    if (kind == StoreKind::file) {
      s = std::make_shared<keyfile::FileKeyStore>(dir / "keys.cbor");
    } else {
      s = std::make_shared<keystore_os::OsKeyStore>(platform);
    }
    auto got = s->load(e);
    EXPECT_TRUE(got);
    return got ? std::move(*got) : std::nullopt;
  }

  // The state database's own reader; with `fake_db` state.db counts as valid and its
  // summary is `summary`, so a preview can be shown what a real database would hold.
  StateDbReader reader() const {
    StateDbReader r = state_db_reader();
    if (!fake_db) return r;
    r.inspect = [](const fs::path& d) -> Result<state::DbInspection, state::StateError> {
      const auto st = fs::symlink_status(d / "state.db");
      if (st.type() == fs::file_type::not_found) return state::DbInspection{DbState::Missing, {}};
      return state::DbInspection{DbState::Valid, {}};
    };
    auto s = summary;
    r.read_summary = [s](const fs::path&) { return s; };
    // Without a summary nothing else of the stand-in file can be read either.
    r.read_parts = [](const fs::path&) { return state::ReadableParts{}; };
    return r;
  }

  vantor::testing::TempDir tmp;
  fs::path dir;
  StoreKind kind;
  std::shared_ptr<vantor::testing::FakePlatform> platform;
  bool fake_db = false;
  std::optional<Summary> summary = Summary{};
};

}  // namespace vantor::reset::testing
