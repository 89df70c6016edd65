#pragma once
// The one error of every message decoder: what broke, and under which key.
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "protocol/cbor.hpp"

namespace vantor::protocol {

struct DecodeError {
  enum class Kind : std::uint8_t {
    Cbor,
    UnknownMessageType,
    UnknownRelayMessageKind,
    NotAMap,
    MissingField,
    WrongType,
    OutOfRange,
    Length,
    UnknownEnum,
    Inconsistent,
  };

  Kind kind = Kind::NotAMap;
  cbor::CborError cbor = cbor::CborError::Truncated;  // Cbor
  std::uint8_t message_type = 0;                      // UnknownMessageType
  std::uint64_t relay_kind = 0;                       // UnknownRelayMessageKind
  // MissingField to UnknownEnum: the field's key in the map being read (the nested
  // key inside a nested map; the list's key for an item of a list).
  std::uint64_t key = 0;
  std::string_view rule;  // Inconsistent: a fixed rule text with static storage

  static DecodeError from_cbor(cbor::CborError e) noexcept { return make(Kind::Cbor, [&](auto& d) { d.cbor = e; }); }
  static DecodeError unknown_message_type(std::uint8_t t) noexcept {
    return make(Kind::UnknownMessageType, [&](auto& d) { d.message_type = t; });
  }
  static DecodeError unknown_relay_message_kind(std::uint64_t k) noexcept {
    return make(Kind::UnknownRelayMessageKind, [&](auto& d) { d.relay_kind = k; });
  }
  static DecodeError not_a_map() noexcept { return make(Kind::NotAMap, [](auto&) {}); }
  static DecodeError missing_field(std::uint64_t k) noexcept { return keyed(Kind::MissingField, k); }
  static DecodeError wrong_type(std::uint64_t k) noexcept { return keyed(Kind::WrongType, k); }
  static DecodeError out_of_range(std::uint64_t k) noexcept { return keyed(Kind::OutOfRange, k); }
  static DecodeError length(std::uint64_t k) noexcept { return keyed(Kind::Length, k); }
  static DecodeError unknown_enum(std::uint64_t k) noexcept { return keyed(Kind::UnknownEnum, k); }
  static DecodeError inconsistent(std::string_view rule_text) noexcept {
    return make(Kind::Inconsistent, [&](auto& d) { d.rule = rule_text; });
  }

  friend bool operator==(const DecodeError&, const DecodeError&) = default;

 private:
  template <class F>
  static DecodeError make(Kind k, F&& fill) noexcept {
    DecodeError d;
    d.kind = k;
    fill(d);
    return d;
  }
  static DecodeError keyed(Kind k, std::uint64_t key) noexcept {
    return make(k, [&](auto& d) { d.key = key; });
  }
};

// The display text, e.g. "field 3 violates its length constraint".
std::string to_text(const DecodeError& e);
std::ostream& operator<<(std::ostream& os, const DecodeError& e);

}  // namespace vantor::protocol
