#pragma once
// keys.cbor: both device secrets in one fixed 73-byte image (the canonical CBOR map
// {1: 1, 2: identity, 3: state key}), compared byte for byte against the template on
// read. The file is created 0600 and replaced atomically through keys.cbor.tmp; a
// file that is a link or readable by anyone else is refused.
#include <array>
#include <filesystem>
#include <functional>
#include <optional>

#include "keystore/key_store.hpp"

namespace vantor::keyfile {

constexpr std::size_t IMAGE_LEN = 73;
using Image = SecretArray<IMAGE_LEN>;

struct Keys {
  keystore::Secret identity;
  keystore::Secret state_key;
};

// None when the file does not exist; Io, KeyFileTooOpen or EntryMalformed otherwise.
Result<std::optional<Keys>, state::StateError> read(const std::filesystem::path& path);

Image encode(const keystore::Secret& identity, const keystore::Secret& state_key);

// Without before_rename: create, refusing (KeyStoreInconsistent) when the file exists.
// With it: replace; it is called just before the rename and answering true stops the
// write there ("simulated crash"), leaving keys.cbor.tmp complete.
using BeforeRename = std::function<bool()>;
Result<void, state::StateError> write_atomic(const std::filesystem::path& path, const Image& image,
                                             const BeforeRename& before_rename = {});

// Keeps the identity, writes the new state key. EntryMissing without a file.
Result<void, state::StateError> replace_state_key(const std::filesystem::path& path,
                                                  const keystore::Secret& state_key);

// The rename call keys.cbor's writes go through; tests put one in that behaves like a
// file system without rename flags. Returns the one it replaces.
using RenameAt2 = int (*)(int old_dir, const char* old_path, int new_dir, const char* new_path, unsigned flags);
RenameAt2 set_rename_for_tests(RenameAt2 fn) noexcept;

class FileKeyStore final : public keystore::KeyStore {
 public:
  explicit FileKeyStore(std::filesystem::path path) : path_(std::move(path)) {}
  Result<std::optional<keystore::Secret>, state::StateError> load(keystore::Entry e) override;
  Result<void, state::StateError> create_both(const keystore::Secret& identity,
                                              const keystore::Secret& state_key) override;
  // A key file holds both secrets or none: always KeyStoreInconsistent.
  Result<void, state::StateError> create_one(keystore::Entry e, const keystore::Secret& secret) override;
  Result<void, state::StateError> delete_all() override;
  Result<void, state::StateError> replace_state_key(const keystore::Secret& secret) override;
  bool is_os_store() const override { return false; }
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vantor::keyfile
