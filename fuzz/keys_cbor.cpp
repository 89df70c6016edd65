// keys.cbor as any bytes on disk (a private file): the reader takes exactly the one
// 73-byte image, which is the canonical CBOR map {1: 1, 2: identity, 3: state key},
// and refuses everything else.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "keyfile/keyfile.hpp"
#include "protocol/cbor.hpp"

using namespace vantor;
namespace fs = std::filesystem;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The directory is made on the first call and kept for the process, so every input reuses the same
// path.
const fs::path& key_path() {
  static const fs::path path = [] {
    std::string t = (fs::temp_directory_path() / "fuzz-keys-cbor-XXXXXX").string();
    // mkdtemp replaces the X's inside t itself, so the path must be built from t after this call.
    check(::mkdtemp(t.data()) != nullptr);
    return fs::path(t) / "keys.cbor";
  }();
  return path;
}

// Judges the bytes without the keyfile code, so that the reader's verdict is tested against a
// second one. The sizes add up to 73: 1 for the map head, 2 for the version pair, and 35 for each
// key with its 2-byte head and 32 bytes.
bool is_canonical_keys_map(ByteView data) {
  auto v = protocol::cbor::decode(data, protocol::cbor::IPC_LIMITS);
  if (!v || !v->if_map() || v->if_map()->size() != 3) return false;
  const auto& m = *v->if_map();
  const std::uint64_t* version = m[0].value.if_unsigned();
  const Bytes* identity = m[1].value.if_bytes();
  const Bytes* state_key = m[2].value.if_bytes();
  // Comparing the re-encoded bytes rules out other spellings of the same map, such as 1 written as
  // 18 01.
  return m[0].key == 1 && m[1].key == 2 && m[2].key == 3 && version && *version == 1 && identity &&
         identity->size() == 32 && state_key && state_key->size() == 32 &&
         protocol::cbor::to_bytes(protocol::cbor::clone_value(*v)) == Bytes(data.begin(), data.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& path = key_path();
  ::unlink(path.c_str());
  // O_EXCL needs the unlink above, since the previous input's file has the same name.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  check(fd >= 0);
  check(::write(fd, data, size) == static_cast<ssize_t>(size));
  ::close(fd);

  auto keys = keyfile::read(path);
  if (!keys) {
    check(keys.error().code() == state::StateErrc::EntryMalformed);
    // A refusal is wrong only when the length and the content are both right.
    check(size != keyfile::IMAGE_LEN || !is_canonical_keys_map(ByteView(data, size)));
    return 0;
  }
  check(keys->has_value());  // the file is there
  const auto image = keyfile::encode((*keys)->identity, (*keys)->state_key);
  // The size test comes first, so memcmp runs only on an input of IMAGE_LEN bytes.
  check(size == keyfile::IMAGE_LEN && std::memcmp(image.reveal().data(), data, size) == 0);
  check(is_canonical_keys_map(ByteView(data, size)));
  return 0;
}
