/*
 * Each typed reader pairs a key with a conversion function and passes both to required or
 * optional. Those refuse a byte body, look the key up through find, run the conversion and wrap a
 * failure through refuse. The outcome is either the converted value or a JSON string ready to be
 * the command's rejection, so a caller can hand the error on unchanged.
 */
#include "commands/args.hpp"

namespace brindlex::commands {

using records::ReadError;

// The pointer leads into the payload itself, so it is valid only while that payload lives
// unchanged. A payload that is not an object gives null, the same as a missing key.
const Json* Args::find(std::string_view key) const {
  if (!payload_.is_object()) return nullptr;
  auto it = payload_.find(std::string(key));
  return it == payload_.end() ? nullptr : &*it;
}

// For command c and key k with reason r the text is: invalid args `k` for command `c`: r.
Json Args::refuse(std::string_view key, const std::string& reason) const {
  return Json("invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " + reason);
}

// The value type comes from the conversion's own result, so read must return a result with a
// value_type and an error that has a reason.
template <class F>
auto Args::required(std::string_view key, F read) const
    -> Arg<typename std::invoke_result_t<F, const Json&>::value_type> {
  // This must come before find, which would report a byte body as a missing key.
  if (payload_.is_binary()) {
    return vantor::unexpected(refuse(key, "command " + std::string(command_) + " key " + std::string(key) +
                                              ": a byte body came where a value was expected"));
  }
  const Json* v = find(key);
  if (!v) {
    return vantor::unexpected(
        refuse(key, "command " + std::string(command_) + " missing required key " + std::string(key)));
  }
  // A null counts as present here: it goes to the conversion, which decides, whereas optional
  // stops at null.
  auto got = read(*v);
  if (!got) return vantor::unexpected(refuse(key, got.error().reason));
  return std::move(*got);
}

template <class F>
auto Args::optional(std::string_view key, F read) const
    -> Arg<std::optional<typename std::invoke_result_t<F, const Json&>::value_type>> {
  using T = typename std::invoke_result_t<F, const Json&>::value_type;
  // Without this test a byte body would pass as an argument left out, and the command would run on
  // its default.
  if (payload_.is_binary()) {
    return vantor::unexpected(refuse(key, "command " + std::string(command_) + " key " + std::string(key) +
                                              ": a byte body came where a value was expected"));
  }
  const Json* v = find(key);
  // Absent and null both succeed as empty; a value of the wrong type is still refused below.
  if (!v || v->is_null()) return std::optional<T>{};
  auto got = read(*v);
  if (!got) return vantor::unexpected(refuse(key, got.error().reason));
  return std::optional<T>{std::move(*got)};
}

namespace {
// All or nothing: the first item that is not text ends the read with that item's error. An empty
// array gives an empty list.
records::Read<std::vector<std::string>> read_texts(const Json& v) {
  if (!v.is_array()) return vantor::unexpected(records::wrong_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto t = records::read_text(item);
    if (!t) return vantor::unexpected(std::move(t.error()));
    out.push_back(std::move(*t));
  }
  return out;
}
}  // namespace

Arg<std::string> Args::text(std::string_view key) const { return required(key, records::read_text); }
Arg<std::optional<std::string>> Args::opt_text(std::string_view key) const {
  return optional(key, records::read_text);
}
Arg<bool> Args::boolean(std::string_view key) const { return required(key, records::read_bool); }
Arg<std::optional<bool>> Args::opt_boolean(std::string_view key) const { return optional(key, records::read_bool); }
Arg<std::uint32_t> Args::u32(std::string_view key) const { return required(key, records::read_u32); }
Arg<std::optional<std::uint32_t>> Args::opt_u32(std::string_view key) const {
  return optional(key, records::read_u32);
}
Arg<std::vector<std::string>> Args::texts(std::string_view key) const { return required(key, read_texts); }
Arg<records::TransferDirection> Args::direction(std::string_view key) const {
  return required(key, records::read_direction);
}
Arg<std::optional<records::TransferDirection>> Args::opt_direction(std::string_view key) const {
  return optional(key, records::read_direction);
}
Arg<records::DismissKind> Args::kind(std::string_view key) const { return required(key, records::read_dismiss_kind); }
Arg<records::PolicyChange> Args::policy(std::string_view key) const {
  return required(key, records::read_policy_change);
}
Arg<records::SettingsPatch> Args::patch(std::string_view key) const {
  return required(key, records::read_settings_patch);
}

Json state_missing(std::string_view param, std::string_view command) {
  return Json("state `" + std::string(param) + "` of command `" + std::string(command) + "` is not registered");
}

Json command_not_found(std::string_view name) { return Json("command " + std::string(name) + " not found"); }

}  // namespace brindlex::commands
