/*
 * Turns a page message into a Call or a refusal, and an outcome into reply text. admit bounds the
 * length before parsing, has parse_strict read the text, checks the shape, and only then tests the
 * sender and the allow-list. A malformed message is therefore reported as invalid whoever sent it,
 * while a well-formed one that may not pass gets the ACL text.
 */
#include "shell/channel.hpp"

#include <algorithm>
#include <set>
#include <vector>

namespace brindlex::shell {

namespace {
// A message is a command name and its arguments; nothing the page sends needs more.
constexpr std::size_t MAX_MESSAGE_BYTES = 4 * 1024 * 1024;
}  // namespace

bool command_allowed(std::string_view name) {
  // Binary search needs the list in byte order; a name added out of place could be missed.
  return std::binary_search(ALLOWED_COMMANDS.begin(), ALLOWED_COMMANDS.end(), name);
}

bool is_shell_command(std::string_view name) { return name == "plugin:event|listen" || name == "plugin:event|unlisten"; }

std::string acl_refusal(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}

vantor::Result<Json, std::string> parse_strict(std::string_view text, int max_depth) {
  std::vector<std::set<std::string>> keys;  // one set per open object
  std::string problem;
  auto check = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // Returning false discards a value but does not stop the parser, so later events must not
    // overwrite the first problem.
    if (!problem.empty()) return false;
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        // The outermost value starts at depth 0, so a limit of 64 admits 64 levels and refuses the
        // 65th.
        if (depth >= max_depth) problem = "nested too deeply";
        if (event == Json::parse_event_t::object_start) keys.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case Json::parse_event_t::key:
        // Each open object has its own set: {"a":{"a":1}} passes, {"a":1,"a":2} does not.
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second)
          problem = "duplicate key " + parsed.dump();
        break;
      default:
        break;
    }
    return problem.empty();
  };
  Json out = Json::parse(text.begin(), text.end(), check, false);
  if (!problem.empty()) return vantor::unexpected(std::move(problem));
  if (out.is_discarded()) return vantor::unexpected(std::string("not valid JSON"));
  return out;
}

vantor::Result<Call, std::string> admit(const Sender& sender, std::string_view message) {
  if (message.size() > MAX_MESSAGE_BYTES) return vantor::unexpected(std::string("invalid command message: too long"));
  auto parsed = parse_strict(message);
  if (!parsed) return vantor::unexpected("invalid command message: " + parsed.error());
  const Json& m = *parsed;
  // Two entries with both names present leave no room for a third key.
  if (!m.is_object() || m.size() != 2 || !m.contains("command") || !m.contains("args") ||
      !m["command"].is_string() || !m["args"].is_object())
    return vantor::unexpected(std::string("invalid command message: expected {\"command\", \"args\"}"));
  auto name = m["command"].get<std::string>();
  if (sender.window != MAIN_WINDOW || !sender.main_frame || sender.origin != APP_ORIGIN || !command_allowed(name))
    return vantor::unexpected(acl_refusal(name));
  return Call{std::move(name), m["args"]};
}

std::string encode_reply(const vantor::Result<Json, Json>& outcome) {
  Json reply = Json::object();
  if (outcome)
    reply["ok"] = *outcome;
  else
    reply["err"] = outcome.error();
  // Replace, not throw: a result holding text that is not UTF-8 still gets an answer.
  return reply.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace brindlex::shell
