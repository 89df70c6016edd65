/*
 * Reads JSON values from the page into typed requests and describes what was wrong when they do
 * not fit. Each reader checks the JSON type before it takes the value, so a mismatch comes back as
 * a ReadError and not as an exception of the JSON library. The enum readers share read_word, which
 * returns an index into a word table that is then cast to the enum. The two struct readers walk
 * the keys they are given, pass each value to a smaller reader through field, and stop at the
 * first error.
 */
#include "records/readers.hpp"

#include <array>
#include <limits>
#include <utility>

namespace brindlex::records {

// Names the found value for an error message. Numbers and booleans are quoted, as in "integer
// `7`", but strings, arrays and objects are named by type alone, so their contents do not end up
// in the message.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    // Unsigned and signed numbers are read separately because one type cannot hold both ranges: a
    // value above the int64 maximum would come out wrong through the signed branch.
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "a sequence";
    case Json::value_t::object: return "a map";
    default: return "a byte body";
  }
}

ReadError wrong_type(const Json& v, std::string_view expected) {
  return ReadError{"invalid type: " + describe(v) + ", expected " + std::string(expected)};
}

Read<bool> read_bool(const Json& v) {
  if (!v.is_boolean()) return vantor::unexpected(wrong_type(v, "a boolean"));
  return v.get<bool>();
}

namespace {
// A whole number of either integer kind (parsed text gives unsigned ones, values built
// in code may be signed); none for a negative one.
std::optional<std::uint64_t> non_negative(const Json& v) {
  // Must come first: is_number_integer is also true for unsigned values, and a large one read as
  // int64 could look negative and be rejected.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}
}  // namespace

Read<std::uint64_t> read_u64(const Json& v) {
  if (auto n = non_negative(v)) return *n;
  // An integer that gets here is negative, so its type is right and its value is not. Other types,
  // including a float such as 5.0, get the "invalid type" message below.
  if (v.is_number_integer()) return vantor::unexpected(ReadError{"invalid value: " + describe(v) + ", expected u64"});
  return vantor::unexpected(wrong_type(v, "u64"));
}

Read<std::uint32_t> read_u32(const Json& v) {
  auto n = non_negative(v);
  // The range is checked before the cast, which would otherwise wrap: 4294967296 would become 0.
  // Such a number and a negative one both end in "invalid value".
  if (n && *n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(*n);
  if (v.is_number_integer()) return vantor::unexpected(ReadError{"invalid value: " + describe(v) + ", expected u32"});
  return vantor::unexpected(wrong_type(v, "u32"));
}

Read<std::string> read_text(const Json& v) {
  if (!v.is_string()) return vantor::unexpected(wrong_type(v, "a string"));
  return v.get<std::string>();
}

namespace {

// Joins the words for a message: three give "`ask`, `auto` or `deny`", two give "`offer` or
// `notice`".
template <std::size_t N>
std::string expected_words(const std::array<const char*, N>& words) {
  std::string out;
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) out += (i + 1 == N) ? " or " : ", ";
    out += '`';
    out += words[i];
    out += '`';
  }
  return out;
}

// The index of the word; the string form or the one-key object form with a null value.
// `needs_value` names words that only the object form can carry (SizeLimit's "bytes").
template <std::size_t N>
Read<std::size_t> read_word(const Json& v, const std::array<const char*, N>& words, std::string_view what,
                            std::string_view needs_value = {}) {
  auto find = [&](const std::string& w) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < N; ++i) {
      if (w == words[i]) return i;
    }
    return std::nullopt;
  };
  auto unknown = [&](const std::string& w) {
    return ReadError{"unknown variant `" + w + "`, expected " + expected_words(words)};
  };
  if (v.is_string()) {
    const auto& w = v.get_ref<const std::string&>();
    auto i = find(w);
    if (!i) return vantor::unexpected(unknown(w));
    // A word that needs a value cannot stand alone: "bytes" as a plain string fails here, although
    // it is in the table.
    if (!needs_value.empty() && w == needs_value) {
      return vantor::unexpected(ReadError{"invalid type: unit variant, expected newtype variant"});
    }
    return *i;
  }
  if (v.is_object()) {
    // An empty object is refused here too, so begin() below points at an entry.
    if (v.size() != 1) {
      return vantor::unexpected(ReadError{"invalid value: a map of " + std::to_string(v.size()) +
                                          " entries, expected a map with a single key"});
    }
    const auto& w = v.begin().key();
    auto i = find(w);
    if (!i) return vantor::unexpected(unknown(w));
    if (!needs_value.empty() && w == needs_value) return *i;  // the caller reads the value
    // A word without a value accepts only null beside it: {"ask": null} reads like "ask", while
    // {"ask": 5} is an error.
    if (!v.begin().value().is_null()) return vantor::unexpected(wrong_type(v.begin().value(), "unit variant"));
    return *i;
  }
  return vantor::unexpected(wrong_type(v, std::string(what)));
}

