#pragma once
// Shared by the engine API codec tests: values as they arrive off the wire.
#include <gtest/gtest.h>

#include "../messages/build_value.hpp"

namespace vantor::protocol::test {

// Through canonical bytes and back, as a receiver sees the value.
inline cbor::Value wire(const cbor::Value& v) { return cbor::decode(enc(v), cbor::IPC_LIMITS).value(); }
inline cbor::Value wire(const cbor::Map& m) {
  cbor::Map copy;
  for (const cbor::Entry& e : m) copy.push_back({e.key, cbor::clone_value(e.value)});
  return wire(cbor::Value::from_map(std::move(copy)));
}
inline cbor::Map map_of(cbor::Value v) { return std::move(*v.if_map()); }

template <class R>
void expect_error(const R& got, DecodeError want) {
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), want) << "got " << got.error() << ", want " << want;
}

}  // namespace vantor::protocol::test
