/*
 * Keeps credentials in a map keyed by user name, behind the CredentialStore interface. Read, write
 * and remove take the same mutex, record their entry in seen, and only then look at their error
 * switch, so a refused call is still recorded and leaves the map as it was. Tests set the public
 * fields directly, without the lock.
 */
#pragma once
// A platform credential store in memory, with switches for its failures.
#include <condition_variable>
#include <map>
#include <mutex>

#include "keystore_os/os_store.hpp"

namespace vantor::testing {

class FakePlatform final : public keystore_os::CredentialStore {
 public:
  using PE = keystore_os::PlatformError;

  Result<std::optional<SecretBytes>, PE> read(const keystore_os::CredentialEntry& e) override {
    std::lock_guard lk(mu);
    seen.push_back(e);
    if (read_error) return unexpected(*read_error);
    auto it = values.find(e.user);
    if (it == values.end()) return std::optional<SecretBytes>();
    return std::optional<SecretBytes>(SecretBytes(as_bytes(it->second)));
  }
  Result<void, PE> write(const keystore_os::CredentialEntry& e, std::string_view value) override {
    std::lock_guard lk(mu);
    seen.push_back(e);
    // With write_error_user unset, write_error fails every write; set to "state-key", it lets a
    // write for "identity" through.
    if (write_error && (!write_error_user || *write_error_user == e.user)) return unexpected(*write_error);
    values[e.user] = std::string(value);
    return {};
  }
  Result<void, PE> remove(const keystore_os::CredentialEntry& e) override {
    std::lock_guard lk(mu);
    seen.push_back(e);
    if (remove_error && (!remove_error_user || *remove_error_user == e.user)) return unexpected(*remove_error);
    values.erase(e.user);
    return {};
  }

  std::mutex mu;
  std::map<std::string, std::string> values;  // by user name
  std::vector<keystore_os::CredentialEntry> seen;
  std::optional<PE> read_error, write_error, remove_error;
  std::optional<std::string> write_error_user, remove_error_user;
};

}  // namespace vantor::testing