// These tables serve both directions: the readers cast an index to the enum and to_text indexes by
// the enum. Their order must therefore be that of the enum values; "auto", for example, is
// AcceptMode value 1.
constexpr std::array<const char*, 2> DIRECTIONS{"incoming", "outgoing"};
constexpr std::array<const char*, 3> ACCEPT_MODES{"ask", "auto", "deny"};
constexpr std::array<const char*, 2> DISMISS_KINDS{"offer", "notice"};
constexpr std::array<const char*, 2> LIMITS{"unlimited", "bytes"};

// Reads key `k` of `obj` into `field` with `reader`; null leaves the field absent.
template <class T, class F>
std::optional<ReadError> field(const Json& value, std::optional<T>& out, F reader) {
  if (value.is_null()) return std::nullopt;
  auto got = reader(value);
  if (!got) return std::move(got.error());
  // Written only after the reader succeeded, so a failed read leaves the field as it was.
  out = std::move(*got);
  return std::nullopt;
}

}  // namespace

Read<TransferDirection> read_direction(const Json& v) {
  auto i = read_word(v, DIRECTIONS, "enum TransferDirection");
  if (!i) return vantor::unexpected(std::move(i.error()));
  return static_cast<TransferDirection>(*i);
}

Read<AcceptMode> read_accept_mode(const Json& v) {
  auto i = read_word(v, ACCEPT_MODES, "enum AcceptMode");
  if (!i) return vantor::unexpected(std::move(i.error()));
  return static_cast<AcceptMode>(*i);
}

Read<DismissKind> read_dismiss_kind(const Json& v) {
  auto i = read_word(v, DISMISS_KINDS, "enum DismissKind");
  if (!i) return vantor::unexpected(std::move(i.error()));
  return static_cast<DismissKind>(*i);
}

Read<SizeLimit> read_size_limit(const Json& v) {
  auto i = read_word(v, LIMITS, "enum SizeLimit", "bytes");
  if (!i) return vantor::unexpected(std::move(i.error()));
  // Index 0 is "unlimited", in either form, and gives a limit without a number.
  if (*i == 0) return SizeLimit{};
  // Only the object form can yield "bytes", so v is a one-entry object here. {"bytes": 1000} gives
  // a limit of 1000; {"bytes": null} fails in read_u64.
  auto n = read_u64(v.begin().value());
  if (!n) return vantor::unexpected(std::move(n.error()));
  return SizeLimit{*n};
}

// A key that is missing and a key set to null give the same result, an absent field, so an empty
// object reads as a change of nothing. One bad value fails the whole read and no partly filled
// change is returned.
Read<PolicyChange> read_policy_change(const Json& v) {
  if (!v.is_object()) return vantor::unexpected(wrong_type(v, "struct PolicyChange"));
  PolicyChange out;
  for (const auto& [key, value] : v.items()) {
    std::optional<ReadError> err;
    if (key == "acceptMode") err = field(value, out.accept_mode, read_accept_mode);
    else if (key == "clipSend") err = field(value, out.clip_send, read_bool);
    else if (key == "clipReceive") err = field(value, out.clip_receive, read_bool);
    else if (key == "maxFileSize") err = field(value, out.max_file_size, read_size_limit);
    else if (key == "maxIncompleteBytes") err = field(value, out.max_incomplete_bytes, read_size_limit);
    else if (key == "maxPendingTransfers") err = field(value, out.max_pending_transfers, read_u32);
    // Other keys: ignored, so that a newer page can add fields.
    if (err) return vantor::unexpected(std::move(*err));
  }
  return out;
}

// Works like read_policy_change but is strict about names: a key outside the list is an error even
// when its value is null.
Read<SettingsPatch> read_settings_patch(const Json& v) {
  if (!v.is_object()) return vantor::unexpected(wrong_type(v, "struct SettingsPatch"));
  SettingsPatch out;
  for (const auto& [key, value] : v.items()) {
    std::optional<ReadError> err;
    if (key == "clipboardSync") err = field(value, out.clipboard_sync, read_bool);
    else if (key == "maxClipboardSize") err = field(value, out.max_clipboard_size, read_u64);
    else if (key == "showSourceDevice") err = field(value, out.show_source_device, read_bool);
    else if (key == "deliverLatestOnReconnect") err = field(value, out.deliver_latest_on_reconnect, read_bool);
    else if (key == "minFreeSpaceMargin") err = field(value, out.min_free_space_margin, read_u64);
    else if (key == "incomingDir") err = field(value, out.incoming_dir, read_text);
    else {
      // The names are written out by hand, so a key added to the chain above must be added here as
      // well.
      return vantor::unexpected(ReadError{
          "unknown field `" + key +
          "`, expected one of `clipboardSync`, `maxClipboardSize`, `showSourceDevice`, "
          "`deliverLatestOnReconnect`, `minFreeSpaceMargin`, `incomingDir`"});
    }
    if (err) return vantor::unexpected(std::move(*err));
  }
  return out;
}

// Gives back the word that read_direction accepts. The value is used as an index directly, so it
// must be one the table covers; the pointer is to a string literal and stays valid.
const char* to_text(TransferDirection d) { return DIRECTIONS[static_cast<std::size_t>(d)]; }
const char* to_text(AcceptMode m) { return ACCEPT_MODES[static_cast<std::size_t>(m)]; }

}  // namespace brindlex::records
