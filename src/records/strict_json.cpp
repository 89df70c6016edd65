/*
 * Parses text into a `Json` value by handling the library's parse events itself. `parse_strict`
 * runs the parser over a `StrictSax`, which keeps one `Frame` for each open object or array; a
 * finished value goes through `put` into the innermost frame, or becomes the root when none is
 * open. A handler that returns false stops the parse, and `error_` then carries the reason.
 */
#include "records/strict_json.hpp"

#include <set>
#include <vector>

namespace brindlex::records {
namespace {

// Builds the value itself so that it sees every key before it is stored.
class StrictSax {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(string_t& k) {
    auto& frame = stack_.back();
    if (!frame.keys.insert(k).second) return fail("duplicate key \"" + k + "\"");
    frame.pending_key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }

  // The library's message quotes the input around the fault; the input may hold a
  // secret (a relay token), so only the position is kept.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    if (error_.empty()) error_ = "not valid JSON at byte " + std::to_string(position);
    return false;
  }

  Json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Json value;
    std::set<std::string> keys;
    std::string pending_key;
  };

  bool put(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    auto& frame = stack_.back();
    // In an object, `key` has always run just before the value arrives, so `pending_key` belongs
    // to this value.
    if (frame.value.is_object()) {
      frame.value.emplace(std::move(frame.pending_key), std::move(v));
    } else {
      frame.value.push_back(std::move(v));
    }
    return true;
  }
  bool open(Json empty) {
    // The check comes before the push: the 64th open container is accepted and the 65th refused,
    // even if it is empty.
    if (stack_.size() >= MAX_DEPTH) return fail("nested deeper than " + std::to_string(MAX_DEPTH) + " levels");
    stack_.push_back(Frame{std::move(empty), {}, {}});
    return true;
  }
  bool close() {
    Json done = std::move(stack_.back().value);
    // The frame must go before `put` runs, so that the finished container lands in its parent and
    // not in itself.
    stack_.pop_back();
    return put(std::move(done));
  }
  bool fail(std::string why) {
    error_ = std::move(why);
    return false;
  }

  std::vector<Frame> stack_;
  Json root_;
  std::string error_;
};

}  // namespace

vantor::Result<Json, ParseError> parse_strict(std::string_view text) {
  StrictSax sax;
  bool ok = false;
  try {
    // The last two arguments make anything but whitespace after the value an error and keep
    // comments refused.
    ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true, false);
  } catch (const Json::exception&) {
    return vantor::unexpected(ParseError{"not valid JSON"});
  }
  if (!ok) return vantor::unexpected(ParseError{sax.error().empty() ? "not JSON" : sax.error()});
  return sax.take();
}

}  // namespace brindlex::records
