#pragma once
// The reader for JSON that comes from the page. Stricter than the library's own parse: a
// key given twice in one object is refused at any depth (the library keeps the last one,
// so a patch could say two things at once), and nesting is bounded. Objects keep the
// order in which their keys arrived.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace brindlex::records {

using Json = nlohmann::ordered_json;

constexpr std::size_t MAX_DEPTH = 64;

struct ParseError {
  std::string text;  // what was wrong and where (byte offset); never the input itself
};

vantor::Result<Json, ParseError> parse_strict(std::string_view text);

}  // namespace brindlex::records
