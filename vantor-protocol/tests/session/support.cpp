/*
 * Builds CBOR payloads for the tests and replaces the binary's global new and delete so that freed
 * heap blocks can be searched for a byte pattern. FreedPatternWatch stores the pattern in
 * file-level state and arms it; while armed, the delete operators below search each block before
 * releasing it. That state is shared by the whole process, so only one watch can be in use at a
 * time: a second would overwrite the pattern, and disarming either would stop both.
 */
#include "support.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "protocol/session_msg.hpp"
#include "util/encoding.hpp"

namespace vantor::protocol::session::test {

Bytes hex(std::string_view s) { return hex_decode(s).value(); }
std::string to_hex(ByteView b) { return hex_encode(b); }

// The value must hold a map, as the result of if_map() is dereferenced directly. All entries with
// the key are dropped and the new one goes to the end, so replacing key 1 in 1, 2, 3 gives the
// order 2, 3, 1.
void set_key(Value& map, std::uint64_t key, std::optional<Value> v) {
  cbor::Map& m = *map.if_map();
  std::erase_if(m, [&](const cbor::Entry& e) { return e.key == key; });
  if (v) m.push_back({key, std::move(*v)});
}

// The size is repeated in the header's declaration. A type added here also needs a case in
// valid_payload, which otherwise returns an empty map for it.
const std::uint8_t ALL_TYPES[20] = {1, 2, 3, 4, 5, 16, 32, 33, 34, 36, 37, 38, 39, 40, 48, 49, 50, 51, 64, 65};

namespace {

Value relay() { return M(KV{1, T("wss://relay.example")}, KV{2, Bn(24, 0x70)}); }

Value capability(bool critical, Value v) { return A(Bool(critical), std::move(v)); }

}  // namespace

// Keys written with put are present in both modes, those written with opt only for Keys::all:
// MSG_ERROR has keys 1 and 2 when only the required ones are asked for, and 1 to 3 otherwise.
Value valid_payload(std::uint8_t type, Keys keys) {
  const bool all = keys == Keys::all;
  Value m = M();
  auto put = [&](std::uint64_t k, Value v) { set_key(m, k, std::move(v)); };
  auto opt = [&](std::uint64_t k, Value v) {
    if (all) put(k, std::move(v));
  };
  switch (type) {
    case MSG_HELLO:
      put(1, U(1)); put(2, U(0)); put(3, T("laptop")); put(4, T("brindlex/0.1")); put(5, U(1));
      put(6, U(1765000000000)); put(7, A(U(1), U(2)));
      break;
    case MSG_CAPABILITIES:
      // The four entries cover a number, a flag, a text and a list as values.
      put(1, M(KV{1, capability(false, U(1048576))}, KV{2, capability(true, Bool(true))},
               KV{8, capability(false, T("x"))}, KV{9, capability(false, A(U(1), U(2)))}));
      break;
    case MSG_ERROR: put(1, U(2)); put(2, Bool(true)); opt(3, T("bad frame")); break;
    case MSG_PING: case MSG_PONG: case MSG_SECRETS_ACK: put(1, U(7)); break;
    case MSG_CLIPBOARD_ITEM: put(1, Bn(16, 1)); put(2, U(99)); put(3, Bn(32, 2)); put(4, T("clip")); break;
    case MSG_TRANSFER_OFFER:
      put(1, Bn(16, 1)); put(2, T("a.txt")); put(3, U(1000)); put(4, U(1)); put(5, Bn(32, 3));
      put(6, U(65536)); put(7, Bool(false)); opt(8, T("text/plain"));
      break;
    case MSG_TRANSFER_ACCEPT: put(1, Bn(16, 1)); put(2, U(1)); put(3, U(4096)); break;
    case MSG_TRANSFER_DATA: put(1, U(4096)); put(2, Bn(100, 5)); break;
    case MSG_TRANSFER_FIN: case MSG_TRANSFER_RESUME: case MSG_TRANSFER_PAUSE: put(1, Bn(16, 1)); break;
    case MSG_TRANSFER_CANCEL: put(1, Bn(16, 1)); put(2, U(205)); opt(3, T("cancelled")); break;
    case MSG_TRANSFER_STATUS: put(1, Bn(16, 1)); put(2, U(1)); put(3, U(12)); opt(4, U(77)); break;
    case MSG_PAIRING_PROOF: put(1, Bn(32, 6)); put(2, T("phone")); break;
    case MSG_SAS_REVEAL: put(1, Bn(32, 7)); break;
    case MSG_SAS_DECISION: put(1, Bool(true)); break;
    case PAIRING_SECRETS: put(1, Bn(32, 8)); opt(2, Bn(32, 9)); opt(3, relay()); opt(4, T("phone")); break;
    case SECRETS_UPDATE: put(1, U(3)); opt(2, Bn(32, 10)); opt(3, relay()); break;
    default: break;
  }
  return m;
}

// ---- freed-block watch: this test binary's global new/delete ----

namespace {

std::atomic<bool> armed{false};
std::atomic<bool> found{false};
// A fixed array, so that storing the pattern neither allocates nor leaves a heap copy that could
// match itself.
unsigned char pattern_buf[64];
std::size_t pattern_len = 0;

// Searches the block's whole usable size, which can exceed the size requested, and must do so
// before free. It works in place, since an allocation or delete in here would re-enter these
// operators.
void check_and_free(void* p) noexcept {
  if (p != nullptr && armed.load()) {
    const auto* b = static_cast<const unsigned char*>(p);
    const std::size_t n = malloc_usable_size(p);
    if (n >= pattern_len && std::search(b, b + n, pattern_buf, pattern_buf + pattern_len) != b + n) found = true;
  }
  std::free(p);
}

// malloc(0) may return null, which would look like a failure, so one byte is requested instead.
void* allocate(std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace

// Arming comes last, so a delete on another thread that sees armed also sees the full pattern.
// Patterns beyond 64 bytes are cut to their first 64.
FreedPatternWatch::FreedPatternWatch(ByteView pattern) {
  pattern_len = std::min(pattern.size(), sizeof pattern_buf);
  std::memcpy(pattern_buf, pattern.data(), pattern_len);
  found = false;
  armed = true;
}
// Covers scopes left without a call to disarm(); a second call changes nothing, and found keeps
// its value.
FreedPatternWatch::~FreedPatternWatch() { disarm(); }
void FreedPatternWatch::disarm() noexcept { armed = false; }
bool FreedPatternWatch::seen() const noexcept { return found; }

}  // namespace vantor::protocol::session::test

void* operator new(std::size_t n) { return vantor::protocol::session::test::allocate(n); }
void* operator new[](std::size_t n) { return vantor::protocol::session::test::allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void operator delete(void* p, const std::nothrow_t&) noexcept { vantor::protocol::session::test::check_and_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { vantor::protocol::session::test::check_and_free(p); }
void operator delete(void* p) noexcept { vantor::protocol::session::test::check_and_free(p); }
void operator delete[](void* p) noexcept { vantor::protocol::session::test::check_and_free(p); }
// The size is not needed, as check_and_free asks the allocator for it.
void operator delete(void* p, std::size_t) noexcept { vantor::protocol::session::test::check_and_free(p); }
void operator delete[](void* p, std::size_t) noexcept { vantor::protocol::session::test::check_and_free(p); }
