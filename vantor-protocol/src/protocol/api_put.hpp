#pragma once
// Appends one entry to a map under construction. Built in place rather than from a
// braced temporary: GCC 12 warns (wrongly) that the moved-from temporary's vector
// may be read uninitialised.
#include <cstdint>
#include <utility>

#include "protocol/cbor.hpp"

namespace vantor::protocol::api {

inline void put(cbor::Map& m, std::uint64_t key, cbor::Value&& v) {
  m.emplace_back();
  m.back().key = key;
  m.back().value = std::move(v);
}

}  // namespace vantor::protocol::api
